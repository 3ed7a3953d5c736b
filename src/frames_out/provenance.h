#pragma once

#include <cstdint>

// The provenance record written beside a frames file ("FILE.json"): which
// camera, which tool on which system, when, how the capture ended and what
// it wrote. One JSON object, keys in a fixed order, 2-space indented, ending
// in a line break.

// How the capture stands: running (also what a hard end of the process
// leaves), complete (status 0, every frame asked for), stopped (a stop
// signal ended it), failed (any other end).
enum class capture_state { running, complete, stopped, failed };

// The camera the frames came from. An empty serial number or port path, or
// bus 0, is not known (null).
struct record_camera {
    int vendor_id = 0;
    int product_id = 0;
    int bus = 0;
    const char* port_path = "";
    const char* serial = "";
};

struct provenance {
    capture_state state = capture_state::running;
    const char* tool_version = "";
    const char* os = "";
    record_camera camera;
    const char* frames_file = "";  // as given on the command line
    bool npy = false;
    const char* report = "";
    std::int64_t started_utc_ms = 0;
    std::int64_t ended_utc_ms = -1;  // -1: not ended (null)
    int frames_written = 0;
    int type0_frames = 0;
    int type1_frames = 0;
    double frame_rate_hz = -1.0;  // type-0 frames per second; below 0: not measured (null)
    int exit_status = -1;         // below 0: not ended (null)
};

// Room for any record whose strings fit the tool's paths (4096 bytes each)
// and serial numbers, each character escaped at worst.
constexpr int provenance_size = 65536;

// The record as text into `out`; its length, or -1 when it does not fit.
int format_provenance(const provenance& record, char* out, int size);

// "2026-12-13T06:53:02.123Z": a time in milliseconds since 1970 in UTC.
constexpr int utc_text_size = 32;
void format_utc(std::int64_t ms, char (&out)[utc_text_size]);
