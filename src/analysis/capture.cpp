/*
 * Runs the capture: it reads frames until the requested count, analyses each type-0 frame, writes
 * its line to the report and hands its pixels to the frames output. The loop keeps the time of the
 * last accepted frame. An empty read after stall_limit_ms of silence ends the capture as
 * device_stopped; otherwise it waits and retries. pending_lines records whether unflushed lines
 * exist and when the last flush happened. keep_report_current runs on both empty and accepted
 * reads, so flushing goes on while the device is quiet. Any frames output failure is mapped
 * through capture_end_of.
 */
#include "analysis/capture.h"

#include "analysis/frame_analysis.h"
#include "analysis/frame_geometry.h"
#include "analysis/number_format.h"
#include "device/frame_reader.h"
#include "device/protocol.h"
#include "device/usb_trace.h"
#include "platform/clock.h"
#include "platform/stop_signal.h"

namespace {
// The line is built in a fixed buffer and written with one fwrite. The mean has no decimals.
// meandelta is change_total / compared with one decimal, or 0.0 when nothing was compared. For
// example, 38,400 over 19,200 pixels gives meandelta=2.0.
void write_frame_line(std::FILE* report, int index, const frame_measurement& stats) {
    char line[160];
    char* p = format_text(line, "FRAME ");
    p = format_int(p, index);
    p = format_text(p, " type0 mean=");
    p = format_fixed(p, static_cast<double>(stats.sum) / pixel_count, 0);
    p = format_text(p, " min=");
    p = format_int(p, stats.min);
    p = format_text(p, " max=");
    p = format_int(p, stats.max);
    p = format_text(p, " meandelta=");
    const double change = static_cast<double>(stats.change_total);
    p = format_fixed(p, stats.compared != 0 ? change / stats.compared : 0.0, 1);
    *p++ = '\n';
    std::fwrite(line, 1, static_cast<std::size_t>(p - line), report);
}

// Frame lines written but possibly still in the stream's buffer.
struct pending_lines {
    bool any = false;
    std::int64_t flushed_ms = 0;
};

// Hands buffered lines to the system often enough that a hard end (a kill,
// a crash, a power cut) loses at most the last second of them, and brings
// the frames file's header and record up to date as often. The time is the one the loop
// has just read, so this costs a comparison per frame.
frames_status keep_report_current(std::FILE* report, pending_lines& pending, std::int64_t now_ms,
                                  const run_counters& counters) {
    // For example, with the last flush at 1000 ms, a call at 1400 ms does nothing (400 < 500), and
    // one at 1500 ms flushes.
    if (!pending.any || now_ms - pending.flushed_ms < report_flush_interval_ms) {
        return frames_status::ok;
    }
    std::fflush(report);
    // Cleared only after a flush, so empty reads with no new lines never flush again.
    pending.any = false;
    pending.flushed_ms = now_ms;
    return frames_keep_current(counters);
}

}  // namespace

capture_end capture_frames(int requested, unsigned char* payload, std::FILE* report,
                           run_counters& counters, capture_progress progress) {
    std::int64_t last_accepted_ms = monotonic_ms();
    // The flush clock starts with the capture, so the first flush comes at least one interval
    // after the start.
    pending_lines pending{false, last_accepted_ms};
    while (counters.frames_read < requested) {
        if (stop_requested() != 0) return capture_end::interrupted;
        progress(counters);
        int type = 0;
        if (read_frame(payload, type) == 0) {
            const std::int64_t now_ms = monotonic_ms();
            const std::int64_t silent_ms = now_ms - last_accepted_ms;
            // Silence is measured from the last accepted frame of any type, or from the start.
            if (silent_ms >= stall_limit_ms) {
                counters.silent_ms = silent_ms;
                return capture_end::device_stopped;
            }
            const frames_status out = keep_report_current(report, pending, now_ms, counters);
            if (out != frames_status::ok) return capture_end_of(out);
            traced_sleep_ms(empty_read_wait_ms);
            continue;
        }
        last_accepted_ms = monotonic_ms();
        if (const frames_status out =
                keep_report_current(report, pending, last_accepted_ms, counters);
            out != frames_status::ok) {
            return capture_end_of(out);
        }
        // The index counts frames of every type. For example, type 0, then type 3, then type 0
        // write FRAME 0 and FRAME 2.
        const int index = counters.frames_read++;
        if (type != 0) {
            ++counters.other_frames;
            continue;
        }
        // The first type-0 frame sets both times and analyses with has_previous false, so its
        // change against a stale or zeroed previous frame is not reported.
        if (++counters.type0_frames == 1) counters.first_type0_ms = last_accepted_ms;
        counters.last_type0_ms = last_accepted_ms;
        const frame_measurement stats = analyse_frame(payload, counters.type0_frames > 1);
        write_frame_line(report, index, stats);
        // Marked after the write so the next keep_report_current flushes this line.
        pending.any = true;
        if (const frames_status out = frames_add(payload); out != frames_status::ok) {
            return capture_end_of(out);
        }
    }
    return capture_end::complete;
}

// Only reader_gone is kept apart; every other non-ok status ends as frames_failed.
capture_end capture_end_of(frames_status failure) {
    return failure == frames_status::reader_gone ? capture_end::reader_gone
                                                 : capture_end::frames_failed;
}
