#include "frames_out/provenance.h"

#include <chrono>
#include <cstdio>

#include "analysis/frame_geometry.h"
#include "text/escape.h"

namespace {
const char* state_text(capture_state state) {
    switch (state) {
        case capture_state::complete:
            return "complete";
        case capture_state::stopped:
            return "stopped";
        case capture_state::failed:
            return "failed";
        case capture_state::running:
            break;
    }
    return "running";
}

// Appends to the record, remembering whether everything fitted.
struct record_text {
    char* out;
    int size;
    int used = 0;
    bool fits = true;

    template <typename... Args>
    void add(const char* format, Args... args) {
        if (!fits) return;
        const int room = size - used;
        const int n = std::snprintf(out + used, static_cast<std::size_t>(room), format, args...);
        if (n < 0 || n >= room) {
            fits = false;
            return;
        }
        used += n;
    }

    // A JSON string, or null for an empty text when `empty_is_null`.
    void add_string(const char* text, bool empty_is_null = false) {
        if (empty_is_null && *text == '\0') {
            add("%s", "null");
            return;
        }
        // A path of 4096 bytes, each one escaped as \u00XX at worst.
        static char quoted[6 * 4096 + 8];
        fits = fits && quote_json(text, quoted, sizeof quoted);
        add("%s", quoted);
    }

    void add_time(std::int64_t ms) {
        if (ms < 0) {
            add("%s", "null");
            return;
        }
        char text[utc_text_size];
        format_utc(ms, text);
        add(R"("%s")", text);
    }

    void add_count_or_null(int value) {
        if (value < 0) {
            add("%s", "null");
        } else {
            add("%d", value);
        }
    }
};

void add_camera(record_text& text, const record_camera& camera) {
    text.add(R"({"vendor_id": "0x%04x", "product_id": "0x%04x", "serial": )", camera.vendor_id,
             camera.product_id);
    text.add_string(camera.serial, true);
    text.add("%s", R"(, "bus": )");
    text.add_count_or_null(camera.bus > 0 ? camera.bus : -1);
    text.add("%s", R"(, "port_path": )");
    text.add_string(camera.port_path, true);
    text.add("%s", "}");
}

// The key of the next member, on a line of its own.
void add_key(record_text& text, const char* key) {
    text.add(text.used == 0 ? "{\n  \"%s\": " : ",\n  \"%s\": ", key);
}
}  // namespace

// NOLINTNEXTLINE(readability-non-const-parameter): written through `text`
int format_provenance(const provenance& record, char* out, int size) {
    record_text text{out, size};
    add_key(text, "format");
    text.add("%s", R"("frame_stats provenance")");
    add_key(text, "version");
    text.add("%s", "1");
    add_key(text, "state");
    text.add(R"("%s")", state_text(record.state));
    add_key(text, "tool");
    text.add("%s", R"({"name": "frame_stats", "version": )");
    text.add_string(record.tool_version);
    text.add("%s", R"(, "os": )");
    text.add_string(record.os);
    text.add("%s", "}");
    add_key(text, "camera");
    add_camera(text, record.camera);
    add_key(text, "frames");
    text.add("%s", R"({"file": )");
    text.add_string(record.frames_file);
    text.add(R"(, "format": "%s", "width": %d, "height": %d, "dtype": "<u2"})",
             record.npy ? "npy" : "raw", frame_width, frame_height);
    add_key(text, "report");
    text.add_string(record.report, true);
    add_key(text, "started_utc");
    text.add_time(record.started_utc_ms);
    add_key(text, "ended_utc");
    text.add_time(record.ended_utc_ms);
    add_key(text, "frames_written");
    text.add("%d", record.frames_written);
    add_key(text, "type0_frames");
    text.add("%d", record.type0_frames);
    add_key(text, "type1_frames");
    text.add("%d", record.type1_frames);
    // Three decimals: a rate of 40 frames a second over a capture of a
    // minute is known to about that.
    add_key(text, "frame_rate_hz");
    if (record.frame_rate_hz < 0) {
        text.add("%s", "null");
    } else {
        text.add("%.3f", record.frame_rate_hz);
    }
    add_key(text, "exit_status");
    text.add_count_or_null(record.exit_status);
    text.add("%s", "\n}\n");
    return text.fits ? text.used : -1;
}

void format_utc(std::int64_t ms, char (&out)[utc_text_size]) {
    using namespace std::chrono;
    const sys_time<milliseconds> time{milliseconds{ms}};
    const sys_days day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> clock{time - day};
    std::snprintf(
        out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
        static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
        static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
}
