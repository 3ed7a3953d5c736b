#pragma once

#include "analysis/run_counters.h"
#include "device/camera_identity.h"

// The provenance record (provenance.h) of a frames file that is a regular
// file, "FILE.json" beside it. It is replaced whole each time
// (replace_file): when the capture begins ("running", no frames), at each
// flush of the frames, and at the end with how the run ended, so that a hard
// end of the process leaves the record of the last flush. Frames sent to
// standard output (by any name), a pipe, a FIFO or a device have no record.

// Room for the record's name: the longest path the system opens and ".json".
constexpr int record_path_size = 4096 + 8;

// The name of the record of the frames file `frames_path` ("FILE.json").
// False when it does not fit.
bool record_name(const char* frames_path, char (&out)[record_path_size]);

// The frames file `frames_path` will be written: its record is set up,
// nothing written yet. False with errno ENAMETOOLONG when its name is too
// long.
bool record_prepare(const char* frames_path, bool npy);

// Whether a record is set up (between record_prepare and record_forget).
bool record_kept();
const char* record_path();

// What the record says of the run: the report's name and the camera.
void record_describe(const char* report_path, const camera_identity& camera);

// The capture begins: the start time, and the record written "running".
// False with errno when it cannot be written.
bool record_begin();

// A flush of the frames: the counts so far written, if they changed. False
// with errno when the record cannot be written.
bool record_update(int frames_written, const run_counters& counters);

// The capture is over: the end time, the final counts and the frame rate,
// written by record_finish() once the exit status is known.
void record_capture_over(int frames_written, const run_counters& counters);

// The run is over with `status` after asking for `requested` frames: the
// record written with how it ended, and forgotten. 0 when written (or when
// none is kept), else the system's reason (errno); -1 when it could not be
// written and that was already told (record_update failed).
int record_finish(int requested, int status);

// The run ended without a capture, or the record is no longer needed.
void record_forget();
