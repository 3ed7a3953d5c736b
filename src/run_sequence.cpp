#include "run_sequence.h"

#include <cstdio>

#include "analysis/capture.h"
#include "analysis/frame_analysis.h"
#include "analysis/profile_report.h"
#include "camera_listing.h"
#include "command_line.h"
#include "device/connection.h"
#include "device/frame_reader.h"
#include "device/stream_control.h"
#include "device/stream_sync.h"
#include "device/usb_trace.h"
#include "exit_status.h"
#include "failure_reason.h"
#include "platform/stop_signal.h"

namespace {
// Every payload lands here; zero until the first one arrives, which shows in
// the last pixels of a payload shorter than the pixel area.
unsigned char g_payload[payload_buffer_size];

int open_failure_status(open_result result, const open_details& details, const char* selector) {
    if (result == open_result::no_device || result == open_result::no_access ||
        result == open_result::no_match) {
        std::fputs("no device\n", stdout);
    }
    explain_open_failure(result, details, selector);
    if (result == open_result::no_access) {
        std::fputs(
            "frame_stats: a device with vendor ID 0x833c is present but access to it was "
            "denied; install the udev rule (see the README) or run as root\n",
            stderr);
    }
    return status_device;
}

// A stop signal before the capture: the device was started, so it is
// stopped again; no report is written.
int stop_before_capture() {
    run_stop_sequence();
    close_connection();
    return status_signal_base + stop_requested();
}

int final_status(bool report_ok, capture_end end) {
    if (!report_ok) return status_report;
    switch (end) {
        case capture_end::device_stopped:
            return status_device_stopped;
        case capture_end::interrupted:
            return status_signal_base + stop_requested();
        case capture_end::complete:
            break;
    }
    return status_complete;
}

// The run proper, from opening the device to its exit status.
int run_device(const run_options& options) {
    const int requested = options.requested;
    const char* report_path = options.report_path;
    install_stop_signals();

    open_details details;
    const open_result opened = open_connection(options.selector, details);
    if (opened != open_result::ready) {
        const int status = open_failure_status(opened, details, options.selector);
        // Release what was created; the device is sent nothing further.
        close_connection();
        return status;
    }

    if (!run_startup_sequence()) return stop_before_capture();
    sync_tally seen;
    switch (synchronise(g_payload, seen)) {
        case sync_result::gave_up:
            std::fputs("failed to reach type=0 stream\n", stdout);
            explain_sync_failure(seen);
            close_connection();
            return status_sync;
        case sync_result::interrupted:
            return stop_before_capture();
        case sync_result::reached:
            break;
    }

    reset_accumulator();
    reset_profiles();
    std::FILE* report = std::fopen(report_path, "w");
    if (report == nullptr) {
        close_connection();
        return status_report;
    }

    run_counters counters;
    const capture_end end = capture_frames(requested, g_payload, report, counters);
    if (end == capture_end::device_stopped) std::fputs("device stopped sending frames\n", stdout);
    write_profile_sections(report, counters.type0_frames);
    // A report that could not be written whole is a failure, not a success;
    // the device is still stopped and closed cleanly.
    const bool written = std::ferror(report) == 0;
    const bool closed = std::fclose(report) == 0;
    const bool report_ok = written && closed;
    // A report that failed is the reason the status gives; otherwise the stall.
    if (end == capture_end::device_stopped && report_ok) explain_stall(counters);

    if (report_ok) {
        std::printf("captured %d frames (type0=%d type1=%d) -> %s\n", counters.frames_read,
                    counters.type0_frames, counters.other_frames, report_path);
    }
    run_stop_sequence();
    close_connection();
    return final_status(report_ok, end);
}
}  // namespace

int run_frame_stats(int argc, char** argv) {
    const run_options options = parse_arguments(argc, argv);
    switch (options.what) {
        case command::help:
            print_usage(stdout);
            return status_complete;
        case command::version:
            print_version();
            return status_complete;
        case command::list:
            return list_cameras();
        case command::usage_error:
            std::fprintf(stderr, "frame_stats: %s\n", options.problem);
            print_usage(stderr);
            return status_usage;
        case command::run:
            break;
    }
    // The trace file is created before the device is opened, so that a bad
    // path is reported at once; the run goes on without it.
    if (options.trace_path != nullptr) {
        trace_start(options.trace_path, argc, argv, options.trace_arg_first,
                    options.trace_arg_count);
    }
    const int status = run_device(options);
    trace_finish();
    return status;
}
