#pragma once

#include <cstdio>

#include "analysis/run_counters.h"

// Without an accepted frame for this long the device is taken to have
// stopped sending (stalled or unplugged) and the capture ends early.
constexpr long long stall_limit_ms = 5000;

// Frame lines reach the report file at least this often while frames arrive
// (and after the last one, while the capture waits for more), so that a
// hard end of the process loses less than a second of them.
constexpr long long report_flush_interval_ms = 500;

enum class capture_end { complete, device_stopped, interrupted };

// Called before every read with the counts so far (the progress line).
using capture_progress = void (*)(const run_counters& counters);

// Reads frames into `payload` until `requested` frames (of any type) have been
// accepted, analysing every type-0 frame and writing its line to `report`.
// Ends early when the device stops sending or a stop signal arrives.
capture_end capture_frames(int requested, unsigned char* payload, std::FILE* report,
                           run_counters& counters, capture_progress progress);
