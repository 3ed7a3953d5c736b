/*
 * Sleeps and reads time in whole milliseconds: Windows sleeps through Sleep, other hosts through
 * the standard thread sleep.
 */
#include "platform/clock.h"

#include <chrono>

#ifdef _WIN32
#include <windows.h>

void sleep_ms(int ms) {
    Sleep(static_cast<DWORD>(ms));
}
#else
#include <thread>

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
#endif

// Steady clock readings never go back, so only their differences mean anything.
std::int64_t monotonic_ms() {
    auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}

std::int64_t utc_ms() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
}
