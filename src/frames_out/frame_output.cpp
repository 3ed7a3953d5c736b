#include "frames_out/frame_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "analysis/frame_geometry.h"
#include "frames_out/frames_record.h"
#include "frames_out/npy_header.h"
#include "platform/binary_file.h"
#include "platform/broken_pipe.h"
#include "platform/same_file.h"
#include "platform/terminal.h"

namespace {
constexpr std::size_t frame_bytes = std::size_t{2} * pixel_count;

struct frames_output {
    int fd = -1;
    const char* path = nullptr;
    bool npy = false;
    bool to_stdout = false;
    bool created = false;    // frames_open() made the file
    bool regular = false;    // a regular file: emptied at the start
    int frames = 0;          // frames added
    int header_frames = -1;  // frames the .npy header on file counts; -1: none written
    frames_status state = frames_status::ok;
    int error = 0;
    bool record_failed = false;  // the first failure was the record's
};

frames_output g_out;

// ".npy" in any case, as Windows users type it and as the plot tool reads it.
bool names_npy(const char* path) {
    const std::size_t length = std::strlen(path);
    if (length < 4) return false;
    const char* tail = path + length - 4;
    for (int i = 0; i < 4; ++i) {
        const char c = tail[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        if (lower != ".npy"[i]) return false;
    }
    return true;
}

// Records the first failure; a reader that went away is told apart.
frames_status fail() {
    if (g_out.state == frames_status::ok) {
        g_out.error = errno;
        g_out.state = errno == EPIPE ? frames_status::reader_gone : frames_status::failed;
    }
    return g_out.state;
}

// The record could not be written: a failure of the output as a whole.
frames_status fail_record() {
    if (g_out.state == frames_status::ok) {
        g_out.error = errno;
        g_out.state = frames_status::failed;
        g_out.record_failed = true;
    }
    return g_out.state;
}

// The first header goes where the file is empty; later ones replace it.
frames_status write_header(bool first) {
    char header[npy_header_size];
    format_npy_header(header, g_out.frames);
    const bool written = first ? write_all(g_out.fd, header, sizeof header)
                               : write_at_start(g_out.fd, header, sizeof header);
    if (!written) return fail();
    g_out.header_frames = g_out.frames;
    return frames_status::ok;
}

// After a failed write (a full disk): the file is cut back to the whole
// frames written and a .npy header counts them, neither of which needs new
// space, so that the file holds what it claims. The first failure stays the
// one told.
void keep_whole_frames() {
    if (!g_out.regular || (g_out.npy && g_out.header_frames < 0)) return;
    const long long start = g_out.npy ? npy_header_size : 0;
    const int reason = g_out.error;
    const frames_status state = g_out.state;
    g_out.state = frames_status::ok;
    if (cut_file(g_out.fd, start + static_cast<long long>(frame_bytes) * g_out.frames)) {
        if (g_out.npy && g_out.header_frames != g_out.frames) write_header(false);
    }
    g_out.state = state;
    g_out.error = reason;
}

void close_output() {
    if (g_out.to_stdout) {
        end_binary_stdout();
    } else if (g_out.fd >= 0 && !close_file(g_out.fd)) {
        fail();
    }
    restore_broken_pipe();
    g_out.fd = -1;
}
}  // namespace

bool frames_path_is_stdout(const char* path) {
    return std::strcmp(path, "-") == 0;
}

bool frames_open(const char* path) {
    g_out = frames_output{};
    record_forget();
    g_out.path = path;
    // A binary stream would only garble a terminal, under any name.
    if ((frames_path_is_stdout(path) || is_standard_output(path)) && stdout_is_terminal()) {
        errno = ENOTTY;
        return false;
    }
    if (frames_path_is_stdout(path)) {
        g_out.to_stdout = true;
        g_out.fd = begin_binary_stdout();
    } else {
        // A .npy must be a regular file: its header is brought up to date in
        // place.
        g_out.npy = names_npy(path);
        g_out.fd = open_binary_file(path, g_out.npy, g_out.created, g_out.regular);
        if (g_out.fd < 0) {
            const int reason = errno;
            g_out = frames_output{};
            errno = reason;
            return false;
        }
        // A new .npy holds an empty array from the start, so that a hard end
        // before the capture leaves a file that loads.
        if (g_out.npy && g_out.created && write_header(true) != frames_status::ok) {
            const int reason = g_out.error;
            frames_abandon();
            errno = reason;
            return false;
        }
        // A record beside a file, not beside a name for standard output.
        if (g_out.regular && !is_standard_output(path) && !record_prepare(path, g_out.npy)) {
            const int reason = errno;
            frames_abandon();
            errno = reason;
            return false;
        }
    }
    ignore_broken_pipe();
    return true;
}

frames_status frames_begin() {
    if (g_out.fd < 0 || g_out.state != frames_status::ok) return g_out.state;
    if (g_out.regular && !empty_file(g_out.fd)) return fail();
    if (g_out.npy && write_header(true) != frames_status::ok) return g_out.state;
    return record_begin() ? frames_status::ok : fail_record();
}

frames_status frames_add(const unsigned char* payload) {
    if (g_out.fd < 0 || g_out.state != frames_status::ok) return g_out.state;
    if (!write_all(g_out.fd, payload + pixel_data_offset, frame_bytes)) return fail();
    ++g_out.frames;
    return frames_status::ok;
}

frames_status frames_keep_current(const run_counters& counters) {
    if (g_out.fd < 0 || g_out.state != frames_status::ok) return g_out.state;
    if (g_out.npy && g_out.header_frames != g_out.frames &&
        write_header(false) != frames_status::ok) {
        return g_out.state;
    }
    return record_update(g_out.frames, counters) ? frames_status::ok : fail_record();
}

frames_status frames_finish(const run_counters& counters, frames_failure& failure) {
    if (g_out.state == frames_status::failed) keep_whole_frames();
    frames_keep_current(counters);
    record_capture_over(g_out.frames, counters);
    if (g_out.path != nullptr) close_output();
    const frames_status state = g_out.state;
    failure = {g_out.error, g_out.record_failed};
    g_out = frames_output{};
    return state;
}

void frames_abandon() {
    const bool remove = g_out.created;
    const char* path = g_out.path;
    close_output();
    if (remove) std::remove(path);
    // After frames_finish() the record waits for the run's status.
    if (path != nullptr) record_forget();
    g_out = frames_output{};
}
