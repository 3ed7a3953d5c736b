#pragma once

// What the system tests look for in an emulated run: the summary line,
// events in the device log and their order, and the marks of a clean stop.

#include <cstddef>
#include <cstdint>
#include <string>

#include "emulated_run.h"

// The system tests' fixture: a working directory of its own for each run.
using SystemTest = emulated_run_test;

// What the upper bound of a wait allows beyond it: on a loaded machine
// sleeps overshoot.
constexpr long slack_ms = 600;

// Device-log events: a whole payload read, and the nudge to type-0 frames.
inline const std::string payload_ok = "in 81 40000 38428 ok";
inline const std::string nudge = "command 03 72b6b66b01000000 ok";

// The numbers and the report name of the summary line; -1 when there is none.
struct summary {
    int frames = -1;
    int type0 = -1;
    int type1 = -1;
    std::string path;
};

summary parse_summary(const std::string& out);

// Index of the first event of `device` with `text`, from `from` on; the
// log's size when there is none.
std::size_t index_of(const emulated_run& run, const std::string& device, const std::string& text,
                     std::size_t from = 0);

// Events with `text`, of any device, in [from, to).
int count_between(const emulated_run& run, std::size_t from, std::size_t to,
                  const std::string& text);

// Index of the last frame-endpoint transfer before `before`.
std::size_t last_frame_read(const emulated_run& run, std::size_t before);

// Whether a command or a halt clearing reached a device in [from, to).
bool sends_anything(const emulated_run& run, std::size_t from, std::size_t to = SIZE_MAX);

// A capture of far more frames than arrive, stopped by one signal: every
// frame the device delivered was counted and is in the whole report, the
// summary line was printed, and the device was stopped after the last frame
// read, halts first.
void expect_clean_stop(const emulated_run& r, const std::string& report);
