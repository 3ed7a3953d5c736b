#pragma once

// Runs the tool in-process against the libusb stand-in. Every test starts as
// in a fresh process: before each one, the harness makes the tool forget the
// last frame sequence value it keeps for the whole process. CTest runs each
// test in a process of its own and each test program whole.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fake_usb/fake_libusb.h"
#include "model/camera_model.h"

// Standard output is captured as it reaches a file (so on Windows with CR LF
// line breaks, which are checked: a line break of another kind fails the
// test) and given here with LF line breaks.
struct tool_run {
    int status = -1;
    std::string out;  // everything printed on standard output
};

tool_run run_tool(const std::vector<std::string>& args);

// The same, with standard output's bytes as they are (a binary stream).
tool_run run_tool_raw(const std::vector<std::string>& args);

// A camera that streams the scripted transfers from the first read after the
// start-up sequence.
model::model_settings scripted(std::vector<model::in_item> script);

// A frame whose every pixel is `value`.
std::vector<std::uint16_t> flat_pixels(std::uint16_t value);

// Calls of one libusb function (and, for transfers, one endpoint).
std::vector<fake_usb::call> calls_of(const std::string& function, int endpoint = -1);

// A fresh temporary directory for the test's files.
std::string temp_dir();
// A text file (the report), with LF line breaks once the host's line breaks
// (CR LF on Windows) have been checked as for tool_run.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// A fresh temporary directory as the working directory for the scope, so
// that a default report shows up there.
struct in_temp_dir {
    std::string dir = temp_dir();
    std::filesystem::path old = std::filesystem::current_path();
    in_temp_dir() { std::filesystem::current_path(dir); }
    ~in_temp_dir() { std::filesystem::current_path(old); }
    in_temp_dir(const in_temp_dir&) = delete;
    in_temp_dir& operator=(const in_temp_dir&) = delete;
};

// Whether the tests run on Windows, where text lines end in CR LF.
#ifdef _WIN32
constexpr bool on_windows = true;
#else
constexpr bool on_windows = false;
#endif
