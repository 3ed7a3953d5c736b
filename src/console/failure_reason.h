#pragma once

#include "analysis/run_counters.h"
#include "device/camera_survey.h"
#include "device/connection.h"
#include "device/stream_sync.h"

// The reason for a failure exit, as one line on standard error beginning
// "frame_stats: ": the step that failed, libusb's name for the error and a
// hint where one helps. Standard output and the exit status are left to the
// caller. The explain_ functions only note the reason; tell_failure() prints
// it once the run is over and the camera stopped, so that a standard error
// nobody reads cannot leave the camera running, and a later problem (an
// incomplete trace, a lost summary line) joins the same line.

// Any outcome of open_connection but ready and no_access (whose line tells
// how to get access). For no_match, `attached` is the survey of the
// attached cameras that the line lists (null for the other outcomes).
void explain_open_failure(open_result result, const open_details& details, const char* selector,
                          const camera_survey* attached);

// Synchronisation gave up: how many frames were accepted, of which types.
void explain_sync_failure(const sync_tally& tally);

// The capture ended for lack of frames: for how long none came, and whether
// the device is gone.
void explain_stall(const run_counters& counters);

// The report file could not be opened: its path and the system's reason
// (errno).
void explain_report_open_failure(const char* path, int error);

// The report could not be written whole (disk full, I/O error): its path and
// the system's reason (errno, or 0 when it is not known).
void explain_report_write_failure(const char* path, int error);

// A stop signal ended the run before the capture: no report was written.
// `camera_started`: the camera had been started (and was stopped again);
// otherwise none had been opened yet (the wait for a FIFO's reader).
void explain_stop_before_capture(int signal, const char* path, bool camera_started);

// The command line is malformed: `problem`, and where the usage is shown.
void explain_usage_error(const char* problem);

// The messages could not be written (errno `error`, or 0 when not known):
// to standard output, or to standard error while an output takes standard
// output.
void explain_output_failure(bool standard_error, int error);

// A further fact for the same line (or the whole line when the run has no
// other reason), e.g. "trace incomplete: ...".
void add_to_failure(const char* detail);

bool failure_pending();

// Prints the reason noted since the last call, if any, as one line, and
// forgets it.
void tell_failure();
// The frames output could not be opened (before the device was): its name
// and the system's reason (errno; ENOTTY: standard output is a terminal,
// ESPIPE: a .npy that is not a regular file).
void explain_frames_open_failure(const char* path, int error);

// The frames could not be written whole: a full disk or another write error,
// or a reader that went away (EPIPE).
void explain_frames_write_failure(const char* path, int error);

// The frames' provenance record could not be written (errno `error`): it
// holds what it said before, if anything.
void explain_record_write_failure(const char* path, int error);
