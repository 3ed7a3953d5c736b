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

bool is_standard_output(const char* path) {
    // Only a disk file has an identity; a console, a pipe or NUL has none.
    BY_HANDLE_FILE_INFORMATION out{};
    if (GetFileInformationByHandle(GetStdHandle(STD_OUTPUT_HANDLE), &out) == 0) return false;
    identity named;
    wchar_t wide[MAX_PATH];
    if (!widen_path(path, wide, MAX_PATH) || !file_id(wide, named)) return false;
    return named.volume == out.dwVolumeSerialNumber && named.index_high == out.nFileIndexHigh &&
           named.index_low == out.nFileIndexLow;
}

#else
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

namespace {
struct identity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    char name[PATH_MAX] = {};  // final name, for a file yet to be created
};

// `length` bytes of `path` (none: "") followed by `tail`, into `out` of
// PATH_MAX bytes; false when that does not fit.
bool compose(char* out, const char* path, int length, const char* tail) {
    const int written = std::snprintf(out, PATH_MAX, "%.*s%s", length, path, tail);
    return written >= 0 && written < PATH_MAX;
}

identity identify(const char* name) {
    identity id;
    char path[PATH_MAX];
    if (!compose(path, "", 0, name)) return id;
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
        // A relative target is taken from the link's directory.
        const char* slash = std::strrchr(path, '/');
        const int directory =
            target[0] == '/' || slash == nullptr ? 0 : static_cast<int>(slash - path) + 1;
        char next[PATH_MAX];
        if (!compose(next, path, directory, target) || !compose(path, "", 0, next)) return id;
    }
    // Not there yet: the directory it would be created in, and its name.
    const char* slash = std::strrchr(path, '/');
    const char* final_name = slash != nullptr ? slash + 1 : path;
    char directory[PATH_MAX] = ".";
    // The slash is kept, so that "/name" is in "/".
    if (*final_name == '\0' || !compose(id.name, "", 0, final_name) ||
        (slash != nullptr && !compose(directory, path, static_cast<int>(slash - path) + 1, ""))) {
        return id;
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

bool is_standard_output(const char* path) {
    struct stat out {};
    struct stat named {};
    if (fstat(STDOUT_FILENO, &out) != 0 || stat(path, &named) != 0) return false;
    return out.st_dev == named.st_dev && out.st_ino == named.st_ino && !is_null_device(path);
}
#endif
