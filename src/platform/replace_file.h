#pragma once

#include <cstddef>

// Replaces the file at `path` whole with `size` bytes of `data`: they are
// written to a new file beside it ("PATH.PID-N.tmp") and that is renamed over
// `path` (on Windows with MoveFileExW, MOVEFILE_REPLACE_EXISTING), so that a
// reader, or a hard end of the process, finds the old contents or the new,
// never a part. False with errno on failure, the temporary file removed.
bool replace_file(const char* path, const char* data, std::size_t size);
