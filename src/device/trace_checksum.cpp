/*
 * Computes the reflected CRC-32 with polynomial 0xEDB88320, a byte at a time, from a 256-entry
 * table built at compile time.
 */
#include "device/trace_checksum.h"

#include <array>

namespace {

constexpr std::array<std::uint32_t, 256> make_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t n = 0; n < 256; ++n) {
        std::uint32_t c = n;
        for (int k = 0; k < 8; ++k) c = (c & 1U) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
        table[n] = c;
    }
    return table;
}

constexpr std::array<std::uint32_t, 256> crc_table = make_table();

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const void* bytes, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    // Complemented on entry and exit so that calls chain: start with 0 and pass each result in as
    // the next crc.
    std::uint32_t c = ~crc;
    for (std::size_t i = 0; i < size; ++i) c = crc_table[(c ^ p[i]) & 0xFFU] ^ (c >> 8);
    return ~c;
}
