#pragma once

// Runs the tool's code in this process against a recorded trace, served by
// the libusb stand-in on its virtual clock, and collects what a user sees.

#include <string>

#include "trace/trace_reader.h"

struct replayed_run {
    int status = -1;
    std::string out;         // standard output
    std::string err;         // standard error
    std::string difference;  // empty when the tool made exactly the recorded calls
};

// Runs the tool with the trace's recorded arguments in `dir` (its working
// directory for the run), as in a fresh process.
replayed_run replay_on_virtual_clock(const trace::recording& recording, const std::string& dir);

// Forgets what the tool keeps between runs in one process (the last frame
// sequence value), so that the next run starts as in a fresh process; leaves
// the stand-in reset.
void fresh_tool_state();
