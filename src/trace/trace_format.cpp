/*
 * Packs and unpacks a trace record's 32-byte head; put_record_head and get_record_head use the
 * same offsets, both through the little-endian helpers put_le and get_le.
 */
#include "trace/trace_format.h"

// Least significant byte first: put_le(at, 0x0102, 2) writes 02 01, and bits above the bytes asked
// for are dropped.
void put_le(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_le(const std::uint8_t* at, int bytes) {
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = value << 8 | at[i];
    return value;
}

void put_record_head(const trace_record& r, std::uint32_t size, std::uint8_t* head) {
    head[0] = static_cast<std::uint8_t>(r.kind);
    head[1] = r.endpoint;
    put_le(head + 2, r.device, 2);
    put_le(head + 4, r.start_ms, 4);
    put_le(head + 8, r.duration_ms, 4);
    // Signed fields travel as their 32-bit pattern, so -4 is stored as FC FF FF FF and read back
    // as -4.
    put_le(head + 12, static_cast<std::uint32_t>(r.value), 4);
    put_le(head + 16, static_cast<std::uint32_t>(r.result), 4);
    put_le(head + 20, static_cast<std::uint32_t>(r.transferred), 4);
    put_le(head + 24, r.timeout, 4);
    put_le(head + 28, size, 4);
}

trace_record get_record_head(const std::uint8_t* head, std::uint32_t& size) {
    trace_record r;
    r.kind = static_cast<char>(head[0]);
    r.endpoint = head[1];
    r.device = static_cast<std::uint16_t>(get_le(head + 2, 2));
    r.start_ms = get_le(head + 4, 4);
    r.duration_ms = get_le(head + 8, 4);
    r.value = static_cast<std::int32_t>(get_le(head + 12, 4));
    r.result = static_cast<std::int32_t>(get_le(head + 16, 4));
    r.transferred = static_cast<std::int32_t>(get_le(head + 20, 4));
    r.timeout = get_le(head + 24, 4);
    size = get_le(head + 28, 4);
    return r;
}
