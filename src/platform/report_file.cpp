/*
 * Opens the report as a stdio stream: fopen on Windows, elsewhere fdopen over
 * open_waiting_for_reader's descriptor.
 */
#include "platform/report_file.h"

#ifdef _WIN32

std::FILE* open_report_file(const char* path) {
    return std::fopen(path, "w");
}

#else

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fifo_open.h"

std::FILE* open_report_file(const char* path) {
    const int fd = open_waiting_for_reader(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "w");
    // Closed so it does not leak; errno keeps fdopen's reason.
    if (file == nullptr) {
        const int reason = errno;
        close(fd);
        errno = reason;
    }
    return file;
}

#endif
