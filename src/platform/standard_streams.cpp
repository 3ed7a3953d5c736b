#include "platform/standard_streams.h"

#ifdef _WIN32
void hold_closed_standard_streams() {}
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

void hold_closed_standard_streams() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is `fd`, the lower ones being open.
        const int held = open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) close(held);
    }
}
#endif
