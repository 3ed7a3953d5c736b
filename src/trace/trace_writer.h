#pragma once

// Writes a trace file (--trace FILE): the opening records, one record for
// each call as the run makes it, and the end record. The calls are timed
// and handed over by device/usb_trace.

#include <cstddef>

#include "trace/trace_format.h"

// Creates the trace file at `path` and writes its opening records: the
// format line, the tool's version and the run's arguments (argv[1] on,
// without the `skip_count` arguments from index `skip_first`, which name the
// trace itself). When the file cannot be created, the run goes on untraced
// and trace_finish says why.
void trace_start(const char* path, int argc, char** argv, int skip_first, int skip_count);

// Ends the trace: writes its end record and closes the file. Leaves in
// `problem` why the trace is incomplete ("trace incomplete: cannot write
// 'PATH': reason"), or "" when it is whole or none was started.
void trace_finish(char* problem, int size);

// Whether records are being written: a trace was started and nothing has
// failed to be written yet.
bool trace_writing();

// A record of `kind` that starts now. A stop signal that arrived since the
// last record gets its record first, so that a replay can deliver it at the
// same place.
trace_record trace_begin(char kind);

// Ends `r` now and writes it with the `size` bytes at `data`.
void trace_end(trace_record& r, const void* data = nullptr, std::size_t size = 0);
