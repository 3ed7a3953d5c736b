// A recorded trace played to the tool on the virtual clock: the recorded
// report, output and status again, the first difference of a changed tool,
// and the allowance for a silent device asked more or fewer times.

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <ostream>

#include "process_io.h"
#include "replay/trace_replay.h"
#include "trace/trace_format.h"
#include "trace/trace_reader.h"
#include "trace_harness.h"
#include "trace_runs.h"

namespace {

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
