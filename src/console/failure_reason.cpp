/*
 * Gathers the reason a run fails into one line that is printed once, after the run. Each explain_
 * function formats its own fragment in a local line_buffer and hands it to say(), which appends it
 * to the global g_reason; every fragment after the first is joined with "; ". tell_failure()
 * writes the gathered line to standard error with the "frame_stats: " prefix and clears it, and
 * failure_pending() tells whether a fragment is waiting. Text taken from the user, such as a
 * selector or a path, passes through echo, which escapes it and cuts it to echo_limit bytes. Every
 * buffer has a fixed size and cuts what does not fit instead of overflowing.
 */
#include "console/failure_reason.h"

#include <libusb.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "device/camera_survey.h"
#include "device/frame_reader.h"
#include "platform/output_write.h"
#include "text/escape.h"

namespace {
// Appends to a fixed line buffer, cutting what does not fit.
struct line_buffer {
    char text[4096] = {};
    int used = 0;

    template <typename... Args>
    void add(const char* format, Args... args) {
        // snprintf returns the length it would have written, so used grows by at most room - 1 and
        // the text always stays terminated. For example, with used at 4090 the room is 6, and a
        // 10-byte fragment writes 5 bytes, so used becomes 4095; the next call finds a room of 1
        // and returns at once. A negative n (an encoding error) leaves used unchanged.
        const int room = static_cast<int>(sizeof text) - used;
        if (room <= 1) return;
        const int n = std::snprintf(text + used, static_cast<std::size_t>(room), format, args...);
        if (n > 0) used += n < room ? n : room - 1;
    }
};

// The reason of the run that is failing, told once the run is over.
line_buffer g_reason;
// This flag marks whether g_reason already holds a fragment, so only later fragments get the "; "
// separator.
bool g_reason_pending = false;

void say(const line_buffer& line) {
    if (g_reason_pending) {
        g_reason.add("; %s", line.text);
    } else {
        g_reason.add("%s", line.text);
        g_reason_pending = true;
    }
}

// At most this many bytes of an echoed selector, path or option are shown,
// so that what follows it in the line stays.
constexpr int echo_limit = 200;

// `text` escaped and cut for a message.
struct echo {
    // The buffer holds echo_limit * 4 + 4 = 804 bytes, and escape_for_message is given both this
    // size and the echo_limit cap.
    char text[echo_limit * 4 + 4];
    explicit echo(const char* input) { escape_for_message(input, text, sizeof text, echo_limit); }
};

const char* signal_name(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
#ifdef SIGHUP
        // SIGHUP is guarded because not every platform defines it; any unlisted signal is named "a
        // signal".
        case SIGHUP:
            return "SIGHUP (the terminal closed)";
#endif
        default:
            return "a signal";
    }
}

// "attached: 1-2 001:003 serial=- ok, 1-1 001:002 serial=X busy" or "no camera
// is attached".
void add_attached(line_buffer& line, const camera_survey& survey) {
    if (survey.count == 0) {
        line.add("%s", "no camera is attached");
        return;
    }
    line.add("%s", "attached: ");
    for (int i = 0; i < survey.count; ++i) {
        char camera[camera_line_size];
        format_camera(survey.cameras[i], camera, sizeof camera);
        line.add("%s%s", i == 0 ? "" : ", ", camera);
    }
    // not_shown counts the cameras that did not fit in the survey's table of max_listed_cameras.
    if (survey.not_shown > 0) line.add(" and %d more", survey.not_shown);
}
}  // namespace

void explain_open_failure(open_result result, const open_details& details, const char* selector,
                          const camera_survey* attached) {
    line_buffer line;
    const char* error = libusb_error_name(details.error);
    switch (result) {
        case open_result::no_library:
            line.add("start the USB library: libusb_init failed: %s", error);
            break;
        case open_result::no_device:
            // A cameras count of 0 together with an error means the device list itself failed,
            // because the open code stores the list's negative count in error. A count of 0 with
            // no error means no camera is attached.
            if (details.cameras == 0 && details.error != 0) {
                line.add("find a camera: the USB device list cannot be read: %s", error);
            } else if (details.cameras == 0) {
                line.add("%s", "find a camera: no USB device with vendor ID 0x833c is attached");
            } else if (selector != nullptr) {
                line.add("open camera %s: %s", details.path, error);
            } else {
                line.add("open a camera: none of the %d attached opens (%s: %s)", details.cameras,
                         details.path, error);
            }
            break;
        case open_result::not_claimed:
            line.add("claim interface 0 of camera %s: %s", details.path, error);
            // A busy interface is the one refusal with a remedy the user can check, so only that
            // case gets the --list hint.
            if (details.error == LIBUSB_ERROR_BUSY) {
                line.add("%s",
                         ": another program holds the camera; 'frame_stats --list' shows which "
                         "cameras are free");
            }
            break;
        case open_result::no_match:
            line.add("select camera: no camera has the port path or serial number '%s'; ",
                     echo(selector != nullptr ? selector : "").text);
            if (attached != nullptr) add_attached(line, *attached);
            break;
        case open_result::no_access:
        // For these two outcomes nothing is noted, and the pending reason stays as it was.
        case open_result::ready:
            return;
    }
    say(line);
}

void explain_sync_failure(const sync_tally& tally) {
    line_buffer line;
    line.add("synchronise: no type-0 frame in %d read attempts; ", sync_attempts);
    if (tally.accepted == 0) {
        // When no frame was accepted, the last transfer's status separates a transfer that failed
        // from transfers that did arrive but were not taken as new, whole frames.
        const int status = last_frame_transfer_status();
        if (status != 0) {
            line.add("no frame accepted (last transfer: %s)", libusb_error_name(status));
        } else {
            line.add("%s", "no frame accepted (transfers arrived, none was a new, whole frame)");
        }
    } else {
        line.add("%d frame%s accepted (", tally.accepted, tally.accepted == 1 ? "" : "s");
        const char* separator = "";
        // Only the types with a nonzero tally are listed, in type order. For example, with 4
        // accepted, by_type[1] = 3 and by_type[2] = 1, the fragment reads "4 frames accepted (type
        // 1: 3, type 2: 1)".
        for (int type = 0; type < 256; ++type) {
            if (tally.by_type[type] == 0) continue;
            line.add("%stype %d: %d", separator, type, tally.by_type[type]);
            separator = ", ";
        }
        line.add("%s", ")");
    }
    say(line);
}

void explain_stall(const run_counters& counters) {
    line_buffer line;
    // silent_ms is shown in seconds with one decimal, so 2500 prints as "2.5 s".
    line.add("capture: no frame for %.1f s: ", static_cast<double>(counters.silent_ms) / 1000.0);
    const int status = last_frame_transfer_status();
    // Only LIBUSB_ERROR_NO_DEVICE is read as the camera being gone; any other failed status, or
    // none at all, means the camera is still attached.
    if (status == LIBUSB_ERROR_NO_DEVICE) {
        line.add("the camera is gone (%s)", libusb_error_name(status));
    } else if (status != 0) {
        line.add("the camera is still attached but sends nothing (last transfer: %s)",
                 libusb_error_name(status));
    } else {
        line.add("%s", "the camera is still attached but sends no new, whole frame");
    }
    say(line);
}

void explain_report_open_failure(const char* path, int error) {
    line_buffer line;
    line.add("open the report '%s': %s", echo(path).text, std::strerror(error));
    say(line);
}

void explain_report_write_failure(const char* path, int error) {
    line_buffer line;
    line.add("write the report '%s': %s; the report is incomplete", echo(path).text,
             write_failure_text(error));
    say(line);
}

void explain_stop_before_capture(int signal, const char* path, bool camera_started) {
    line_buffer line;
    line.add(
        "stopped by %s before the capture; %s and no report was written ('%s' is as it was: a "
        "previous report there is kept)",
        signal_name(signal),
        camera_started ? "the camera was stopped" : "no camera had been opened", echo(path).text);
    say(line);
}

void explain_usage_error(const char* problem) {
    line_buffer line;
    line.add("%s; 'frame_stats --help' shows the usage", problem);
    say(line);
}

void explain_output_failure(bool standard_error, int error) {
    line_buffer line;
    // An error of 0 means the cause is unknown, so a generic text is shown instead of strerror's.
    line.add("write standard %s: %s", standard_error ? "error" : "output",
             error != 0 ? std::strerror(error) : "write error");
    say(line);
}

void add_to_failure(const char* detail) {
    line_buffer line;
    line.add("%s", detail);
    say(line);
}

bool failure_pending() {
    return g_reason_pending;
}

void tell_failure() {
    if (!g_reason_pending) return;
    // The flush makes the line appear even if the process ends right after this call.
    std::fprintf(stderr, "frame_stats: %s\n", g_reason.text);
    std::fflush(stderr);
    // Resetting both the buffer and the flag means a second call prints nothing, and a later
    // reason starts a fresh line without a leading "; ".
    g_reason = line_buffer{};
    g_reason_pending = false;
}

void explain_frames_open_failure(const char* path, int error) {
    line_buffer line;
    // Two errno values carry their own meaning here. ENOTTY means standard output is a terminal,
    // and ESPIPE means a .npy path that is not a regular file; each gets its own advice instead of
    // strerror's text.
    if (error == ENOTTY) {
        line.add("%s",
                 "send the frames to standard output: it is a terminal; pipe it to a "
                 "program (e.g. ffplay) or redirect it to a file");
    } else if (error == ESPIPE) {
        line.add("open the frames file '%s': %s", echo(path).text,
                 "a .npy file must be a regular file (another name gives a raw stream)");
    } else {
        line.add("open the frames file '%s': %s", echo(path).text, std::strerror(error));
    }
    say(line);
}

void explain_frames_write_failure(const char* path, int error) {
    line_buffer line;
    // When the path is "-", the frames go to standard output, so the message names standard output
    // instead of the path.
    if (std::strcmp(path, "-") == 0) {
        line.add("%s", "write the frames to standard output: ");
    } else {
        line.add("write the frames to '%s': ", echo(path).text);
    }
    // EPIPE means the reader went away, which ends the capture early rather than leaving the
    // frames incomplete.
    if (error == EPIPE) {
        line.add("%s", "the reader has gone; the capture ended early");
    } else {
        line.add("%s; the frames are incomplete", write_failure_text(error));
    }
    say(line);
}

void explain_record_write_failure(const char* path, int error) {
    line_buffer line;
    line.add("write the frames' record '%s': %s; the record is out of date", echo(path).text,
             write_failure_text(error));
    say(line);
}
