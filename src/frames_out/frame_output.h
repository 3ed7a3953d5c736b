#pragma once

// The pixels of every analysed frame, written as they are captured, in one
// of three forms chosen by the name given:
// - "NAME.npy" (".npy" in any case): a NumPy array file of shape (frames,
//   120, 160), '<u2'. Its header is rewritten as frames are added, so the
//   file loads at any moment with the frames its header counts (all of them
//   once the run ends, also one that a write failure ended).
// - "-": the raw stream (little-endian 16-bit samples, 38,400 bytes a frame,
//   no header) to standard output.
// - any other name: the same raw stream into that file.
// Only one output is open at a time; without one every call does nothing.
// A regular file gets its provenance record beside it (frames_record.h).

#include "analysis/run_counters.h"

enum class frames_status { ok, reader_gone, failed };

// The first failure of the whole output: the system's reason (errno), and
// whether it was the record's rather than the frames file's.
struct frames_failure {
    int error = 0;
    bool record = false;
};

// Before the device is opened: opens the output, so that a bad name is found
// before anything else is touched. An existing file keeps its contents until
// frames_begin(); a new .npy holds an empty array at once. False with errno
// on failure (ENOTTY: the output is standard output and that is a terminal;
// ESPIPE: a .npy that is not a regular file; ENAMETOOLONG: no room for the
// record's name).
bool frames_open(const char* path);

// Whether `path` is "-", the name that sends the frames to standard output.
bool frames_path_is_stdout(const char* path);

// The capture begins: empties a file and, for .npy, writes the header of an
// empty array; the record says "running".
frames_status frames_begin();

// Adds the pixel area of one analysed frame's payload (the bytes the
// statistics decoded, a short payload's stale tail included).
frames_status frames_add(const unsigned char* payload);

// Brings a .npy header, then the record, up to date with the frames added
// so far and the capture's `counters`.
frames_status frames_keep_current(const run_counters& counters);

// After the capture: the header up to date, the file closed, standard output
// as it was. After a failed write a regular file is cut back to its whole
// frames, which the header counts. The record takes the final counts; it is
// written when the exit status is known (record_finish). Answers the first
// failure of the whole output, if any, and what it was in `failure`.
frames_status frames_finish(const run_counters& counters, frames_failure& failure);

// The run ended before its capture: closes the output and removes a file that
// frames_open() created, so that nothing is left behind; no record is
// written.
void frames_abandon();
