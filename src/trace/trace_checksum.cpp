/*
 * Computes CRC-32 by slicing by eight: make_tables fills eight 256-entry tables at compile time,
 * and crc32_update folds eight input bytes per step through them, then finishes the last one to
 * seven bytes through the first table alone.
 */
#include "trace/trace_checksum.h"

#include <array>

namespace {

// Slicing by 8: eight bytes per step through eight tables, so that the
// checksum of a frame's payload costs little beside writing it.
using crc_tables = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr crc_tables make_tables() {
    crc_tables t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        t[0][n] = c;
    }
    for (std::size_t s = 1; s < t.size(); ++s) {
        for (std::size_t n = 0; n < 256; ++n) {
            // t[s][n] carries t[s-1][n] through one more zero byte, so it is the effect of byte n
            // followed by s zero bytes.
            t[s][n] = (t[s - 1][n] >> 8) ^ t[0][t[s - 1][n] & 0xFFU];
        }
    }
    return t;
}

constexpr crc_tables tables = make_tables();

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const void* bytes, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    // Inverting on entry and exit lets calls chain: 0 starts from all ones, and feeding a and then
    // b gives the CRC of a followed by b.
    std::uint32_t c = ~crc;
    for (; size >= 8; size -= 8, p += 8) {
        const std::uint32_t low =
            c ^ (static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                 static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24);
        c = tables[7][low & 0xFFU] ^ tables[6][(low >> 8) & 0xFFU] ^
            tables[5][(low >> 16) & 0xFFU] ^ tables[4][low >> 24] ^ tables[3][p[4]] ^
            tables[2][p[5]] ^ tables[1][p[6]] ^ tables[0][p[7]];
    }
    for (; size > 0; --size, ++p) c = tables[0][(c ^ *p) & 0xFFU] ^ (c >> 8);
    return ~c;
}
