/*
 * Replaces write, pwrite and close through the linker's wrap names; each one checks a single
 * global plan and passes any descriptor that does not match straight to the real call. Each
 * failing_disk setter overwrites the whole plan, so only the last one configured is in force.
 * planned matches a descriptor against the plan's path by device and inode on every call, so the
 * path must exist at that moment for a failure to apply.
 */
#include "failing_disk.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

// The names the linker's --wrap option gives the replaced and the real
// functions.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
ssize_t __real_write(int fd, const void* data, std::size_t size);
ssize_t __real_pwrite(int fd, const void* data, std::size_t size, off_t at);
int __real_close(int fd);
ssize_t __wrap_write(int fd, const void* data, std::size_t size);
ssize_t __wrap_pwrite(int fd, const void* data, std::size_t size, off_t at);
int __wrap_close(int fd);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {
enum class failure { none, full, rewrite, close };

struct plan {
    failure what = failure::none;
    std::string path;
    long long room = 0;
    int error = 0;
};
plan g_plan;

// Whether `fd` is the file the plan names (by device and inode: the tool
// opens it by a name of its own).
bool planned(int fd, failure what) {
    if (g_plan.what != what) return false;
    // When the named path cannot be stat'ed, nothing is planned for that descriptor.
    struct stat open_file {};
    struct stat named {};
    return fstat(fd, &open_file) == 0 && stat(g_plan.path.c_str(), &named) == 0 &&
           open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}
}  // namespace

namespace failing_disk {
void reset() {
    g_plan = plan{};
}

void fill_after(const std::string& path, long long bytes) {
    g_plan = {failure::full, path, bytes, ENOSPC};
}

void fail_rewrites(const std::string& path, int error) {
    g_plan = {failure::rewrite, path, 0, error};
}

void fail_close(const std::string& path, int error) {
    g_plan = {failure::close, path, 0, error};
}
}  // namespace failing_disk

// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
ssize_t __wrap_write(int fd, const void* data, std::size_t size) {
    if (!planned(fd, failure::full)) return __real_write(fd, data, size);
    // The current offset measures how much of the room is used. With room 100, a 30-byte write at
    // offset 90 writes 10 bytes; the next write, at 100, fails.
    const off_t at = lseek(fd, 0, SEEK_CUR);
    const long long room = g_plan.room - at;
    if (room <= 0) {
        errno = g_plan.error;
        return -1;
    }
    return __real_write(
        fd, data, static_cast<std::size_t>(room) < size ? static_cast<std::size_t>(room) : size);
}

ssize_t __wrap_pwrite(int fd, const void* data, std::size_t size, off_t at) {
    if (planned(fd, failure::rewrite)) {
        errno = g_plan.error;
        return -1;
    }
    // A pwrite that ends past the room fails whole, with no partial write; with room 100, 8 bytes
    // at 96 fail, while 8 bytes at 0 succeed.
    if (planned(fd, failure::full) && at + static_cast<long long>(size) > g_plan.room) {
        errno = g_plan.error;
        return -1;
    }
    return __real_pwrite(fd, data, size, at);
}

int __wrap_close(int fd) {
    // Checked before the real close, since fstat no longer works on the descriptor afterwards. The
    // real close always runs, and the planned error is reported only when that close succeeded.
    const bool fail = planned(fd, failure::close);
    const int result = __real_close(fd);
    if (!fail || result != 0) return result;
    errno = g_plan.error;
    return -1;
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
