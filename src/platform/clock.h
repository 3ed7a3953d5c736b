#pragma once

#include <cstdint>

// The host's millisecond sleep, monotonic clock and calendar time. Every wait
// and every time reading of the program goes through these functions; the
// tests link a virtual clock in their place.
void sleep_ms(int ms);
std::int64_t monotonic_ms();

// Milliseconds since 1970-01-01T00:00:00Z (UTC, leap seconds not counted).
std::int64_t utc_ms();
