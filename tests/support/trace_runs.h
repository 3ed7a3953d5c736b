#pragma once

// Cameras and recorded runs for the trace tests: a run recorded with
// --trace on the libusb stand-in, and the trace read back.

#include <string>
#include <vector>

#include "model/scenarios.h"
#include "tool_harness.h"
#include "trace/trace_reader.h"

// A camera that gives synchronisation one frame, then streams a frame of
// type 1, a header with a bad magic, a payload too short, and type-0 frames.
model::device_setup scripted_camera();

// The camera of a one-camera scenario, as the emulator runs it.
model::model_settings scenario_camera(const std::string& name);

// The camera model's sensor as the emulated scenarios run it.
model::model_settings sensor();

// The trace at `path`; a failure of the test when it cannot be read.
trace::recording read_back(const std::string& path);

// Records a run with `args` (a relative report path) in a fresh directory,
// against the camera `settings`; its trace and report are copied into the
// working directory as recorded.trace and recorded_report.txt. With
// `stop_during` > 0, the run gets SIGINT during that transfer.
trace::recording record_run(const model::model_settings& settings,
                            const std::vector<std::string>& args, tool_run& run,
                            int stop_during = 0);
