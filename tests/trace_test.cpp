// Recording a run's USB conversation with --trace: every call in order with
// its bytes, the run left as it was, the trace option's refusals.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>

#include "device_link_support.h"
#include "trace/trace_format.h"
#include "trace/trace_reader.h"
#include "trace_harness.h"
#include "trace_runs.h"

namespace {

std::string call_name(const fake_usb::call& c) {
    return c.function == "sleep" ? "wait" : c.function;
}

TEST(TraceRecording, HoldsEveryCallAndWaitWithItsBytesInOrder) {
    fresh_tool_state();
    fake_usb::add_device(scripted_camera());
    in_temp_dir cwd;

    const tool_run run = run_tool({"--trace", "run.trace", "4", "r.txt"});
    ASSERT_EQ(run.status, 0) << run.out;

    const trace::recording r = read_back("run.trace");
    EXPECT_EQ(r.version, 2);
    EXPECT_EQ(r.tool.rfind("frame_stats ", 0), 0u) << r.tool;
    EXPECT_EQ(r.arguments, (std::vector<std::string>{"4", "r.txt"}));
    EXPECT_TRUE(r.complete);

    // The stand-in logs no call for the bus and port numbers, which libusb
    // answers from its own records.
    std::vector<trace::entry> logged;
    for (const trace::entry& e : r.calls) {
        if (e.kind != trace_kind::bus_number && e.kind != trace_kind::port_numbers) {
            logged.push_back(e);
        }
    }
    const std::vector<fake_usb::call>& calls = fake_usb::calls();
    ASSERT_EQ(logged.size(), calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const fake_usb::call& c = calls[i];
        const trace::entry& e = logged[i];
        SCOPED_TRACE("call " + std::to_string(i) + ": " + trace::describe(e));
        ASSERT_EQ(trace::kind_name(e.kind), call_name(c));
        EXPECT_EQ(e.start_ms, c.at_ms);
        EXPECT_EQ(e.result, c.result);
        if (c.function == "bulk_transfer") {
            EXPECT_EQ(e.endpoint, c.endpoint);
            EXPECT_EQ(e.value, c.length);
            EXPECT_EQ(e.timeout, c.timeout);
            EXPECT_EQ(e.transferred, c.transferred);
            // OUT: the bytes sent; IN: as many bytes as arrived.
            EXPECT_EQ(e.is_in() ? e.data.size() : 0u,
                      e.is_in() ? static_cast<std::size_t>(c.transferred) : 0u);
            EXPECT_EQ(e.is_in() ? c.bytes : e.data, c.bytes);
        } else if (c.function == "sleep") {
            EXPECT_EQ(e.value, c.length);
        } else if (c.function == "get_device_descriptor" || c.function == "open") {
            EXPECT_EQ(e.device, c.device);
        } else if (c.function != "close" && c.function != "exit") {
            EXPECT_EQ(e.value, c.value);
        }
    }

    // Every byte received is there: the headers and the payloads, short ones too.
    std::vector<std::vector<std::uint8_t>> frame_reads;
    for (const trace::entry& e : r.calls) {
        if (e.kind == trace_kind::bulk && e.endpoint == 0x81) frame_reads.push_back(e.data);
    }
    ASSERT_GE(frame_reads.size(), 8u);
    EXPECT_EQ(frame_reads[0], model::make_header(1, 0));
    EXPECT_EQ(frame_reads[1], model::make_payload(flat_pixels(7)));
    EXPECT_EQ(frame_reads[4], model::make_header(3, 0, 28, 0xDEADBEEF));
    EXPECT_EQ(frame_reads[6], model::make_payload(flat_pixels(9), 38399));
    const std::vector<std::uint8_t> descriptor = {18,   1,    0, 0, 0, 0, 0, 0, 0x3C,
                                                  0x83, 0x00, 1, 0, 0, 0, 0, 0, 2};
    EXPECT_EQ(r.calls.at(2).data, descriptor);
}

// Tracing only watches: the device sees the same calls at the same moments,
// and the report, output and status are those of an untraced run.
TEST(TraceRecording, LeavesTheRunAndItsTrafficUnchanged) {
    struct outcome {
        tool_run run;
        std::string report;
        std::string traffic;
        std::string device;
    };
    const auto run_with = [](const std::vector<std::string>& options) {
        fresh_tool_state();
        fake_usb::add_device({.settings = sensor()});
        in_temp_dir cwd;
        std::vector<std::string> args = options;
        args.insert(args.end(), {"60", "r.txt"});
        outcome o;
        o.run = run_tool(args);
        o.report = read_file("r.txt");
        o.traffic = device_link::traffic();
        o.device = device_link::device_events();
        return o;
    };
    const outcome plain = run_with({});
    const outcome traced = run_with({"--trace=t.trace"});
    EXPECT_EQ(plain.run.status, 0);
    EXPECT_EQ(traced.run.status, plain.run.status);
    EXPECT_EQ(traced.run.out, plain.run.out);
    EXPECT_EQ(traced.report, plain.report);
    EXPECT_EQ(traced.traffic, plain.traffic);
    EXPECT_EQ(traced.device, plain.device);
}

struct unwritable_case {
    const char* name;
    const char* path;
    bool device;
    int status;
    const char* out;
    const char* reason;
};

void PrintTo(const unwritable_case& c, std::ostream* os) {
    *os << c.name;
}

class UnwritableTrace : public testing::TestWithParam<unwritable_case> {};

// The run ends as without the trace, with its status; standard error has one
// line: that the trace is incomplete or, when the run failed too, its reason
// and then that the trace is incomplete. A path that cannot be created is
// found before the device is opened, whether or not one is there.
TEST_P(UnwritableTrace, LeavesTheRunAndStatusAloneAndSaysSoOnce) {
    const unwritable_case& c = GetParam();
    if (on_windows && std::string(c.path) == "/dev/full") {
        GTEST_SKIP() << "Windows has no device that is always full (/dev/full)";
    }
    if (on_windows && std::string(c.path).find('\n') != std::string::npos) {
        GTEST_SKIP() << "Windows file names cannot hold a line break";
    }
    fresh_tool_state();
    if (c.device) fake_usb::add_device(scripted_camera());
    in_temp_dir cwd;

    testing::internal::CaptureStderr();
    const tool_run run = run_tool({"--trace", c.path, "3", "r.txt"});
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(err, std::string("frame_stats: ") + c.reason + "\n");
    if (c.device) {
        EXPECT_EQ(read_file("r.txt").rfind("FRAME 1 type0 mean=10 ", 0), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnwritableTrace,
    testing::Values(
        unwritable_case{"DiskFull", "/dev/full", true, 0,
                        "captured 3 frames (type0=2 type1=1) -> r.txt\n",
                        "trace incomplete: cannot write '/dev/full': No space left on device"},
        unwritable_case{"MissingDirectory", "missing/t\n.trace", true, 0,
                        "captured 3 frames (type0=2 type1=1) -> r.txt\n",
                        "trace incomplete: cannot create 'missing/t\\n.trace': No such file or "
                        "directory"},
        unwritable_case{"MissingDirectoryNoDevice", "missing/t.trace", false, 1, "no device\n",
                        "find a camera: no USB device with vendor ID 0x833c is attached; trace "
                        "incomplete: cannot create 'missing/t.trace': No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TraceOption, MalformedIsAUsageErrorThatTouchesNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"--trace"},
        {"--trace="},
        {"--trace", "a.trace", "--trace", "b.trace"},
        {"5", "--trace", "a.trace"},
        {"--trace", "r.txt", "5", "r.txt"},
        {"--trace", "frame_stats.txt"},
        {"--trace", "a.trace", "--list"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.front() + " ... (" + std::to_string(args.size()) + " arguments)");
        fresh_tool_state();
        fake_usb::add_device(scripted_camera());
        in_temp_dir cwd;
        testing::internal::CaptureStderr();
        const tool_run run = run_tool(args);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(run.status, 64);
        EXPECT_NE(err.find("--trace"), std::string::npos) << err;
        EXPECT_TRUE(fake_usb::calls().empty());
        EXPECT_TRUE(std::filesystem::is_empty(cwd.dir));
    }
}

// Names and contents of the files in `dir` and below.
std::map<std::string, std::string> files_in(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        const std::string name = entry.path().lexically_relative(dir).generic_string();
        files[name] = entry.is_symlink() ? "-> " + std::filesystem::read_symlink(entry).string()
                      : entry.is_regular_file() ? read_file(entry.path().string())
                                                : "";
    }
    return files;
}

// Two outputs through one file, however it is named: the files themselves
// are compared, also before they exist. Refused as a usage error before
// anything is touched.
TEST(TraceOption, OneFileUnderTwoNamesIsAUsageErrorThatTouchesNothing) {
    const std::string trace_as_report = "option '--trace' names the report file";
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::string problem;
        bool posix_only;  // symbolic links and /dev/stdout: not under Wine
    } cases[] = {
        {"dot slash", {"--trace", "./r.txt", "5", "r.txt"}, trace_as_report, false},
        {"through a directory", {"--trace", "sub/../r.txt", "5", "r.txt"}, trace_as_report, false},
        {"hard link", {"--trace", "hard.txt", "5", "r.txt"}, trace_as_report, false},
        {"symbolic link", {"--trace", "soft.txt", "5", "r.txt"}, trace_as_report, true},
        {"new, dot slash", {"--trace", "./new.txt", "5", "new.txt"}, trace_as_report, false},
        {"new, through a linked directory",
         {"--trace", "sub-link/new.txt", "5", "sub/new.txt"},
         trace_as_report,
         true},
        {"new, through a dangling link",
         {"--trace", "dangling.txt", "5", "new.txt"},
         trace_as_report,
         true},
        {"frames as the report",
         {"--frames", "hard.txt", "5", "r.txt"},
         "option '--frames' names the report file",
         false},
        {"frames as the trace",
         {"--trace", "t.raw", "--frames", "./t.raw", "5", "r.txt"},
         "option '--frames' names the trace file",
         false},
        {"frames to standard output as the report",
         {"--frames", "-", "5", "/dev/stdout"},
         "option '--frames' names the report file",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.posix_only && on_windows) continue;
        fresh_tool_state();
        fake_usb::add_device(scripted_camera());
        in_temp_dir cwd;
        std::filesystem::create_directory("sub");
        std::ofstream("r.txt") << "an earlier report\n";
        std::filesystem::create_hard_link("r.txt", "hard.txt");
        if (!on_windows) {
            std::filesystem::create_symlink("r.txt", "soft.txt");
            std::filesystem::create_symlink("new.txt", "dangling.txt");
            std::filesystem::create_directory_symlink("sub", "sub-link");
        }
        const auto before = files_in(cwd.dir);

        testing::internal::CaptureStderr();
        const tool_run run = run_tool(c.args);
        const std::string err = testing::internal::GetCapturedStderr();

        EXPECT_EQ(run.status, 64);
        EXPECT_EQ(err.rfind("frame_stats: " + c.problem + ";", 0), 0u) << err;
        EXPECT_TRUE(fake_usb::calls().empty());
        EXPECT_EQ(files_in(cwd.dir), before);
    }
}

// Nothing written to the null device is kept, so it may take both.
TEST(TraceOption, TheNullDeviceMayTakeBoth) {
    if (on_windows) GTEST_SKIP() << "the null device is /dev/null here";
    fresh_tool_state();
    fake_usb::add_device(scripted_camera());
    const tool_run run = run_tool({"--trace", "/dev/null", "3", "/dev/null"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "captured 3 frames (type0=2 type1=1) -> /dev/null\n");
}

// Names outside the ANSI code page of Windows: the report and the trace are
// written under exactly the names given, and the summary shows the name.
TEST(TraceRecording, KeepsNamesOutsideTheAnsiCodePage) {
    fresh_tool_state();
    fake_usb::add_device(scripted_camera());
    in_temp_dir cwd;
    const tool_run run = run_tool({"--trace", "Ωmega-é.trace", "3", "Ωmega-é.txt"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "captured 3 frames (type0=2 type1=1) -> Ωmega-é.txt\n");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(u8"Ωmega-é.txt")));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(u8"Ωmega-é.trace")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("."),
                            std::filesystem::directory_iterator()),
              2);
}

}  // namespace
