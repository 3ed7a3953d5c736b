#include "tool_harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "fresh_tool_memory.h"
#include "process_io.h"
#include "run_sequence.h"

namespace {
// Before each test: the tool's process-wide memory as at process start.
class fresh_tool : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& /*test*/) override {
        fake_usb::forget_last_frame_sequence();
    }
};

const bool g_fresh_tool_registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new fresh_tool);
    return true;
}();

// Text the tool wrote, with LF line breaks; a line break that is not the
// host's fails the test.
std::string checked_text(const std::string& bytes, const std::string& what) {
    std::string problem;
    std::string text = process_io::lf_text(bytes, problem);
    if (!problem.empty()) ADD_FAILURE() << what << ": " << problem;
    return text;
}

// A standard stream sent to a file for the object's lifetime.
struct redirected {
    std::FILE* stream;
    int saved;
    redirected(std::FILE* s, const std::string& path)
        : stream(s), saved(process_io::redirect_stream(s, path)) {}
    ~redirected() { process_io::restore_stream(stream, saved); }
    redirected(const redirected&) = delete;
    redirected& operator=(const redirected&) = delete;
};
}  // namespace

tool_run run_tool_raw(const std::vector<std::string>& args) {
    std::vector<std::string> storage{"frame_stats"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    const std::string out_path = temp_dir() + "/stdout";
    tool_run run;
    {
        // Restored however the run ends, so that a failure shows in the
        // test's own output.
        const redirected out(stdout, out_path);
        run.status = run_frame_stats(static_cast<int>(storage.size()), argv.data());
    }
    run.out = process_io::read_bytes(out_path);
    return run;
}

tool_run run_tool(const std::vector<std::string>& args) {
    tool_run run = run_tool_raw(args);
    run.out = checked_text(run.out, "standard output");
    return run;
}

model::model_settings scripted(std::vector<model::in_item> script) {
    model::model_settings s;
    s.scripted = true;
    s.script = std::move(script);
    return s;
}

std::vector<std::uint16_t> flat_pixels(std::uint16_t value) {
    return std::vector<std::uint16_t>(model::frame_pixels, value);
}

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
        std::error_code ignored;
        for (const auto& p : paths) std::filesystem::remove_all(p, ignored);
    }
};
temp_dirs g_temp_dirs;
}  // namespace

std::string temp_dir() {
    g_temp_dirs.paths.push_back(process_io::make_temp_dir("frame_stats_test_"));
    return g_temp_dirs.paths.back();
}

std::string read_file(const std::string& path) {
    return checked_text(process_io::read_bytes(path), path);
}

bool file_exists(const std::string& path) {
    return std::filesystem::exists(path);
}
