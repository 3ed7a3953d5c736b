#include "platform/binary_file.h"

#include <cerrno>
#include <climits>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>

#include "platform/wide_path.h"

namespace {
int g_stdout_mode = -1;  // standard output's mode before begin_binary_stdout()
}

int open_binary_file(const char* path, bool regular_only, bool& created, bool& regular) {
    regular = true;
    created = true;
    // Through UTF-16, so that a name outside the ANSI code page is kept.
    wchar_t wide[wide_path_capacity];
    if (!widen_path(path, wide, wide_path_capacity)) {
        errno = EINVAL;
        return -1;
    }
    const int base = _O_WRONLY | _O_BINARY;
    int fd = _wopen(wide, base | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = _wopen(wide, base);
    }
    if (fd >= 0) {
        struct _stat64 status {};
        regular = _fstat64(fd, &status) == 0 && (status.st_mode & _S_IFREG) != 0;
        if (regular_only && !regular) {
            _close(fd);
            errno = ESPIPE;
            return -1;
        }
    }
    return fd;
}

int begin_binary_stdout() {
    std::fflush(stdout);
    g_stdout_mode = _setmode(_fileno(stdout), _O_BINARY);
    return _fileno(stdout);
}

void end_binary_stdout() {
    if (g_stdout_mode != -1) _setmode(_fileno(stdout), g_stdout_mode);
    g_stdout_mode = -1;
}

bool empty_file(int fd) {
    return _chsize_s(fd, 0) == 0 && _lseeki64(fd, 0, SEEK_SET) == 0;
}

bool cut_file(int fd, long long size) {
    return _chsize_s(fd, size) == 0 && _lseeki64(fd, 0, SEEK_END) == size;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        const unsigned chunk = size > INT_MAX ? INT_MAX : static_cast<unsigned>(size);
        const int written = _write(fd, p, chunk);
        if (written < 0) return false;
        p += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool write_at_start(int fd, const void* data, std::size_t size) {
    return _lseeki64(fd, 0, SEEK_SET) == 0 && write_all(fd, data, size) &&
           _lseeki64(fd, 0, SEEK_END) >= 0;
}

bool close_file(int fd) {
    return _close(fd) == 0;
}

#else

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fifo_open.h"
#include "platform/output_write.h"

namespace {
// Whether `path` names something that exists and is not a regular file.
bool exists_but_not_regular(const char* path) {
    struct stat status {};
    return stat(path, &status) == 0 && !S_ISREG(status.st_mode);
}
}  // namespace

int open_binary_file(const char* path, bool regular_only, bool& created, bool& regular) {
    created = true;
    // Checked before opening: opening a FIFO waits for its reader.
    if (regular_only && exists_but_not_regular(path)) {
        errno = ESPIPE;
        return -1;
    }
    int fd = open_waiting_for_reader(path, O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        fd = open_waiting_for_reader(path, O_WRONLY);
    }
    if (fd >= 0) {
        struct stat status {};
        regular = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
        if (regular_only && !regular) {
            close(fd);
            errno = ESPIPE;
            return -1;
        }
        // A FIFO's writes wait in write_whole, where a stop request can end
        // the wait.
        const int flags = fcntl(fd, F_GETFL);
        if (!regular && flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
    return fd;
}

namespace {
int g_stdout_fd = -1;  // standard output's own description, while frames go there
}

int begin_binary_stdout() {
    // A pipe or FIFO is written through a description of its own, without
    // blocking, so that the wait for a stalled reader can watch for a stop
    // request (write_whole), while the flags of the description that other
    // processes may share stay as they are.
    struct stat status {};
    if (fstat(STDOUT_FILENO, &status) == 0 && S_ISFIFO(status.st_mode)) {
        g_stdout_fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (g_stdout_fd >= 0) return g_stdout_fd;
    }
    return STDOUT_FILENO;
}

void end_binary_stdout() {
    if (g_stdout_fd >= 0) close(g_stdout_fd);
    g_stdout_fd = -1;
}

bool empty_file(int fd) {
    return ftruncate(fd, 0) == 0 && lseek(fd, 0, SEEK_SET) == 0;
}

bool cut_file(int fd, long long size) {
    return ftruncate(fd, static_cast<off_t>(size)) == 0 && lseek(fd, 0, SEEK_END) == size;
}

bool write_all(int fd, const void* data, std::size_t size) {
    const int error = write_whole(fd, data, size);
    if (error != 0) errno = error;
    return error == 0;
}

bool write_at_start(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    off_t at = 0;
    while (size > 0) {
        const ssize_t written = pwrite(fd, p, size, at);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += written;
        at += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

bool close_file(int fd) {
    return close(fd) == 0;
}

#endif
