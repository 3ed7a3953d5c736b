#include "platform/same_file.h"

#include <cstring>

#ifdef _WIN32
#include <windows.h>

#include "platform/wide_path.h"

namespace {
struct identity {
    bool known = false;
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
    wchar_t name[MAX_PATH] = {};  // final name, for a file yet to be created
};

bool file_id(const wchar_t* path, identity& id) {
    // No access asked: only the file's attributes are read, nothing opened
    // for writing; directories need the backup semantics flag.
    HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool got = GetFileInformationByHandle(file, &info) != 0;
    CloseHandle(file);
    if (!got) return false;
    id.known = true;
    id.volume = info.dwVolumeSerialNumber;
    id.index_high = info.nFileIndexHigh;
    id.index_low = info.nFileIndexLow;
    return true;
}

identity identify(const char* path) {
    identity id;
    wchar_t wide[MAX_PATH];
    if (!widen_path(path, wide, MAX_PATH)) return id;
    if (file_id(wide, id)) return id;
    if (GetLastError() != ERROR_FILE_NOT_FOUND) return id;
    // Not there yet: the directory it would be created in, and its name.
    wchar_t* slash = nullptr;
    for (wchar_t* p = wide; *p != L'\0'; ++p) {
        if (*p == L'\\' || *p == L'/' || (*p == L':' && p == wide + 1)) slash = p;
    }
    const wchar_t* name = slash != nullptr ? slash + 1 : wide;
    if (*name == L'\0' || wcslen(name) >= MAX_PATH) return id;
    wcscpy(id.name, name);
    wchar_t directory[MAX_PATH] = L".";
    if (slash != nullptr) {
        const auto length = static_cast<std::size_t>(slash - wide) + 1;  // keeps "C:\" whole
        wcsncpy(directory, wide, length);
        directory[length] = L'\0';
    }
    if (!file_id(directory, id)) id.name[0] = L'\0';
    return id;
}
}  // namespace

bool same_file(const char* a, const char* b) {
    const identity x = identify(a);
    const identity y = identify(b);
    if (!x.known || !y.known) return std::strcmp(a, b) == 0;
    return x.volume == y.volume && x.index_high == y.index_high && x.index_low == y.index_low &&
           CompareStringOrdinal(x.name, -1, y.name, -1, TRUE) == CSTR_EQUAL;
}

#else
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {
struct identity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    char name[PATH_MAX] = {};  // final name, for a file yet to be created
};

// The directory part of `path` (with its slash) joined to `target`, or
// `target` alone when it is absolute or the path has no directory.
bool join_to_directory_of(const char* path, const char* target, char* out) {
    const char* slash = std::strrchr(path, '/');
    const std::size_t directory =
        target[0] == '/' || slash == nullptr ? 0 : static_cast<std::size_t>(slash - path) + 1;
    if (directory + std::strlen(target) >= PATH_MAX) return false;
    std::memmove(out, path, directory);
    std::strcpy(out + directory, target);
    return true;
}

identity identify(const char* name) {
    identity id;
    char path[PATH_MAX];
    if (std::strlen(name) >= PATH_MAX) return id;
    std::strcpy(path, name);
    // A dangling symbolic link is where its target will be created; the
    // kernel gives up after 40 links, and so does this.
    for (int links = 0; links < 40; ++links) {
        struct stat status {};
        if (stat(path, &status) == 0) {
            id.known = true;
            id.device = status.st_dev;
            id.inode = status.st_ino;
            return id;
        }
        if (errno != ENOENT) return id;
        char target[PATH_MAX];
        const ssize_t length = readlink(path, target, sizeof target - 1);
        if (length < 0) break;
        target[length] = '\0';
        char next[PATH_MAX];
        if (!join_to_directory_of(path, target, next)) return id;
        std::strcpy(path, next);
    }
    // Not there yet: the directory it would be created in, and its name.
    const char* slash = std::strrchr(path, '/');
    const char* final_name = slash != nullptr ? slash + 1 : path;
    if (*final_name == '\0') return id;
    std::strcpy(id.name, final_name);
    char directory[PATH_MAX] = ".";
    if (slash != nullptr) {
        const auto length = static_cast<std::size_t>(slash - path) + 1;  // keeps "/" whole
        std::memcpy(directory, path, length);
        directory[length] = '\0';
    }
    struct stat status {};
    if (stat(directory, &status) != 0) return id;
    id.known = true;
    id.device = status.st_dev;
    id.inode = status.st_ino;
    return id;
}

bool is_null_device(const char* path) {
    struct stat status {};
    struct stat null_device {};
    return stat(path, &status) == 0 && S_ISCHR(status.st_mode) &&
           stat("/dev/null", &null_device) == 0 && status.st_rdev == null_device.st_rdev;
}
}  // namespace

bool same_file(const char* a, const char* b) {
    const identity x = identify(a);
    const identity y = identify(b);
    // Where a file cannot be identified (a missing directory), opening it
    // fails anyway; only the very same name is refused.
    if (!x.known || !y.known) return std::strcmp(a, b) == 0;
    if (x.device != y.device || x.inode != y.inode || std::strcmp(x.name, y.name) != 0) {
        return false;
    }
    return !is_null_device(a);
}
#endif
