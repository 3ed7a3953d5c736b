#include "platform/output_write.h"

#include <cerrno>
#include <cstring>

#ifndef _WIN32
#include <poll.h>
#include <unistd.h>

#include "platform/stop_signal.h"

namespace {
// How often a blocked write looks at the stop request.
constexpr int wait_slice_ms = 100;
}  // namespace

int write_whole(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    int stalled_ms = 0;  // without progress since a stop was asked for
    while (size > 0) {
        const ssize_t written = write(fd, p, size);
        if (written > 0) {
            p += written;
            size -= static_cast<std::size_t>(written);
            stalled_ms = 0;
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        if (stalled_ms >= stopped_write_limit_ms) return ETIMEDOUT;
        // Counted in slices rather than read from the clock: a slice that
        // passes without room is time the reader took nothing.
        pollfd ready{fd, POLLOUT, 0};
        if (poll(&ready, 1, wait_slice_ms) == 0 && stop_requested() != 0) {
            stalled_ms += wait_slice_ms;
        }
    }
    return 0;
}
#endif

const char* write_failure_text(int error) {
    static_assert(stopped_write_limit_ms == 2000, "the text below names the limit");
    if (error == ETIMEDOUT) return "the reader took nothing for 2 s after the stop request";
    return error != 0 ? std::strerror(error) : "write error";
}
