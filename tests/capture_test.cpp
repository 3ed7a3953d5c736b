// How runs end: a device that stops sending during the capture, a report that
// cannot be opened or written, a synchronisation that fails. Time is the
// stand-in's virtual clock, read from its call log.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "process_io.h"
#include "report_reference.h"
#include "tool_harness.h"

namespace {

const std::vector<std::uint8_t> stop_command = {0x74, 0xB6, 0xB6, 0x6B};

std::string summary(int frames, int type0, int type1, const std::string& path) {
    return "captured " + std::to_string(frames) + " frames (type0=" + std::to_string(type0) +
           " type1=" + std::to_string(type1) + ") -> " + path + "\n";
}

bool is_frame_read(const fake_usb::call& c) {
    return c.function == "bulk_transfer" && c.endpoint == 0x81;
}

// Start times of the accepted payload transfers (a scripted frame's transfer
// completes at once, so this is also when the frame was accepted).
std::vector<std::int64_t> accepted_payload_times() {
    std::vector<std::int64_t> times;
    for (const auto& c : fake_usb::calls()) {
        if (is_frame_read(c) && c.result == 0 && c.transferred >= 38400) times.push_back(c.at_ms);
    }
    return times;
}

// Index in the call log of the first call after the last frame read: where
// the tool went on once it stopped reading frames.
std::size_t first_call_after_frame_reads() {
    const auto& calls = fake_usb::calls();
    std::size_t last = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (is_frame_read(calls[i])) last = i;
    }
    return last + 1;
}

// Whether the stop sequence (both halts cleared, then the stop command) was
// attempted from call `from` on, and the device closed after it.
void expect_stop_sequence_from(std::size_t from) {
    const auto& calls = fake_usb::calls();
    bool halt_03 = false;
    bool halt_82 = false;
    bool stop_sent = false;
    bool closed_after_stop = false;
    for (std::size_t i = from; i < calls.size(); ++i) {
        const auto& c = calls[i];
        if (c.function == "clear_halt" && c.endpoint == 0x03) halt_03 = true;
        if (c.function == "clear_halt" && c.endpoint == 0x82) halt_82 = true;
        if (c.function == "bulk_transfer" && c.endpoint == 0x03 && c.bytes == stop_command) {
            EXPECT_TRUE(halt_03 && halt_82) << "stop command before the halts were cleared";
            stop_sent = true;
        }
        if (c.function == "close" && stop_sent) closed_after_stop = true;
    }
    EXPECT_TRUE(halt_03);
    EXPECT_TRUE(halt_82);
    EXPECT_TRUE(stop_sent);
    EXPECT_TRUE(closed_after_stop);
    EXPECT_EQ(fake_usb::open_handles(), 0);
    EXPECT_EQ(fake_usb::live_contexts(), 0);
}

}  // namespace

// ---- The device stops sending during the capture ---------------------------

struct device_stop_case {
    const char* name;
    bool unplug;  // the device disappears instead of falling silent
};

void PrintTo(const device_stop_case& c, std::ostream* os) {
    *os << c.name;
}

class DeviceStops : public testing::TestWithParam<device_stop_case> {};

TEST_P(DeviceStops, CaptureEndsFiveSecondsAfterTheLastFrameWithACompleteReport) {
    const std::vector<planned_frame> frames = {{0, random_pixels(41, 0, 9000)},
                                               {1, random_pixels(42, 0, 9000)},
                                               {0, random_pixels(43, 0, 9000)},
                                               {0, random_pixels(44, 0, 9000)}};
    fake_usb::reset();
    model::model_settings settings = scripted(frame_script(frames));
    settings.unplug_instead_of_stall = GetParam().unplug;
    fake_usb::add_device({.settings = settings});
    const std::string path = temp_dir() + "/report.txt";

    const tool_run run = run_tool({"10", path});

    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.out, "device stopped sending frames\n" + summary(4, 3, 1, path));
    EXPECT_EQ(first_difference(read_file(path), expected_report(frames)), "");

    // The sync frame and the four captured ones were accepted; the capture
    // went on reading until five seconds without a frame had passed, and
    // stopped within one more read (two frame time-outs) and wait.
    const std::vector<std::int64_t> accepted = accepted_payload_times();
    ASSERT_EQ(accepted.size(), 5u);
    const std::size_t after = first_call_after_frame_reads();
    ASSERT_LT(after, fake_usb::calls().size());
    const std::int64_t capture_end = fake_usb::calls()[after].at_ms;
    EXPECT_GE(capture_end - accepted.back(), 5000);
    EXPECT_LE(capture_end - accepted.back(), 5000 + 410);

    expect_stop_sequence_from(after);
}

INSTANTIATE_TEST_SUITE_P(Ways, DeviceStops,
                         testing::Values(device_stop_case{"Silent", false},
                                         device_stop_case{"Unplugged", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StallBound, PauseShorterThanTheBoundDoesNotEndTheCapture) {
    const auto first = random_pixels(51, 0, 9000);
    const auto second = random_pixels(52, 0, 9000);
    std::vector<model::in_item> script = frame_script({{0, first}});
    // 23 header reads that time out empty (200 ms each, plus the 10 ms wait
    // after each): 4.83 s without a frame.
    for (int i = 0; i < 23; ++i) script.push_back({{}, model::in_end::timeout});
    model::add_frame(script, 100, 0, second);
    fake_usb::reset();
    fake_usb::add_device({.settings = scripted(script)});
    const std::string path = temp_dir() + "/report.txt";

    const tool_run run = run_tool({"2", path});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, summary(2, 2, 0, path));
    EXPECT_EQ(first_difference(read_file(path), expected_report({{0, first}, {0, second}})), "");
    const std::vector<std::int64_t> accepted = accepted_payload_times();
    ASSERT_EQ(accepted.size(), 3u);
    const std::int64_t gap = accepted[2] - accepted[1];
    EXPECT_GT(gap, 4800);  // the pause really came close to the bound
    EXPECT_LT(gap, 5000);
}

// Frames that keep arriving, each within the bound of the one before, keep
// the capture going however long it lasts; the bound counts from the last.
TEST(StallBound, CountsFromTheLastAcceptedFrame) {
    std::vector<planned_frame> frames;
    std::vector<model::in_item> script;
    for (int i = 0; i < 3; ++i) {
        frames.push_back({0, random_pixels(71 + static_cast<unsigned>(i), 0, 9000)});
    }
    script = frame_script(frames);
    // 20 empty header reads (200 ms each, plus the 10 ms wait after each)
    // before each captured frame: 4.2 s without a frame, 12.6 s in all.
    std::vector<model::in_item> spread(script.begin(), script.begin() + 2);  // sync frame
    for (std::size_t f = 2; f < script.size(); f += 2) {
        for (int i = 0; i < 20; ++i) spread.push_back({{}, model::in_end::timeout});
        spread.push_back(script[f]);
        spread.push_back(script[f + 1]);
    }
    fake_usb::reset();
    fake_usb::add_device({.settings = scripted(spread)});
    const std::string path = temp_dir() + "/report.txt";

    const tool_run run = run_tool({"10", path});

    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.out, "device stopped sending frames\n" + summary(3, 3, 0, path));
    EXPECT_EQ(first_difference(read_file(path), expected_report(frames)), "");
    const std::vector<std::int64_t> accepted = accepted_payload_times();
    ASSERT_EQ(accepted.size(), 4u);
    EXPECT_GT(accepted.back() - accepted[1], 8000);  // the capture outlasted the bound
    const std::int64_t capture_end = fake_usb::calls()[first_call_after_frame_reads()].at_ms;
    EXPECT_GE(capture_end - accepted.back(), 5000);
    EXPECT_LE(capture_end - accepted.back(), 5000 + 410);
}

// Failed reads that answer at once (an I/O error each, then the 10 ms wait)
// make the silence grow in steps of 10 ms: 501 of them end at exactly the
// bound after the last frame, which ends the capture; 500 stay below it.
TEST(StallBound, SilenceOfExactlyTheBoundEndsTheCapture) {
    for (const int failed_reads : {500, 501}) {
        SCOPED_TRACE(std::to_string(failed_reads) + " failed reads");
        const std::vector<planned_frame> frames = {{0, random_pixels(81, 0, 9000)},
                                                   {0, random_pixels(82, 0, 9000)}};
        const std::vector<model::in_item> whole = frame_script(frames);
        std::vector<model::in_item> script(whole.begin(), whole.end() - 2);
        for (int i = 0; i < failed_reads; ++i) script.push_back({{}, model::in_end::error});
        script.insert(script.end(), whole.end() - 2, whole.end());
        fake_usb::reset();
        fake_usb::add_device({.settings = scripted(script)});
        const std::string path = temp_dir() + "/report.txt";

        testing::internal::CaptureStderr();
        const tool_run run = run_tool({"2", path});
        const std::string err = testing::internal::GetCapturedStderr();

        if (failed_reads == 500) {
            EXPECT_EQ(run.status, 0) << err;
            EXPECT_EQ(run.out, summary(2, 2, 0, path));
        } else {
            EXPECT_EQ(run.status, 4);
            EXPECT_EQ(run.out, "device stopped sending frames\n" + summary(1, 1, 0, path));
            EXPECT_EQ(err.rfind("frame_stats: capture: no frame for 5.0 s", 0), 0u) << err;
        }
    }
}

#ifndef _WIN32
// A hard end (SIGKILL, here raised while the K-th transfer is in flight)
// loses at most about the last second of frame lines: they reach the file
// every half second while frames arrive, and also while the camera is silent.
struct hard_end_case {
    const char* name;
    int frames;           // type-0 frames, each after one empty read (210 ms)
    int silent_reads;     // then empty reads (200 ms each and the 10 ms wait)
    int killed_transfer;  // counted from the first start-up command
    int min_lines;        // frame lines that must have reached the file
};

void PrintTo(const hard_end_case& c, std::ostream* os) {
    *os << c.name;
}

class HardEnd : public testing::TestWithParam<hard_end_case> {};

TEST_P(HardEnd, FrameLinesReachTheFileEveryHalfSecond) {
    const hard_end_case& c = GetParam();
    std::vector<planned_frame> frames;
    for (int i = 0; i < c.frames; ++i) {
        frames.push_back({0, random_pixels(90 + static_cast<unsigned>(i), 0, 9000)});
    }
    const std::vector<model::in_item> whole = frame_script(frames);
    std::vector<model::in_item> script(whole.begin(), whole.begin() + 2);  // sync frame
    for (std::size_t f = 2; f < whole.size(); f += 2) {
        script.push_back({{}, model::in_end::timeout});
        script.push_back(whole[f]);
        script.push_back(whole[f + 1]);
    }
    for (int i = 0; i < c.silent_reads; ++i) script.push_back({{}, model::in_end::timeout});
    // Made here: the killed child cannot remove it.
    const std::string path = temp_dir() + "/report.txt";

    EXPECT_EXIT(
        {
            fake_usb::reset();
            fake_usb::add_device({.settings = scripted(script)});
            fake_usb::raise_during_transfer(c.killed_transfer, SIGKILL);
            run_tool({"100", path});
            std::exit(0);
        },
        testing::KilledBySignal(SIGKILL), "");

    const std::string report = read_file(path);
    const std::vector<std::string> lines = split_lines(report);
    EXPECT_GE(static_cast<int>(lines.size()), c.min_lines) << report;
    EXPECT_LE(static_cast<int>(lines.size()), c.frames);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].rfind("FRAME " + std::to_string(i) + " type0 ", 0), 0u) << lines[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Report, HardEnd,
                         testing::Values(
                             // Frames every 210 ms for 2.1 s, killed with the tenth being read:
                             // all but those of the last ~0.7 s are in the file.
                             hard_end_case{"WhileFramesArrive", 10, 0, 12 + 2 + 3 * 9 + 2, 6},
                             // Two frames 210 ms apart, then silence; killed 2.7 s into it, well
                             // before the stall bound: both lines are in the file.
                             hard_end_case{"WhileTheCameraIsSilent", 2, 20, 12 + 2 + 3 * 2 + 13,
                                           2}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

// ---- The report file -------------------------------------------------------

// The device was started, so it is stopped again; one line on standard error
// names the path and the reason.
struct unopenable_case {
    const char* name;
    std::string (*path)(const std::string& dir);
    bool read_only_dir;
    const char* reason;
};

void PrintTo(const unopenable_case& c, std::ostream* os) {
    *os << c.name;
}

class UnopenableReport : public testing::TestWithParam<unopenable_case> {};

// Whether this process can be kept from creating files in a directory: not
// as root, nor on Windows, where a directory's read-only attribute does not
// do that.
bool can_forbid_writing() {
#ifdef _WIN32
    return false;
#else
    return geteuid() != 0;
#endif
}

TEST_P(UnopenableReport, EndsWithStatus2AfterStoppingTheDeviceAndSaysWhy) {
    const unopenable_case& c = GetParam();
    if (c.read_only_dir && !can_forbid_writing()) {
        GTEST_SKIP() << "this process writes into any directory";
    }
    fake_usb::reset();
    fake_usb::add_device({.settings = scripted(frame_script({{0, flat_pixels(3)}}))});
    const std::string dir = temp_dir();
    const std::string path = c.path(dir);
    if (c.read_only_dir) chmod(dir.c_str(), 0555);

    testing::internal::CaptureStderr();
    const tool_run run = run_tool({"1", path});
    const std::string err = testing::internal::GetCapturedStderr();
    chmod(dir.c_str(), 0755);

    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(err, "frame_stats: open the report '" + path + "': " + c.reason + "\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    // Synchronisation ran (the sync frame's header and payload), no capture,
    // then the stop sequence.
    EXPECT_EQ(calls_of("bulk_transfer", 0x81).size(), 2u);
    expect_stop_sequence_from(first_call_after_frame_reads());
}

INSTANTIATE_TEST_SUITE_P(
    ReportFile, UnopenableReport,
    testing::Values(unopenable_case{"MissingDirectory",
                                    [](const std::string& dir) {
                                        return dir + "/missing/report.txt";
                                    },
                                    false, "No such file or directory"},
                    // Windows refuses a directory as a file for lack of access.
                    unopenable_case{"Directory", [](const std::string& dir) { return dir; }, false,
                                    on_windows ? "Permission denied" : "Is a directory"},
                    unopenable_case{"EmptyName", [](const std::string&) { return std::string(); },
                                    false, "No such file or directory"},
                    unopenable_case{"ReadOnlyDirectory",
                                    [](const std::string& dir) { return dir + "/report.txt"; },
                                    true, "Permission denied"}),
    [](const auto& info) { return std::string(info.param.name); });

// A report that could not be written whole gives status 2 even when the
// capture also ended early; the device is stopped all the same.
struct write_failure_case {
    const char* name;
    int delivered;  // frames the device sends before falling silent
    int signal;     // raised while the second captured frame is read, or 0
    const char* out;
};

void PrintTo(const write_failure_case& c, std::ostream* os) {
    *os << c.name;
}

class ReportWriteFailure : public testing::TestWithParam<write_failure_case> {};

TEST_P(ReportWriteFailure, EndsWithStatus2ButStopsTheDevice) {
    if (on_windows) GTEST_SKIP() << "Windows has no device that is always full (/dev/full)";
    const write_failure_case& c = GetParam();
    std::vector<planned_frame> frames;
    for (int i = 0; i < c.delivered; ++i) {
        frames.push_back({0, random_pixels(61 + static_cast<unsigned>(i), 0, 9000)});
    }
    fake_usb::reset();
    fake_usb::add_device({.settings = scripted(frame_script(frames))});
    // Twelve start-up transfers, two for the sync frame, two per frame.
    if (c.signal != 0) fake_usb::raise_during_transfer(12 + 2 + 2 + 1, c.signal);

    testing::internal::CaptureStderr();
    const tool_run run = run_tool({"4", "/dev/full"});
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, c.out);  // no summary line
    // One reason line, the report's: a stall is not told as well.
    EXPECT_EQ(err,
              "frame_stats: write the report '/dev/full': No space left on device; the report is "
              "incomplete\n");
    expect_stop_sequence_from(first_call_after_frame_reads());
}

INSTANTIATE_TEST_SUITE_P(ReportFile, ReportWriteFailure,
                         testing::Values(write_failure_case{"Complete", 4, 0, ""},
                                         write_failure_case{"DeviceStopped", 2, 0,
                                                            "device stopped sending frames\n"},
                                         write_failure_case{"SIGINT", 4, SIGINT, ""},
                                         write_failure_case{"SIGTERM", 4, SIGTERM, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// A new report over an older, longer one is the new report alone: nothing of
// the old one's tail is left after it.
TEST(ReportFile, ReplacesALongerEarlierReportWhole) {
    const std::vector<planned_frame> frames = {{0, random_pixels(61, 0, 9000)}};
    fake_usb::reset();
    fake_usb::add_device({.settings = scripted(frame_script(frames))});
    const std::string path = temp_dir() + "/report.txt";
    std::ofstream(path, std::ios::binary) << std::string(2000000, 'x') << "\nold tail\n";

    const tool_run run = run_tool({"1", path});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(first_difference(read_file(path), expected_report(frames)), "");
    EXPECT_EQ(read_file(path).size(), expected_report(frames).size());
}

TEST(ReportFile, SynchronisationFailureLeavesAnExistingReportUntouched) {
    std::vector<model::in_item> script;
    for (std::uint32_t sequence = 1; sequence <= 130; ++sequence) {
        model::add_frame(script, sequence, 1, flat_pixels(3));
    }
    fake_usb::reset();
    fake_usb::add_device({.settings = scripted(script)});
    const std::string path = temp_dir() + "/report.txt";
    const std::string earlier = "FRAME 0 type0 mean=1 min=1 max=1 meandelta=0.0\nan earlier run\n";
    std::ofstream(path, std::ios::binary) << earlier;

    const tool_run run = run_tool({"5", path});

    EXPECT_EQ(run.status, 3);
    EXPECT_EQ(run.out, "failed to reach type=0 stream\n");
    EXPECT_EQ(process_io::read_bytes(path), earlier);
}
