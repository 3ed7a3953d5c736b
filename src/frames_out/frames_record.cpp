#include "frames_out/frames_record.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "exit_status.h"
#include "frames_out/provenance.h"
#include "platform/clock.h"
#include "platform/host_system.h"
#include "platform/replace_file.h"

namespace {
struct frames_record {
    bool kept = false;
    bool begun = false;   // the capture began: the record was written
    bool failed = false;  // a write failed (and was told)
    char path[record_path_size] = {};
    const char* frames_path = nullptr;
    char os[256] = {};
    camera_identity camera;
    provenance content;
};

frames_record g_record;

// The record's text, written whole.
char g_text[provenance_size];

bool write_record() {
    g_record.content.camera = {g_record.camera.vendor_id, g_record.camera.product_id,
                               g_record.camera.bus, g_record.camera.path, g_record.camera.serial};
    const int length = format_provenance(g_record.content, g_text, sizeof g_text);
    if (length < 0) {
        errno = ENAMETOOLONG;
    } else if (replace_file(g_record.path, g_text, static_cast<std::size_t>(length))) {
        return true;
    }
    g_record.failed = true;
    return false;
}

// Type-0 frames per second, measured from the first type-0 frame to the
// latest: the intervals between them over the time they took. Not known
// before two frames a millisecond apart.
double frame_rate(const run_counters& counters) {
    const long long span_ms = counters.last_type0_ms - counters.first_type0_ms;
    if (counters.type0_frames < 2 || span_ms <= 0) return -1.0;
    return 1000.0 * (counters.type0_frames - 1) / static_cast<double>(span_ms);
}

void take_counts(int frames_written, const run_counters& counters) {
    provenance& c = g_record.content;
    c.frames_written = frames_written;
    c.type0_frames = counters.type0_frames;
    c.type1_frames = counters.other_frames;
    c.frame_rate_hz = frame_rate(counters);
}
}  // namespace

bool record_name(const char* frames_path, char (&out)[record_path_size]) {
    const int n = std::snprintf(out, sizeof out, "%s.json", frames_path);
    return n >= 0 && n < static_cast<int>(sizeof out);
}

bool record_prepare(const char* frames_path, bool npy) {
    g_record = frames_record{};
    if (!record_name(frames_path, g_record.path)) {
        g_record = frames_record{};
        errno = ENAMETOOLONG;
        return false;
    }
    g_record.kept = true;
    g_record.frames_path = frames_path;
    describe_host_system(g_record.os, sizeof g_record.os);
    provenance& c = g_record.content;
    c.tool_version = FRAME_STATS_VERSION;
    c.os = g_record.os;
    c.frames_file = frames_path;
    c.npy = npy;
    return true;
}

bool record_kept() {
    return g_record.kept;
}

const char* record_path() {
    return g_record.path;
}

void record_describe(const char* report_path, const camera_identity& camera) {
    if (!g_record.kept) return;
    g_record.content.report = report_path;
    g_record.camera = camera;
}

bool record_begin() {
    if (!g_record.kept) return true;
    g_record.content.started_utc_ms = utc_ms();
    g_record.begun = true;
    return write_record();
}

bool record_update(int frames_written, const run_counters& counters) {
    if (!g_record.begun || g_record.failed) return true;
    const provenance& c = g_record.content;
    if (c.frames_written == frames_written && c.type0_frames == counters.type0_frames &&
        c.type1_frames == counters.other_frames) {
        return true;
    }
    take_counts(frames_written, counters);
    return write_record();
}

void record_capture_over(int frames_written, const run_counters& counters) {
    if (!g_record.begun) return;
    take_counts(frames_written, counters);
    g_record.content.ended_utc_ms = utc_ms();
}

int record_finish(int requested, int status) {
    if (!g_record.begun) {
        record_forget();
        return 0;
    }
    provenance& c = g_record.content;
    // The end asked for (--until-stopped) or a stop signal: stopped.
    const bool all_frames = c.type0_frames + c.type1_frames >= requested;
    if (status == status_complete && all_frames) {
        c.state = capture_state::complete;
    } else if (status == status_complete ||
               (status > status_signal_base && status != status_reader_gone)) {
        c.state = capture_state::stopped;
    } else {
        c.state = capture_state::failed;
    }
    c.exit_status = status;
    const bool told = g_record.failed;
    const int error = write_record() ? 0 : (told ? -1 : errno);
    record_forget();
    return error;
}

void record_forget() {
    g_record = frames_record{};
}
