#pragma once

// Frames accepted during the capture, by type. Frames read while
// synchronising are not counted.
struct run_counters {
    int frames_read = 0;
    int type0_frames = 0;
    int other_frames = 0;
    // When the device stopped sending: how long no frame had been accepted.
    long long silent_ms = 0;
    // When the first and the latest type-0 frame were accepted (monotonic
    // clock), for the frame rate.
    long long first_type0_ms = 0;
    long long last_type0_ms = 0;
};
