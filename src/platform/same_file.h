#pragma once

// Whether two paths name one file, so that writing both would spoil each
// other: the files themselves are compared (device and inode; on Windows
// the volume and file ID), which sees through "./name", hard links and
// symbolic links. A name that does not exist yet is the directory it would
// be created in plus its final name, and a symbolic link that points to
// such a name is followed. The null device may be named twice: nothing
// written there is kept.
bool same_file(const char* a, const char* b);

// Whether `path` names the file standard output already writes to (as
// "/dev/stdout", "/dev/fd/1" or "/proc/self/fd/1" do, or a file standard
// output was redirected to), so that both writing it would mix them. Never
// for the null device.
bool is_standard_output(const char* path);

// The name under which standard output is compared as a file; null where
// there is none.
#ifdef _WIN32
constexpr const char* standard_output_path = nullptr;
#else
constexpr const char* standard_output_path = "/dev/stdout";
#endif
