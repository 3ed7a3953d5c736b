#include "platform/report_file.h"

#ifdef _WIN32

std::FILE* open_report_file(const char* path) {
    return std::fopen(path, "w");
}

#else

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"
#include "platform/stop_signal.h"

namespace {
constexpr int reader_poll_ms = 50;

bool is_fifo(const char* path) {
    struct stat status {};
    return stat(path, &status) == 0 && S_ISFIFO(status.st_mode);
}
}  // namespace

std::FILE* open_report_file(const char* path) {
    // A blocking open of a FIFO would wait for a reader beyond the reach of a
    // stop signal. Opened without blocking, it fails at once instead, and the
    // wait becomes a loop that looks at the stop request.
    int fd = -1;
    for (;;) {
        fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK, 0666);
        if (fd >= 0 || errno != ENXIO || !is_fifo(path)) break;
        if (stop_requested() != 0) {
            errno = EINTR;
            return nullptr;
        }
        sleep_ms(reader_poll_ms);
    }
    if (fd < 0) return nullptr;
    // Writes block as with fopen: a slow reader slows the capture, it does
    // not fail the report.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* file = fdopen(fd, "w");
    if (file == nullptr) {
        const int reason = errno;
        close(fd);
        errno = reason;
    }
    return file;
}

#endif
