/*
 * Sets up cameras and records tool runs for the trace tests. record_run clears the tool's memory,
 * adds one device and, if asked, arms a SIGINT during a numbered transfer. It then runs the tool
 * with --trace in a fresh working directory and copies the trace, and any report, back to the
 * caller's directory before reading the trace.
 */
#include "trace_runs.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "device_link_support.h"
#include "fake_usb/fake_libusb.h"
#include "trace_harness.h"

model::device_setup scripted_camera() {
    device_link::script s;
    // Sequence values rise by one, from 1 to 7, across the whole script.
    s.frame(1, 0, 7).frame(2, 1, 8).header(3, 0, model::header_length, model::in_end::ok,
                                           0xDEADBEEF);
    s.header(4, 0).payload(38399, model::in_end::ok, 9);
    s.frame(5, 0, 10).frame(6, 0, 11).frame(7, 0, 12);
    return {.settings = s.settings()};
}

model::model_settings scenario_camera(const std::string& name) {
    model::scenario s;
    // A failed scenario counts as a test failure, but the function still reaches devices.at(0),
    // which throws out_of_range when there is no device.
    EXPECT_TRUE(model::make_scenario(name, model::default_frame_period_ms, s)) << name;
    return s.devices.at(0).settings;
}

model::model_settings sensor() {
    return scenario_camera("default");
}

trace::recording read_back(const std::string& path) {
    trace::recording r;
    std::string error;
    EXPECT_TRUE(trace::read_trace(path, r, error)) << error;
    return r;
}

trace::recording record_run(const model::model_settings& settings,
                            const std::vector<std::string>& args, tool_run& run, int stop_during) {
    fresh_tool_state();
    fake_usb::add_device({.settings = settings});
    if (stop_during > 0) fake_usb::raise_during_transfer(stop_during, SIGINT);
    in_temp_dir cwd;
    std::vector<std::string> traced = {"--trace", "t.trace"};
    traced.insert(traced.end(), args.begin(), args.end());
    run = run_tool(traced);
    // The copies are made while in_temp_dir still holds the fresh directory. cwd.old is the
    // caller's directory, which the destructor restores.
    std::filesystem::copy_file("t.trace", cwd.old / "recorded.trace",
                               std::filesystem::copy_options::overwrite_existing);
    trace::recording r = read_back("t.trace");
    if (file_exists("r.txt")) {
        std::filesystem::copy_file("r.txt", cwd.old / "recorded_report.txt",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    return r;
}
