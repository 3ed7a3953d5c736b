#pragma once

#include <cstdio>

#include "frames_out/frame_output.h"

// Frames accepted during the capture, by type. Frames read while
// synchronising are not counted.
struct run_counters {
    int frames_read = 0;
    int type0_frames = 0;
    int other_frames = 0;
    // When the device stopped sending: how long no frame had been accepted.
    long long silent_ms = 0;
};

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

// Reads frames into `payload` until `requested` frames (of any type) have been
// accepted, analysing every type-0 frame, writing its line to `report` and
// its pixels to the frames output, if one is open. Ends early when the device
// stops sending, a stop signal arrives or the frames cannot be written.
capture_end capture_frames(int requested, unsigned char* payload, std::FILE* report,
                           run_counters& counters);

// The end of a capture that the frames output's failure (not ok) cut short.
capture_end capture_end_of(frames_status failure);
