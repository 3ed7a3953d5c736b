#pragma once

// Reads arbitrary bytes as a trace, as a replay would, and checks what a
// replay relies on: the reader either refuses the bytes with one line that
// names a byte offset, or gives calls whose every field is one the tool can
// have recorded; and a replay that is asked exactly the recorded calls
// serves every one of them.

#include <cstddef>
#include <cstdint>
#include <string>

// Empty when every check held, else what failed.
std::string check_trace_bytes(const std::uint8_t* data, std::size_t size);
