#include "run_sequence.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>

#include "analysis/capture.h"
#include "analysis/frame_analysis.h"
#include "analysis/profile_report.h"
#include "camera_listing.h"
#include "command_line.h"
#include "console/failure_reason.h"
#include "console/progress.h"
#include "device/camera_survey.h"
#include "device/connection.h"
#include "device/frame_reader.h"
#include "device/stream_control.h"
#include "device/stream_sync.h"
#include "exit_status.h"
#include "frames_out/frame_output.h"
#include "frames_out/frames_record.h"
#include "platform/access_hint.h"
#include "platform/output_file.h"
#include "platform/same_file.h"
#include "platform/standard_streams.h"
#include "platform/stop_signal.h"
#include "text/escape.h"
#include "trace/trace_writer.h"

namespace {
// The longest report name the summary line shows whole (the longest path
// Linux opens); a longer one is cut there.
constexpr int report_path_limit = 4096;

// Every payload lands here; zero until the first one arrives, which shows in
// the last pixels of a payload shorter than the pixel area.
unsigned char g_payload[payload_buffer_size];

// Where the messages meant for standard output go: standard error while
// standard output carries the frames, so that the stream stays clean.
std::FILE* g_console = nullptr;

int open_failure_status(open_result result, const open_details& details, const char* selector) {
    if (result == open_result::no_device || result == open_result::no_access ||
        result == open_result::no_match) {
        std::fputs("no device\n", g_console);
    }
    // A selector that matched nothing is told beside what is attached.
    static camera_survey attached;
    if (result == open_result::no_match) survey_cameras(g_ctx, attached);
    explain_open_failure(result, details, selector,
                         result == open_result::no_match ? &attached : nullptr);
    if (result == open_result::no_access) {
        add_to_failure(access_denied_hint());
    }
    return status_device;
}

// A stop signal before the capture: the device was started, so it is
// stopped again; no report is written.
int stop_before_capture(const char* report_path) {
    run_stop_sequence();
    close_connection();
    explain_stop_before_capture(stop_requested(), report_path, true);
    return status_signal_base + stop_requested();
}

// The device was started, so it is stopped again before the reason is told;
// standard error may be a pipe nobody reads, which must not leave it running.
int report_open_failure(const char* path, int error) {
    run_stop_sequence();
    close_connection();
    explain_report_open_failure(path, error);
    return status_report;
}

// A report that failed outranks everything; frames that could not be written
// outrank how the capture ended. With --until-stopped a stop signal or the
// frames' reader going away is the end that was asked for.
int final_status(bool report_ok, capture_end end, frames_status frames, bool until_stopped) {
    if (!report_ok) return status_report;
    if (frames == frames_status::failed) return status_frames;
    switch (end) {
        case capture_end::device_stopped:
            return status_device_stopped;
        case capture_end::interrupted:
            return until_stopped ? status_complete : status_signal_base + stop_requested();
        case capture_end::reader_gone:
            return until_stopped ? status_complete : status_reader_gone;
        case capture_end::frames_failed:
            return status_frames;
        case capture_end::complete:
            break;
    }
    return status_complete;
}

// Whether an output of the run is standard output itself: "-" as the
// frames, or a name for the file standard output writes to (/dev/stdout, a
// file it was redirected to). Standard output is then left to that output
// alone, and the messages go to standard error.
bool standard_output_is_taken(const run_options& options) {
    if (options.frames_path != nullptr && frames_path_is_stdout(options.frames_path)) return true;
    if (options.what != command::run) return false;
    const char* const outputs[] = {options.report_path, options.trace_path, options.frames_path};
    return std::any_of(std::begin(outputs), std::end(outputs), [](const char* path) {
        return path != nullptr && is_standard_output(path);
    });
}

int run_command(const run_options& options, int argc, char** argv);
int run_with_device(const run_options& options);

// The messages carry the summary line that scripts read: a write of them
// that failed (a full disk, a closed descriptor, a reader gone) is a failure,
// on standard output or, while an output takes that, on standard error. An
// earlier failure keeps its status; the line then tells both.
int finish_console_output(int status) {
    errno = 0;
    const bool flushed = std::fflush(g_console) == 0;
    if (flushed && std::ferror(g_console) == 0) return status;
    explain_output_failure(g_console == stderr, errno);
    // The error belongs to this run's output, not to a later one's.
    std::clearerr(g_console);
    return status == status_complete ? status_output : status;
}

// The frames' record says how the run ended once its status is known. One
// that cannot be written fails the run as the frames output does, unless it
// has failed already; one whose failure was told during the capture is not
// told again.
int finish_record(int status, int requested) {
    if (!record_kept()) return status;
    static char path[record_path_size];
    std::snprintf(path, sizeof path, "%s", record_path());
    const int error = record_finish(requested, status);
    if (error <= 0) return status;
    explain_record_write_failure(path, error);
    return status == status_complete ? status_frames : status;
}
}  // namespace

int run_frame_stats(int argc, char** argv) {
    hold_closed_standard_streams();
    const run_options options = parse_arguments(argc, argv);
    g_console = standard_output_is_taken(options) ? stderr : stdout;
    const int status = run_command(options, argc, argv);
    tell_failure();
    g_console = nullptr;
    return status;
}

namespace {
int run_command(const run_options& options, int argc, char** argv) {
    switch (options.what) {
        case command::help:
            print_usage(g_console);
            return finish_console_output(status_complete);
        case command::version:
            print_version(g_console);
            return finish_console_output(status_complete);
        case command::list:
            return finish_console_output(list_cameras());
        case command::usage_error:
            explain_usage_error(options.problem);
            return status_usage;
        case command::run:
            break;
    }
    install_stop_signals();
    // The frames output is opened before anything else, so that a bad name
    // ends the run with nothing touched.
    if (options.frames_path != nullptr && !frames_open(options.frames_path)) {
        const int error = errno;
        const int stop = stop_requested();
        release_stop_signals();
        // A stop signal ended the wait for a FIFO's reader.
        if (error == EINTR && stop != 0) {
            explain_stop_before_capture(stop, options.report_path, false);
            return status_signal_base + stop;
        }
        explain_frames_open_failure(options.frames_path, error);
        return status_frames;
    }
    // The trace file is created before the device is opened; the run goes on
    // without it if it cannot be.
    if (options.trace_path != nullptr) {
        trace_start(options.trace_path, argc, argv, options.trace_arg_first,
                    options.trace_arg_count);
        // Stopped while a FIFO as the trace waited for its reader: nothing
        // was started, so nothing needs stopping.
        if (const int stop = stop_requested(); stop != 0) {
            frames_abandon();
            release_stop_signals();
            explain_stop_before_capture(stop, options.report_path, false);
            return status_signal_base + stop;
        }
    }
    int status = run_with_device(options);
    // A run that ended before its capture leaves no frames file behind.
    frames_abandon();
    char trace_problem[1200];
    trace_finish(trace_problem, sizeof trace_problem);
    if (trace_problem[0] != '\0') add_to_failure(trace_problem);
    // The summary is out before a late signal could end the process.
    status = finish_console_output(status);
    status = finish_record(status, options.requested);
    release_stop_signals();
    return status;
}

// From opening the device to closing it, with the stop signals in place.
int run_with_device(const run_options& options) {
    const int requested = options.requested;
    const char* report_path = options.report_path;
    open_details details;
    const open_result opened = open_connection(options.selector, details);
    if (opened != open_result::ready) {
        const int status = open_failure_status(opened, details, options.selector);
        // Release what was created; the device is sent nothing further.
        close_connection();
        return status;
    }

    // The frames' record names the camera: its identity is read before the
    // camera is started.
    if (record_kept()) {
        camera_identity camera;
        identify_camera(g_h, camera);
        record_describe(report_path, camera);
    }
    if (!run_startup_sequence()) return stop_before_capture(report_path);
    sync_tally seen;
    switch (synchronise(g_payload, seen)) {
        case sync_result::gave_up:
            std::fputs("failed to reach type=0 stream\n", g_console);
            explain_sync_failure(seen);
            close_connection();
            return status_sync;
        case sync_result::interrupted:
            return stop_before_capture(report_path);
        case sync_result::reached:
            break;
    }

    reset_accumulator();
    std::FILE* report = open_output_file(report_path, output_kind::text);
    if (report == nullptr) {
        const int error = errno;
        if (error == EINTR && stop_requested() != 0) return stop_before_capture(report_path);
        return report_open_failure(report_path, error);
    }

    run_counters counters;
    const frames_status begun = frames_begin();
    capture_end end = capture_end::complete;
    if (begun == frames_status::ok) {
        progress_start(requested);
        end = capture_frames(requested, g_payload, report, counters, progress_update);
        progress_finish();
    } else {
        end = capture_end_of(begun);
    }
    frames_failure frames_failed;
    const frames_status frames = frames_finish(counters, frames_failed);
    if (end == capture_end::device_stopped) {
        std::fputs("device stopped sending frames\n", g_console);
    }
    // A write that fails leaves its reason with the output or in errno; the
    // sections are the bulk of the report, so a disk that filled up fails
    // them too.
    errno = 0;
    write_profile_sections(report, counters.type0_frames);
    const bool flushed = std::fflush(report) == 0;
    int write_error = output_write_error(report) != 0 ? output_write_error(report) : errno;
    // A report that could not be written whole is a failure, not a success;
    // the device is still stopped and closed cleanly.
    const bool written = flushed && std::ferror(report) == 0;
    errno = 0;
    const bool closed = std::fclose(report) == 0;
    if (!closed && write_error == 0) write_error = errno;
    const bool report_ok = written && closed;
    // A report that failed is the reason the status gives; otherwise the stall.
    const int status = final_status(report_ok, end, frames, options.until_stopped);
    if (!report_ok) {
        explain_report_write_failure(report_path, write_error);
    } else if ((status == status_frames || status == status_reader_gone) && frames_failed.record) {
        explain_record_write_failure(record_path(), frames_failed.error);
    } else if (status == status_frames || status == status_reader_gone) {
        explain_frames_write_failure(options.frames_path, frames_failed.error);
    } else if (status == status_device_stopped) {
        explain_stall(counters);
    }

    if (report_ok) {
        // One line whatever the name holds: its control characters escaped.
        static char shown[4 * report_path_limit + 4];
        escape_for_message(report_path, shown, sizeof shown, report_path_limit);
        std::fprintf(g_console, "captured %d frames (type0=%d type1=%d) -> %s\n",
                     counters.frames_read, counters.type0_frames, counters.other_frames, shown);
    }
    run_stop_sequence();
    close_connection();
    return status;
}
}  // namespace
