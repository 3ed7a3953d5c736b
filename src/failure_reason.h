#pragma once

#include "analysis/capture.h"
#include "device/connection.h"
#include "device/stream_sync.h"

// The reason for a failure exit, as one line on standard error beginning
// "frame_stats: ": the step that failed, libusb's name for the error and a
// hint where one helps. Standard output and the exit status are left to the
// caller.

// Any outcome of open_connection but ready and no_access (whose line tells
// how to get access). no_match describes the attached cameras, so the
// library context must still be open.
void explain_open_failure(open_result result, const open_details& details, const char* selector);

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

// The frames output could not be opened (before the device was): its name
// and the system's reason (errno; ENOTTY: standard output is a terminal,
// ESPIPE: a .npy that is not a regular file).
void explain_frames_open_failure(const char* path, int error);

// The frames could not be written whole: a full disk or another write error,
// or a reader that went away (EPIPE).
void explain_frames_write_failure(const char* path, int error);
