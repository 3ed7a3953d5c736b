#include "console/progress.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>

#include "platform/clock.h"
#include "platform/terminal.h"

namespace {
constexpr std::int64_t redraw_interval_ms = 250;

bool g_shown = false;
int g_requested = 0;
std::int64_t g_start_ms = 0;
std::int64_t g_last_draw_ms = 0;
int g_drawn_length = 0;
// Where the cursor was left: after the text and any padding.
int g_cursor_column = 0;

void draw(const char* text, int length) {
    // Overwrite the previous line, padding over any longer tail.
    std::fprintf(stderr, "\r%s%*s", text, std::max(0, g_drawn_length - length), "");
    std::fflush(stderr);
    g_drawn_length = length;
    g_cursor_column = std::max(g_cursor_column, length);
}
}  // namespace

int format_progress(char* out, int size, const run_counters& counters, int requested,
                    std::int64_t elapsed_ms) {
    const double seconds = static_cast<double>(elapsed_ms) / 1000.0;
    const double fps = seconds > 0.0 ? counters.frames_read / seconds : 0.0;
    const auto room = [&](int used) { return static_cast<std::size_t>(std::max(0, size - used)); };
    int length = std::snprintf(out, room(0), "frames %d", counters.frames_read);
    if (requested == INT_MAX) {
        // Open-ended: how long it has run instead of a fraction and a time left.
        const long long whole = elapsed_ms / 1000;
        length += std::snprintf(
            out + length, room(length), "  type0 %d  %.1f fps  %lld:%02lld:%02lld elapsed",
            counters.type0_frames, fps, whole / 3600, whole / 60 % 60, whole % 60);
        return std::min(length, size - 1);
    }
    length += std::snprintf(out + length, room(length), "/%d  type0 %d  %.1f fps", requested,
                            counters.type0_frames, fps);
    if (fps > 0.0 && length < size) {
        const long long left = std::llround((requested - counters.frames_read) / fps);
        length +=
            std::snprintf(out + length, room(length), "  %lld:%02lld left", left / 60, left % 60);
    }
    return std::min(length, size - 1);
}

void progress_start(int requested) {
    g_shown = requested > 0 && stderr_is_terminal();
    g_requested = requested;
    g_start_ms = monotonic_ms();
    g_last_draw_ms = g_start_ms - redraw_interval_ms;
    g_drawn_length = 0;
    g_cursor_column = 0;
}

void progress_update(const run_counters& counters) {
    if (!g_shown) return;
    const std::int64_t now = monotonic_ms();
    if (now - g_last_draw_ms < redraw_interval_ms) return;
    g_last_draw_ms = now;
    char line[128];
    const int length = format_progress(line, sizeof line, counters, g_requested, now - g_start_ms);
    draw(line, length);
}

void progress_finish() {
    if (!g_shown || g_drawn_length == 0) return;
    // Blank everything up to the cursor and the "^C" a terminal echoes there
    // when Ctrl-C ends the capture, and leave the cursor at the line's start.
    std::fprintf(stderr, "\r%*s\r", g_cursor_column + 2, "");
    std::fflush(stderr);
    g_shown = false;
}
