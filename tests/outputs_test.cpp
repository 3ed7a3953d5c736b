// Outputs named through standard output, a summary line that cannot be
// written wherever it goes, and outputs that are one file by way of a link
// (POSIX names and links).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "process_io.h"
#include "run_sequence.h"
#include "tool_harness.h"
#include "trace/trace_reader.h"

namespace {

std::string summary(int frames, const std::string& report) {
    return "captured " + std::to_string(frames) + " frames (type0=" + std::to_string(frames) +
           " type1=0) -> " + report + "\n";
}

// A camera with `frames` type-0 frames of distinct flat pixels after the
// synchronising one.
model::model_settings camera(int frames) {
    std::vector<model::in_item> script;
    model::add_frame(script, 1, 0, flat_pixels(1));
    for (int i = 0; i < frames; ++i) {
        model::add_frame(script, 2 + static_cast<std::uint32_t>(i), 0,
                         flat_pixels(static_cast<std::uint16_t>(0x0102 + i)));
    }
    return scripted(script);
}

// ---- Outputs named through standard output --------------------------------

enum class output_kind { frames, report, trace };

struct stdout_name_case {
    const char* name;
    output_kind output;
    const char* path;
};

void PrintTo(const stdout_name_case& c, std::ostream* os) {
    *os << c.name;
}

class StandardOutputNamed : public testing::TestWithParam<stdout_name_case> {};

// Standard output is left to the output whatever name reaches it, as with
// "--frames -": the output is whole and alone there, and the summary goes to
// standard error.
TEST_P(StandardOutputNamed, HoldsTheOutputAloneAndTheSummaryGoesToStandardError) {
    const stdout_name_case& c = GetParam();
    fake_usb::reset();
    fake_usb::add_device({.settings = camera(3)});
    const std::string dir = temp_dir();
    std::string report = dir + "/r.txt";
    std::vector<std::string> args;
    if (c.output == output_kind::frames) args = {"--frames", c.path};
    if (c.output == output_kind::trace) args = {"--trace", c.path};
    if (c.output == output_kind::report) report = c.path;
    args.insert(args.end(), {"3", report});

    testing::internal::CaptureStderr();
    const tool_run run = run_tool_raw(args);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(err, summary(3, report));
    switch (c.output) {
        case output_kind::frames: {
            std::string pixels;
            for (int i = 0; i < 3; ++i) {
                // Each pixel 0x0102 + i, little-endian.
                for (int p = 0; p < 19200; ++p) pixels += {static_cast<char>(2 + i), '\x01'};
            }
            EXPECT_TRUE(run.out == pixels) << run.out.size() << " bytes: " << run.out.substr(0, 60);
            break;
        }
        case output_kind::report: {
            EXPECT_EQ(run.out.rfind("FRAME 0 type0 mean=258 min=258 max=258 meandelta=0.0\n", 0),
                      0u)
                << run.out.substr(0, 60);
            EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 3 + 19486);
            break;
        }
        case output_kind::trace: {
            trace::recording recording;
            std::string error;
            EXPECT_TRUE(trace::parse_trace(
                std::vector<std::uint8_t>(run.out.begin(), run.out.end()), recording, error))
                << error;
            EXPECT_TRUE(recording.complete);
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, StandardOutputNamed,
    testing::Values(stdout_name_case{"FramesDevStdout", output_kind::frames, "/dev/stdout"},
                    stdout_name_case{"FramesDevFd1", output_kind::frames, "/dev/fd/1"},
                    stdout_name_case{"FramesProcSelfFd1", output_kind::frames, "/proc/self/fd/1"},
                    stdout_name_case{"Report", output_kind::report, "/dev/stdout"},
                    stdout_name_case{"Trace", output_kind::trace, "/dev/stdout"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A summary line that cannot be written ---------------------------------

// Standard error is /dev/full for the run; standard output a file.
int run_with_full_stderr(const std::vector<std::string>& args) {
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int full = open("/dev/full", O_WRONLY);
    dup2(full, STDERR_FILENO);
    close(full);
    const tool_run run = run_tool_raw(args);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::clearerr(stderr);
    return run.status;
}

// The summary lost on standard error, where it goes while standard output
// carries an output, fails the run as it does on standard output.
TEST(LostSummary, OnStandardErrorIsStatus6AsOnStandardOutput) {
    for (const char* frames : {"-", "/dev/stdout"}) {
        SCOPED_TRACE(frames);
        fake_usb::reset();
        fake_usb::add_device({.settings = camera(2)});
        EXPECT_EQ(run_with_full_stderr({"--frames", frames, "2", temp_dir() + "/r.txt"}), 6);
    }
    // Standard error not carrying the summary is no part of the status.
    fake_usb::reset();
    fake_usb::add_device({.settings = camera(2)});
    EXPECT_EQ(run_with_full_stderr({"2", temp_dir() + "/r.txt"}), 0);
}

// ---- One file by way of a link ---------------------------------------------

// A relative symbolic link is read from its own directory: sub/link.txt to
// ../r.txt is the report, whether that exists yet or not.
TEST(SameFile, RelativeLinkToTheReportIsRefused) {
    for (const bool report_exists : {false, true}) {
        SCOPED_TRACE(report_exists);
        fake_usb::reset();
        fake_usb::add_device({.settings = camera(1)});
        in_temp_dir cwd;
        std::filesystem::create_directory("sub");
        std::filesystem::create_symlink("../r.txt", "sub/link.txt");
        if (report_exists) std::ofstream("r.txt") << "an earlier report\n";

        testing::internal::CaptureStderr();
        const tool_run run = run_tool({"--trace", "sub/link.txt", "1", "r.txt"});
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(err,
                  "frame_stats: option '--trace' names the report file; 'frame_stats --help' "
                  "shows the usage\n");
        EXPECT_TRUE(fake_usb::calls().empty());
    }
}

}  // namespace
