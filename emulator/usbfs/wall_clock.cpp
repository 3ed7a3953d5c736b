/*
 * Counts milliseconds from a steady-clock instant taken at static initialization, unaffected by
 * system clock changes.
 */
#include "usbfs/wall_clock.h"

#include <chrono>

namespace usbfs {

namespace {
const auto g_start = std::chrono::steady_clock::now();
}

std::int64_t elapsed_ms() {
    const auto since = std::chrono::steady_clock::now() - g_start;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

}  // namespace usbfs
