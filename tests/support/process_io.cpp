/*
 * Host wrappers that the harnesses call around an in-process run. make_temp_dir gives a working
 * directory, redirect_stream and restore_stream bracket the run so that stdout or stderr lands in
 * a file, read_bytes takes the file back, and lf_text turns its line breaks into LF. Each
 * redirect_stream answer goes to one restore_stream call for the same stream, which closes the
 * saved descriptor.
 */
#include "process_io.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace process_io {

std::string make_temp_dir(const std::string& prefix) {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device seed;
    std::mt19937_64 random(seed());
    // There are up to 100 tries with random names below one billion. A taken name makes
    // create_directory answer false with no error, so only a real error ends the loop early.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path dir = base / (prefix + std::to_string(random() % 1000000000));
        std::error_code error;
        // False, without an error, when the name is taken: try another.
        if (std::filesystem::create_directory(dir, error)) return dir.string();
        if (error) break;
    }
    throw std::runtime_error("cannot make a temporary directory in " + base.string());
}

int redirect_stream(std::FILE* stream, const std::string& path) {
    // Flushing first sends bytes buffered before the switch to the old target rather than to the
    // file.
    std::fflush(stream);
    const int fd = fileno(stream);
    const int saved = dup(fd);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved < 0 || file < 0 || dup2(file, fd) < 0) {
        throw std::runtime_error("cannot redirect a standard stream to " + path);
    }
    close(file);
    return saved;
}

void restore_stream(std::FILE* stream, int saved) {
    std::fflush(stream);
    dup2(saved, fileno(stream));
    close(saved);
}

std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string lf_text(const std::string& bytes, std::string& problem) {
#ifdef _WIN32
    std::string text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // On Windows a CR LF pair becomes one LF, so "a\r\nb" gives "a\nb". A lone CR or LF stops
        // the scan and reports its byte index.
        const bool crlf = bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n';
        if (crlf) {
            text += '\n';
            ++i;
        } else if (bytes[i] == '\n' || bytes[i] == '\r') {
            problem = "line break other than CR LF at byte " + std::to_string(i);
            return bytes;
        } else {
            text += bytes[i];
        }
    }
    return text;
#else
    (void)problem;
    return bytes;
#endif
}

}  // namespace process_io
