#pragma once

#include <cstdio>

#include "analysis/run_counters.h"
#include "frames_out/frame_output.h"

// Without an accepted frame for this long the device is taken to have
// stopped sending (stalled or unplugged) and the capture ends early.
constexpr long long stall_limit_ms = 5000;

// Frame lines reach the report file at least this often while frames arrive
// (and after the last one, while the capture waits for more), so that a
// hard end of the process loses less than a second of them.
constexpr long long report_flush_interval_ms = 500;

// How the capture ended: all frames read, the device silent, a stop signal,
// the frames output's reader gone (EPIPE), or the frames output failed.
enum class capture_end { complete, device_stopped, interrupted, reader_gone, frames_failed };

// Called before every read with the counts so far (the progress line).
using capture_progress = void (*)(const run_counters& counters);

// Reads frames into `payload` until `requested` frames (of any type) have been
// accepted, analysing every type-0 frame, writing its line to `report` and
// its pixels to the frames output, if one is open. Ends early when the device
// stops sending, a stop signal arrives or the frames cannot be written.
capture_end capture_frames(int requested, unsigned char* payload, std::FILE* report,
                           run_counters& counters, capture_progress progress);

// The end of a capture that the frames output's failure (not ok) cut short.
capture_end capture_end_of(frames_status failure);
