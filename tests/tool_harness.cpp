/*
 * Runs the tool's entry point inside the test process, with helpers the tests share. A listener
 * added to googletest during static initialisation makes the tool forget its remembered frame
 * sequence before each test starts. run_tool builds a null-terminated argv with the program name
 * first, then captures what the run prints on standard output. temp_dir makes directories with
 * mkdtemp and records them in a static list whose destructor removes them when the process ends.
 */
#include "tool_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "fresh_tool_memory.h"
#include "run_sequence.h"

namespace {
// Before each test: the tool's process-wide memory as at process start.
class fresh_tool : public testing::EmptyTestEventListener {
    // Called before each test body, so no test sees the sequence value that an earlier test left
    // behind.
    void OnTestStart(const testing::TestInfo& /*test*/) override { forget_last_frame_sequence(); }
};

// The lambda runs during static initialisation, before the tests run; the listener list takes the
// new listener. The bool exists only to force that call.
const bool g_fresh_tool_registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new fresh_tool);
    return true;
}();
}  // namespace

tool_run run_tool(const std::vector<std::string>& args) {
    // The program name is argv[0], so {"3", "r.txt"} gives argc 3.
    std::vector<std::string> storage{"frame_stats"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers point into storage's strings, so storage must outlive argv and must not be
    // resized.
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    tool_run run;
    // The flush below runs before capture ends, so buffered output reaches the captured text.
    testing::internal::CaptureStdout();
    run.status = run_frame_stats(static_cast<int>(storage.size()), argv.data());
    std::fflush(stdout);
    run.out = testing::internal::GetCapturedStdout();
    return run;
}

emulator::model_settings scripted(std::vector<emulator::in_item> script) {
    emulator::model_settings s;
    s.scripted = true;
    s.script = std::move(script);
    return s;
}

std::vector<std::uint16_t> flat_pixels(std::uint16_t value) {
    return std::vector<std::uint16_t>(emulator::frame_pixels, value);
}

// An endpoint of -1 matches calls on every endpoint.
std::vector<fake_usb::call> calls_of(const std::string& function, int endpoint) {
    std::vector<fake_usb::call> out;
    for (const auto& c : fake_usb::calls()) {
        if (c.function == function && (endpoint < 0 || c.endpoint == endpoint)) out.push_back(c);
    }
    return out;
}

namespace {
// Temporary directories of this test process, removed when it ends.
struct temp_dirs {
    std::vector<std::string> paths;
    ~temp_dirs() {
        // The error_code overload keeps a failed removal from throwing during process exit.
        std::error_code ignored;
        for (const auto& p : paths) std::filesystem::remove_all(p, ignored);
    }
};
temp_dirs g_temp_dirs;
}  // namespace

std::string temp_dir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "frame_stats_test_XXXXXX").string();
    // mkdtemp replaces the XXXXXX in pattern's own buffer and returns it, or null on failure.
    const char* made = mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    g_temp_dirs.paths.emplace_back(made);
    return made;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool file_exists(const std::string& path) {
    return std::filesystem::exists(path);
}
