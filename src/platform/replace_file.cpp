/*
 * Replaces a file in one step by writing a new temporary file beside it and renaming that over the
 * target. Each platform supplies four helpers (process number, exclusive create, remove, rename
 * over), which replace_file calls in order: create, write, close, rename. On any failure it
 * removes the temporary file and sets errno back to the first failure's reason.
 */
#include "platform/replace_file.h"

#include <cerrno>
#include <cstdio>

#include "platform/binary_file.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>

#include "platform/wide_path.h"

namespace {
int process_id() {
    return _getpid();
}

int create_new(const char* path) {
    wchar_t wide[wide_path_capacity];
    if (!widen_path(path, wide, wide_path_capacity)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return _wopen(wide, _O_WRONLY | _O_BINARY | _O_CREAT | _O_EXCL, _S_IREAD | _S_IWRITE);
}

void remove_file(const char* path) {
    wchar_t wide[wide_path_capacity];
    if (widen_path(path, wide, wide_path_capacity)) _wremove(wide);
}

bool rename_over(const char* from, const char* to) {
    wchar_t wide_from[wide_path_capacity];
    wchar_t wide_to[wide_path_capacity];
    if (!widen_path(from, wide_from, wide_path_capacity) ||
        !widen_path(to, wide_to, wide_path_capacity)) {
        errno = ENAMETOOLONG;
        return false;
    }
    if (MoveFileExW(wide_from, wide_to, MOVEFILE_REPLACE_EXISTING) != 0) return true;
    // Win32 errors are turned into errno values, since callers read errno; any error not listed
    // becomes EIO.
    switch (GetLastError()) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
            errno = EACCES;
            break;
        case ERROR_PATH_NOT_FOUND:
        case ERROR_FILE_NOT_FOUND:
            errno = ENOENT;
            break;
        case ERROR_DISK_FULL:
            errno = ENOSPC;
            break;
        default:
            errno = EIO;
    }
    return false;
}
}  // namespace

#else

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
int process_id() {
    return static_cast<int>(getpid());
}

int create_new(const char* path) {
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}

void remove_file(const char* path) {
    unlink(path);
}

bool rename_over(const char* from, const char* to) {
    return rename(from, to) == 0;
}
}  // namespace

#endif

bool replace_file(const char* path, const char* data, std::size_t size) {
    // A name of this process's own; one left by a process of the same number
    // that was killed between writing and renaming is passed over.
    char temporary[4096 + 64];
    int fd = -1;
    // Up to 8 names are tried, and only EEXIST moves on to the next number: when
    // "out.txt.1234-0.tmp" is taken, "out.txt.1234-1.tmp" is tried next. Any other failure ends
    // the call at once.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        const int n =
            std::snprintf(temporary, sizeof temporary, "%s.%d-%d.tmp", path, process_id(), attempt);
        // A cut-off name would create a different file from the one renamed later, so it is
        // refused.
        if (n < 0 || n >= static_cast<int>(sizeof temporary)) {
            errno = ENAMETOOLONG;
            return false;
        }
        fd = create_new(temporary);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool written = write_all(fd, data, size);
    // errno is saved now, because the close that follows may change it even when the write already
    // failed.
    int reason = errno;
    if (!close_file(fd) && written) {
        written = false;
        reason = errno;
    }
    if (written && rename_over(temporary, path)) return true;
    if (written) reason = errno;
    remove_file(temporary);
    errno = reason;
    return false;
}
