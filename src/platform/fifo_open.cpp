#include "platform/fifo_open.h"

#ifndef _WIN32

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

int open_waiting_for_reader(const char* path, int flags) {
    int fd = -1;
    for (;;) {
        fd = open(path, flags | O_NONBLOCK, 0666);
        if (fd >= 0 || errno != ENXIO || !is_fifo(path)) break;
        if (stop_requested() != 0) {
            errno = EINTR;
            return -1;
        }
        sleep_ms(reader_poll_ms);
    }
    if (fd < 0) return -1;
    // Writes block as with fopen: a slow reader slows the writer down, it
    // does not fail it.
    const int mode = fcntl(fd, F_GETFL);
    if (mode >= 0) fcntl(fd, F_SETFL, mode & ~O_NONBLOCK);
    return fd;
}

#endif
