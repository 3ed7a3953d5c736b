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

enum class frames_status { ok, reader_gone, failed };

// Before the device is opened: opens the output, so that a bad name is found
// before anything else is touched. An existing file keeps its contents until
// frames_begin(); a new .npy holds an empty array at once. False with errno
// on failure (ENOTTY: the output is standard output and that is a terminal;
// ESPIPE: a .npy that is not a regular file).
bool frames_open(const char* path);

// Whether `path` is "-", the name that sends the frames to standard output.
bool frames_path_is_stdout(const char* path);

// The capture begins: empties a file and, for .npy, writes the header of an
// empty array.
frames_status frames_begin();

// Adds the pixel area of one analysed frame's payload (the bytes the
// statistics decoded, a short payload's stale tail included).
frames_status frames_add(const unsigned char* payload);

// Brings a .npy header up to date with the frames added so far.
frames_status frames_keep_current();

// After the capture: the header up to date, the file closed, standard output
// as it was. After a failed write a regular file is cut back to its whole
// frames, which the header counts. Answers the first failure of the whole
// output, if any, and the system's reason for it (errno) in `error`.
frames_status frames_finish(int& error);

// The run ended before its capture: closes the output and removes a file that
// frames_open() created, so that nothing is left behind.
void frames_abandon();
