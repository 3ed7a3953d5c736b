// Recording a run's USB conversation with --trace, reading a trace back, and
// playing it to the tool on the virtual clock.

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <sstream>

#include "device_link_support.h"
#include "process_io.h"
#include "replay/trace_replay.h"
#include "trace/trace_format.h"
#include "trace/trace_reader.h"
#include "trace_harness.h"

namespace {

// Runs in a fresh working directory, so that relative paths land there.
struct in_temp_dir {
    std::string dir = temp_dir();
    std::filesystem::path old = std::filesystem::current_path();
    in_temp_dir() { std::filesystem::current_path(dir); }
    ~in_temp_dir() { std::filesystem::current_path(old); }
    in_temp_dir(const in_temp_dir&) = delete;
    in_temp_dir& operator=(const in_temp_dir&) = delete;
};

// A camera that gives synchronisation one frame, then streams a frame of
// type 1, a header with a bad magic, a payload too short, and type-0 frames.
model::device_setup scripted_camera() {
    device_link::script s;
    s.frame(1, 0, 7).frame(2, 1, 8).header(3, 0, model::header_length, model::in_end::ok,
                                           0xDEADBEEF);
    s.header(4, 0).payload(38399, model::in_end::ok, 9);
    s.frame(5, 0, 10).frame(6, 0, 11).frame(7, 0, 12);
    return {.settings = s.settings()};
}

// The camera of a one-camera scenario, as the emulator runs it.
model::model_settings scenario_camera(const std::string& name) {
    model::scenario s;
    EXPECT_TRUE(model::make_scenario(name, model::default_frame_period_ms, s)) << name;
    return s.devices.at(0).settings;
}

// The camera model's sensor as the emulated scenarios run it.
model::model_settings sensor() {
    return scenario_camera("default");
}

trace::recording read_back(const std::string& path) {
    trace::recording r;
    std::string error;
    EXPECT_TRUE(trace::read_trace(path, r, error)) << error;
    return r;
}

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

// Records the run in `dir` with `args` (a relative report path), against
// the camera `settings`.
// With `stop_during` > 0, the run gets SIGINT during that transfer.
trace::recording record_run(const model::model_settings& settings,
                            const std::vector<std::string>& args, tool_run& run,
                            int stop_during = 0) {
    fresh_tool_state();
    fake_usb::add_device({.settings = settings});
    if (stop_during > 0) fake_usb::raise_during_transfer(stop_during, SIGINT);
    in_temp_dir cwd;
    std::vector<std::string> traced = {"--trace", "t.trace"};
    traced.insert(traced.end(), args.begin(), args.end());
    run = run_tool(traced);
    std::filesystem::copy_file("t.trace", cwd.old / "recorded.trace",
                               std::filesystem::copy_options::overwrite_existing);
    trace::recording r = read_back("t.trace");
    if (file_exists("r.txt")) {
        std::filesystem::copy_file("r.txt", cwd.old / "recorded_report.txt",
                                   std::filesystem::copy_options::overwrite_existing);
    }
    return r;
}

struct camera_case {
    const char* name;
    model::model_settings settings;
    int count;
    int status;
    int stop_during = 0;  // the transfer during which SIGINT arrives, or 0
};

void PrintTo(const camera_case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<camera_case> camera_cases() {
    model::model_settings silent = scripted_camera().settings;
    silent.replies_silent = true;
    model::model_settings rejected = scripted_camera().settings;
    rejected.commands_rejected = true;
    rejected.stream_without_startup = true;
    model::model_settings unclaimed = scripted_camera().settings;
    unclaimed.claim_fails = true;
    return {
        {"Sensor", sensor(), 60, 0},
        {"Scripted", scripted_camera().settings, 4, 0},
        {"Stall", scenario_camera("stall"), 60, 4},
        {"Unplug", scenario_camera("unplug"), 60, 4},
        {"NoType0", scenario_camera("no_type0"), 5, 3},
        {"SilentReplies", silent, 2, 0},
        {"RejectedCommands", rejected, 2, 0},
        {"ClaimRefused", unclaimed, 2, 1},
        // Six commands and their replies, synchronisation, then the capture.
        {"StoppedInCapture", sensor(), 60, 130, 12 + 2 + 20},
        {"StoppedInSilence", silent, 2, 130, 3},
    };
}

class VirtualReplay : public testing::TestWithParam<camera_case> {};

TEST_P(VirtualReplay, GivesTheRecordedReportOutputAndStatus) {
    const camera_case& c = GetParam();
    if (c.stop_during > 0 && !fake_usb::can_send_stop(SIGINT)) {
        GTEST_SKIP() << "this host cannot send SIGINT to the test process";
    }
    in_temp_dir cwd;
    tool_run recorded;
    const trace::recording r =
        record_run(c.settings, {std::to_string(c.count), "r.txt"}, recorded, c.stop_during);
    ASSERT_EQ(recorded.status, c.status) << recorded.out;
    // The stop is recorded once, where the run saw it.
    const auto stops = std::count_if(r.calls.begin(), r.calls.end(),
                                     [](const auto& e) { return e.kind == trace_kind::stop; });
    EXPECT_EQ(stops, c.stop_during > 0 ? 1 : 0);

    const std::string dir = temp_dir();
    const replayed_run replayed = replay_on_virtual_clock(r, dir);
    EXPECT_EQ(replayed.difference, "");
    EXPECT_EQ(replayed.status, recorded.status);
    EXPECT_EQ(replayed.out, recorded.out);
    EXPECT_EQ(file_exists(dir + "/r.txt"), file_exists("recorded_report.txt"));
    if (file_exists("recorded_report.txt")) {
        EXPECT_EQ(read_file(dir + "/r.txt"), read_file("recorded_report.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cameras, VirtualReplay, testing::ValuesIn(camera_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Several devices, and what the host learnt of each of them: a camera chosen
// by serial number or by port path, a choice that finds none, and choices
// among devices whose first requests failed. Bus and port numbers, serial numbers
// (and their string index), configurations and the failures are answered as
// recorded.
TEST(VirtualReplay, GivesTheRecordedChoiceAmongSeveralCameras) {
    model::device_setup first = scripted_camera();
    first.serial = "FS1-0001";
    first.bus = 3;
    first.ports = {4, 1};
    model::device_setup second = first;
    second.serial = "FS1-0042";
    second.ports = {4, 2};
    model::device_setup unreadable = first;
    unreadable.descriptor_fails = true;
    unreadable.ports = {5};
    model::device_setup odd = first;
    odd.serial = "FS1-0077";
    odd.serial_index = 5;
    odd.settings.configuration = 2;
    odd.ports = {6};
    model::device_setup no_serial = first;
    no_serial.serial_error = LIBUSB_ERROR_IO;
    no_serial.ports = {7};
    model::device_setup refusing = first;
    refusing.opens = false;
    refusing.open_error = LIBUSB_ERROR_BUSY;
    refusing.ports = {8};
    const std::vector<model::device_setup> two = {first, second};
    const std::vector<model::device_setup> faulty = {unreadable, odd, no_serial, refusing, second};
    const struct {
        const char* name;
        const std::vector<model::device_setup>& devices;
        std::vector<std::string> options;
    } cases[] = {
        {"by serial", two, {"-d", "FS1-0042"}},
        {"by port path", two, {"-d", "3-4.2"}},
        {"none found", two, {"-d", "FS1-9999"}},
        {"first that can be claimed", faulty, {}},
        {"serial at another index", faulty, {"-d", "FS1-0077"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh_tool_state();
        for (const model::device_setup& d : c.devices) fake_usb::add_device(d);
        in_temp_dir cwd;
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--trace", "t.trace", "3", "r.txt"});
        testing::internal::CaptureStderr();
        const tool_run recorded = run_tool(args);
        const std::string recorded_err = testing::internal::GetCapturedStderr();
        const trace::recording r = read_back("t.trace");

        const std::string dir = temp_dir();
        const replayed_run replayed = replay_on_virtual_clock(r, dir);
        EXPECT_EQ(replayed.difference, "");
        EXPECT_EQ(replayed.status, recorded.status);
        EXPECT_EQ(replayed.out, recorded.out);
        EXPECT_EQ(replayed.err, recorded_err);
        EXPECT_EQ(file_exists(dir + "/r.txt"), file_exists("r.txt"));
    }
}

// What libusb already knows of a device (descriptor, bus and port numbers)
// is looked up, not played in order: a tool that asks for it more or less
// often, or at other moments, replays all the same; only what the trace
// does not hold at all stops it.
TEST(VirtualReplay, LooksUpWhatLibusbKnowsOfADevice) {
    in_temp_dir cwd;
    tool_run recorded;
    const trace::recording original =
        record_run(scripted_camera().settings, {"3", "r.txt"}, recorded);
    ASSERT_EQ(recorded.status, 0);
    const auto known = [](const trace::entry& e) {
        return std::string("DUNPQ").find(e.kind) != std::string::npos;
    };
    trace::recording moved = original;
    std::stable_partition(moved.calls.begin(), moved.calls.end(), known);
    trace::recording twice = original;
    for (const trace::entry& e : original.calls) {
        if (known(e)) twice.calls.insert(twice.calls.begin(), e);
    }
    trace::recording without_bus = original;
    std::erase_if(without_bus.calls,
                  [](const trace::entry& e) { return e.kind == trace_kind::bus_number; });

    for (const trace::recording* r : {&moved, &twice}) {
        const replayed_run replayed = replay_on_virtual_clock(*r, temp_dir());
        EXPECT_EQ(replayed.difference, "");
        EXPECT_EQ(replayed.out, recorded.out);
    }
    EXPECT_EQ(replay_on_virtual_clock(without_bus, temp_dir()).difference,
              "the program asked for get_bus_number of device 0, which the trace does not hold");
}

// A tool that behaves differently from the recorded one is stopped at its
// first different call, which is named beside what the trace expected.
TEST(VirtualReplay, AChangedToolFailsAtItsFirstDifference) {
    in_temp_dir cwd;
    tool_run recorded;
    const trace::recording original =
        record_run(scripted_camera().settings, {"3", "r.txt"}, recorded);
    ASSERT_EQ(recorded.status, 0);

    trace::recording more = original;
    more.arguments[0] = "4";
    trace::recording fewer = original;
    fewer.arguments[0] = "2";
    trace::recording other_command = original;
    for (trace::entry& e : other_command.calls) {
        if (e.kind == trace_kind::bulk && e.endpoint == 0x03 && e.data[0] == 0x6F) e.data[0] = 0x70;
    }
    const struct {
        const char* name;
        const trace::recording& recording;
        std::string difference;
    } cases[] = {
        {"one more frame", more,
         "the program asked for bulk_transfer 0x81 length 64 timeout 200; the trace holds wait "
         "300 ms"},
        {"one frame fewer", fewer,
         "the program asked for wait 300 ms; the trace holds bulk_transfer 0x81 length 64 "
         "timeout 200 -> LIBUSB_SUCCESS, 28 bytes"},
        {"another command", other_command,
         "the program asked for bulk_transfer 0x03 length 4 timeout 2000 [6f b6 b6 6b]; the "
         "trace holds bulk_transfer 0x03 length 4 timeout 2000 [70 b6 b6 6b] -> LIBUSB_SUCCESS, 4 "
         "bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const replayed_run replayed = replay_on_virtual_clock(c.recording, temp_dir());
        EXPECT_EQ(replayed.difference.rfind("call ", 0), 0u) << replayed.difference;
        EXPECT_NE(replayed.difference.find(c.difference), std::string::npos) << replayed.difference;
    }
}

// Calls for the allowance tests: a read of the frame endpoint that fails
// empty (a silent device), a wait, and a command.
trace::entry silent_read() {
    trace::entry e;
    e.kind = trace_kind::bulk;
    e.endpoint = 0x81;
    e.value = 64;
    e.timeout = 200;
    e.result = -7;
    e.duration_ms = 200;
    return e;
}
trace::entry wait(int ms) {
    trace::entry e;
    e.kind = trace_kind::wait;
    e.value = ms;
    return e;
}
trace::entry clear_halt() {
    trace::entry e;
    e.kind = trace_kind::clear_halt;
    e.endpoint = 0x03;
    return e;
}
replay::request asked(const trace::entry& e) {
    replay::request q;
    q.kind = e.kind;
    q.endpoint = e.endpoint;
    q.value = e.value;
    q.timeout_known = true;
    q.timeout = e.timeout;
    return q;
}

// How often a silent device is asked depends on the host's clock, so a run of
// alike failed reads with their waits may be shorter or longer on replay;
// anything else must follow the trace.
TEST(ReplayAllowance, LetsASilentDeviceBeAskedMoreOrFewerTimes) {
    const trace::entry r = silent_read();
    const trace::entry w = wait(10);
    const trace::entry stop = wait(300);
    const trace::entry h = clear_halt();
    trace::recording rec;
    rec.calls = {r, w, r, w, r, stop, h};
    const struct {
        const char* name;
        std::vector<trace::entry> program;
        bool follows;
    } cases[] = {
        {"as recorded", {r, w, r, w, r, stop, h}, true},
        {"one read fewer", {r, w, r, stop, h}, true},
        {"a single read", {r, stop, h}, true},
        {"two reads more", {r, w, r, w, r, w, r, w, r, stop, h}, true},
        {"another wait in the loop", {r, wait(20), r, stop, h}, false},
        {"no stop wait", {r, w, r, w, r, h}, false},
        {"a read after the stop", {r, w, r, stop, r}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        replay::trace_replay replay(rec, "BWH");
        for (const trace::entry& call : c.program) replay.serve(asked(call));
        replay.program_ended();
        EXPECT_EQ(!replay.diverged(), c.follows) << replay.divergence();
    }

    // A program that stops before the end is told what it left out.
    replay::trace_replay early(rec, "BWH");
    for (const trace::entry& call : {r, w, r, stop}) early.serve(asked(call));
    early.program_ended();
    EXPECT_EQ(early.divergence(),
              "the program ended after 4 calls; the trace holds 1 more, the first: clear_halt 0x03 "
              "-> LIBUSB_SUCCESS (recorded at 0.000 s)");
}

std::vector<std::uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}

TEST(TraceReader, RejectsWhatItCannotReadAndKeepsACutTraceUpToItsLastRecord) {
    trace::recording r;
    std::string error;
    EXPECT_FALSE(trace::parse_trace(bytes_of("frame_stats trace 3\n"), r, error));
    EXPECT_EQ(error, "trace format version 3 is not supported (this reader knows 1 and 2)");
    EXPECT_FALSE(trace::parse_trace(bytes_of("frame_stats trace 1\r\n"), r, error));
    EXPECT_EQ(error,
              "its first line ends in CR LF: the trace was copied as text, which changes its "
              "bytes; copy it as a binary file");
    EXPECT_FALSE(trace::parse_trace(bytes_of("FRAME 0 type0 mean=7\n"), r, error));
    EXPECT_EQ(error, "not a frame_stats trace (its first line is not \"frame_stats trace N\")");
    std::vector<std::uint8_t> unknown = bytes_of("frame_stats trace 1\n");
    unknown.resize(unknown.size() + trace_record_head_size);
    unknown[20] = 'Z';
    EXPECT_FALSE(trace::parse_trace(unknown, r, error));
    EXPECT_EQ(error, "byte 20: unknown record kind 0x5a");
#ifndef _WIN32
    // An endless file is refused by its first line, not read whole first.
    EXPECT_FALSE(trace::read_trace("/dev/zero", r, error));
    EXPECT_EQ(error,
              "/dev/zero: not a frame_stats trace (its first line is not \"frame_stats "
              "trace N\")");
#endif

    in_temp_dir cwd;
    tool_run recorded;
    const trace::recording whole = record_run(scripted_camera().settings, {"3", "r.txt"}, recorded);
    std::vector<std::uint8_t> bytes = bytes_of(process_io::read_bytes("recorded.trace"));
    // Cut inside the last payload: the records before it are all there.
    std::size_t last_payload = 0;
    for (std::size_t i = 0; i < whole.calls.size(); ++i) {
        if (whole.calls[i].data.size() > 1000) last_payload = i;
    }
    bytes.resize(whole.calls[last_payload].offset + 100);
    ASSERT_TRUE(trace::parse_trace(bytes, r, error)) << error;
    EXPECT_FALSE(r.complete);
    EXPECT_EQ(r.cut_at, whole.calls[last_payload].offset);
    EXPECT_EQ(r.arguments, whole.arguments);
    ASSERT_EQ(r.calls.size(), last_payload);
    EXPECT_EQ(r.calls.back().offset, whole.calls[last_payload - 1].offset);

    // A replay refuses it: what the run did after it is unknown.
    std::ofstream("cut.trace", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    EXPECT_FALSE(trace::read_replayable_trace("cut.trace", r, error));
    EXPECT_EQ(error, "cut.trace: byte " + std::to_string(r.cut_at) +
                         ": the trace ends without its end record (the recorded run was cut "
                         "short)");
}

// A record's head, for changing one field of a recorded trace.
struct head_field {
    int at;
    int bytes;
};
constexpr head_field device_field{2, 2};
constexpr head_field result_field{16, 4};
constexpr head_field transferred_field{20, 4};
constexpr head_field size_field{28, 4};

void put_field(std::vector<std::uint8_t>& bytes, std::size_t record, head_field f,
               std::uint32_t value) {
    for (int i = 0; i < f.bytes; ++i) {
        bytes[record + static_cast<std::size_t>(f.at + i)] =
            static_cast<std::uint8_t>(value >> (8 * i));
    }
}

TEST(TraceReader, RefusesEveryImpossibleOrChangedRecordNamingItsOffset) {
    in_temp_dir cwd;
    tool_run recorded;
    const trace::recording whole = record_run(scripted_camera().settings, {"3", "r.txt"}, recorded);
    const std::vector<std::uint8_t> original = bytes_of(process_io::read_bytes("recorded.trace"));
    const auto first = [&](auto is) {
        return std::find_if(whole.calls.begin(), whole.calls.end(), is)->offset;
    };
    const std::size_t payload = first(
        [](const trace::entry& e) { return e.kind == trace_kind::bulk && e.data.size() > 1000; });
    const std::size_t claim =
        first([](const trace::entry& e) { return e.kind == trace_kind::claim; });
    const std::size_t open =
        first([](const trace::entry& e) { return e.kind == trace_kind::open; });

    struct damage {
        const char* name;
        std::size_t record;
        head_field field;
        std::uint32_t value;
        std::string error;
    };
    const damage cases[] = {
        {"size 0xFFFFFFFF", payload, size_field, 0xFFFFFFFF,
         "bulk_transfer record: size 4294967295 is larger than any record"},
        {"longer than asked", payload, transferred_field, 1U << 16,
         "bulk_transfer record: 65536 bytes transferred, 40000 asked"},
        {"unknown status", claim, result_field, static_cast<std::uint32_t>(-57),
         "claim_interface record: unknown status -57"},
        {"device out of range", open, device_field, 7,
         "open record: device index 7 is out of range (the device list holds 1)"},
    };
    trace::recording r;
    std::string error;
    for (const damage& d : cases) {
        SCOPED_TRACE(d.name);
        std::vector<std::uint8_t> bytes = original;
        put_field(bytes, d.record, d.field, d.value);
        EXPECT_FALSE(trace::parse_trace(bytes, r, error));
        EXPECT_EQ(error, "byte " + std::to_string(d.record) + ": " + d.error);
    }

    // One flipped bit in a payload: the record's checksum no longer holds.
    std::vector<std::uint8_t> flipped = original;
    std::size_t size = 0;
    for (const auto& e : whole.calls) {
        if (e.offset == payload) size = e.data.size();
    }
    flipped[payload + trace_record_head_size + 100] ^= 0x04;
    EXPECT_FALSE(trace::parse_trace(flipped, r, error));
    EXPECT_EQ(error, "byte " + std::to_string(payload + trace_record_head_size + size) +
                         ": checksum mismatch (this record or one before it is damaged)");
    std::vector<std::uint8_t> longer = original;
    longer.push_back('x');
    EXPECT_FALSE(trace::parse_trace(longer, r, error));
    EXPECT_EQ(error, "byte " + std::to_string(original.size()) + ": data after the end record");
}

// The traces recorded from the emulated cameras on the real USB stack, each
// in a directory of tests/traces with what the recorded run left.
std::vector<std::string> recorded_traces() {
    std::vector<std::string> names;
    for (const auto& item : std::filesystem::directory_iterator(TRACES_DIR)) {
        if (std::filesystem::exists(item.path() / "trace")) {
            names.push_back(item.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

class RecordedTrace : public testing::TestWithParam<std::string> {};

// A file of a recorded run as stored here, with LF line breaks on every host.
std::string recorded_file(const std::filesystem::path& path) {
    return process_io::read_bytes(path.string());
}

// Each gives the recorded report, output and status on the virtual clock.
TEST_P(RecordedTrace, ReplaysToTheRecordedResults) {
    const std::filesystem::path recorded = std::filesystem::path(TRACES_DIR) / GetParam();
    const trace::recording r = read_back((recorded / "trace").string());
    for (const trace::entry& e : r.calls) {
        if (e.kind == trace_kind::stop && !fake_usb::can_send_stop(e.value)) {
            GTEST_SKIP() << "this host cannot deliver the recorded stop signal " << e.value;
        }
    }
    const std::string dir = temp_dir();
    const replayed_run run = replay_on_virtual_clock(r, dir);
    EXPECT_EQ(run.difference, "");
    EXPECT_EQ(std::to_string(run.status) + "\n", recorded_file(recorded / "status"));
    EXPECT_EQ(run.out, recorded_file(recorded / "stdout"));
    EXPECT_EQ(run.err, recorded_file(recorded / "stderr"));
    const bool report_expected = std::filesystem::exists(recorded / "report.txt");
    ASSERT_EQ(file_exists(dir + "/report.txt"), report_expected);
    if (report_expected) {
        // Compared whole, not printed: a report has some 19,500 lines.
        EXPECT_TRUE(read_file(dir + "/report.txt") == recorded_file(recorded / "report.txt"));
    }
}

INSTANTIATE_TEST_SUITE_P(Traces, RecordedTrace, testing::ValuesIn(recorded_traces()),
                         [](const auto& info) { return info.param; });

}  // namespace
