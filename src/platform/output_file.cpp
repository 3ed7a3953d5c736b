#include "platform/output_file.h"

#ifdef _WIN32
#include <cerrno>

#include "platform/wide_path.h"

std::FILE* open_output_file(const char* path, output_kind kind) {
    // Through UTF-16, so that a name outside the ANSI code page is kept.
    wchar_t wide[wide_path_capacity];
    if (!widen_path(path, wide, wide_path_capacity)) {
        errno = EINVAL;
        return nullptr;
    }
    return _wfopen(wide, kind == output_kind::text ? L"w" : L"wb");
}

int output_write_error(const std::FILE* /*file*/) {
    return 0;
}

#else

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "platform/fifo_open.h"
#include "platform/output_write.h"

namespace {
// An open output: its descriptor and the first write failure, after which
// nothing more is tried (a reader that stopped reading is not waited for
// again at every flush).
struct channel {
    int fd = -1;
    int error = 0;
    std::FILE* file = nullptr;
};
// The report, the trace and room for one more.
channel g_channels[4];

ssize_t channel_write(void* cookie, const char* data, std::size_t size) {
    auto* out = static_cast<channel*>(cookie);
    if (out->error == 0) out->error = write_whole(out->fd, data, size);
    if (out->error == 0) return static_cast<ssize_t>(size);
    errno = out->error;
    return 0;
}

int channel_close(void* cookie) {
    auto* out = static_cast<channel*>(cookie);
    const int result = close(out->fd);
    *out = channel{};
    return result;
}

std::FILE* open_channel(int fd) {
    for (channel& out : g_channels) {
        if (out.fd >= 0) continue;
        out = {fd, 0, nullptr};
        out.file = fopencookie(&out, "w", {nullptr, channel_write, nullptr, channel_close});
        if (out.file == nullptr) out = channel{};
        return out.file;
    }
    errno = EMFILE;
    return nullptr;
}
}  // namespace

std::FILE* open_output_file(const char* path, output_kind /*kind*/) {
    const int fd = open_waiting_for_reader(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // Without blocking: write_whole waits for room itself, where a stop
    // request can end the wait.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::FILE* file = open_channel(fd);
    if (file == nullptr) {
        const int reason = errno;
        close(fd);
        errno = reason;
    }
    return file;
}

int output_write_error(const std::FILE* file) {
    if (file == nullptr) return 0;
    const auto* const end = std::cend(g_channels);
    const auto* const found = std::find_if(std::cbegin(g_channels), end,
                                           [file](const channel& out) { return out.file == file; });
    return found != end ? found->error : 0;
}

#endif
