#pragma once

#include <cstddef>

// Binary output through a file descriptor, for the frames: no text-mode
// translation, no buffering beyond the caller's, and every failure reported
// with errno.

// Opens `path` for writing without emptying it, so that a run that fails
// before its capture leaves an existing file as it was; a FIFO is waited on
// until a reader opens it (a stop signal ends the wait with EINTR).
// `regular_only`: anything but a regular file is refused (ESPIPE), a FIFO
// at once, before any wait. `created`: this call made the file. `regular`:
// it is a regular file (one that can be emptied and rewritten in place). -1
// with errno on failure.
int open_binary_file(const char* path, bool regular_only, bool& created, bool& regular);

// A descriptor for writing to standard output until end_binary_stdout(): in
// binary mode on Windows; elsewhere, for a pipe or FIFO, a description of
// its own whose writes do not block.
int begin_binary_stdout();
void end_binary_stdout();

// Empties a regular file and leaves the position at its start.
bool empty_file(int fd);

// Cuts a regular file to its first `size` bytes (which needs no new space)
// and leaves the position at its end.
bool cut_file(int fd, long long size);

// Writes all `size` bytes at the current position.
bool write_all(int fd, const void* data, std::size_t size);

// Writes `size` bytes at the file's start and leaves the position at its end.
bool write_at_start(int fd, const void* data, std::size_t size);

// Closes `fd`; false when the system reports a failure (a late write error).
bool close_file(int fd);
