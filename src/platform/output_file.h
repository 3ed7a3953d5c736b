#pragma once

#include <cstdio>

// Every file the tool writes (the report, the trace) is opened here. On
// POSIX systems its writes then go through write_whole (output_write.h), so
// that a reader that goes away or stops reading cannot end the process or
// hold it for ever.

enum class output_kind { text, binary };

// Opens `path` for writing like fopen(path, "w") or "wb": created if absent,
// truncated if present. A FIFO without a reader is waited for until one
// comes or a stop signal arrives; then the answer is null with errno EINTR
// (stop_requested() tells which). On failure errno says why. Closed with
// std::fclose.
std::FILE* open_output_file(const char* path, output_kind kind);

// Why the first write to `file` failed (an errno value), or 0. Read before
// the file is closed: errno after a failed stdio call may be another
// library's (one that asks the stream for its descriptor, say). 0 also
// where the system keeps it in errno only.
int output_write_error(const std::FILE* file);
