#pragma once

// CRC-32 as zlib's crc32() computes it (reflected polynomial 0xEDB88320,
// initial and final value all ones). A trace carries one after every record.

#include <cstddef>
#include <cstdint>

// The CRC-32 of `size` bytes appended to data whose CRC-32 was `crc`
// (0 for no data yet), like zlib's crc32(crc, bytes, size).
std::uint32_t crc32_update(std::uint32_t crc, const void* bytes, std::size_t size);
