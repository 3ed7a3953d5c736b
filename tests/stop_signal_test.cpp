// Ctrl-C, SIGTERM and SIGHUP: the capture ends after the frame being read and
// the run completes (report, summary, stop sequence) with status 128 + signal;
// before the capture, the device is stopped again and no report is written.
// A further stop signal ends the process at once, except a repeated hangup.
// On Windows the same holds for the console events Ctrl-C (SIGINT) and
// Ctrl-Break (SIGTERM).

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>

#include "tool_harness.h"

// Where the host cannot send the stop request to this process, the test
// cannot run: on Windows without a console, or Ctrl-Break under Wine.
#define SKIP_UNLESS_STOP_CAN_BE_SENT(signal)                                               \
    if (!fake_usb::can_send_stop(signal)) {                                                \
        GTEST_SKIP() << "this host cannot send " << signal_name(signal) << " to the test " \
                     << "process";                                                         \
    }

namespace {
constexpr int startup_transfers = 12;  // six commands, each a send and a reply read

// A signal ignored when the tests start (SIGHUP under nohup, SIGINT in a
// background job) would stay ignored in the tool, as it should; the tests
// start from the defaults a terminal's shell gives, whoever starts them.
const bool g_stop_signals_at_default = [] {
#ifdef SIGHUP
    std::signal(SIGHUP, SIG_DFL);
#endif
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    return true;
}();

// One sync frame, then `frames` type-0 frames with distinct pixels.
model::model_settings camera(int frames) {
    std::vector<model::in_item> script;
    model::add_frame(script, 100, 0, flat_pixels(1));
    for (int i = 0; i < frames; ++i) {
        model::add_frame(script, 200 + i, 0, flat_pixels(static_cast<std::uint16_t>(10 + i)));
    }
    return scripted(script);
}

std::vector<std::uint8_t> command_codes() {
    std::vector<std::uint8_t> codes;
    for (const auto& c : calls_of("bulk_transfer", 0x03)) codes.push_back(c.bytes.at(0));
    return codes;
}

int lines_in(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::string signal_name(int signal) {
    switch (signal) {
        case SIGINT:
            return "SIGINT";
        case SIGTERM:
            return "SIGTERM";
#ifndef _WIN32
        case SIGHUP:
            return "SIGHUP";
#endif
    }
    return std::to_string(signal);
}

struct capture_case {
    int signal;
    int status;
};

class SignalDuringCapture : public testing::TestWithParam<capture_case> {};

TEST_P(SignalDuringCapture, FinishesTheFrameThenCompletesTheRun) {
    SKIP_UNLESS_STOP_CAN_BE_SENT(GetParam().signal);
    fake_usb::reset();
    fake_usb::add_device({.settings = camera(10)});
    // Transfers after start-up: 2 for the sync frame, then 2 per frame; the
    // signal arrives during the header read of the fourth captured frame.
    fake_usb::raise_during_transfer(startup_transfers + 2 + 3 * 2 + 1, GetParam().signal);
    const std::string path = temp_dir() + "/r.txt";

    const tool_run run = run_tool({"10", path});

    EXPECT_EQ(run.status, GetParam().status);
    EXPECT_EQ(run.out, "captured 4 frames (type0=4 type1=0) -> " + path + "\n");
    const std::string report = read_file(path);
    EXPECT_EQ(lines_in(report), 4 + 19486);
    EXPECT_NE(report.find("FRAME 3 type0 mean=13 min=13 max=13 meandelta=1.0\n"),
              std::string::npos);
    EXPECT_EQ(report.find("FRAME 4 "), std::string::npos);
    // Stop sequence after the capture: both halts cleared, the stop command
    // sent and its reply read, then the device closed.
    const auto& calls = fake_usb::calls();
    std::vector<std::string> tail;
    for (auto it = calls.end() - 6; it != calls.end(); ++it) tail.push_back(it->function);
    EXPECT_EQ(tail, (std::vector<std::string>{"clear_halt", "clear_halt", "bulk_transfer",
                                              "bulk_transfer", "close", "exit"}));
    EXPECT_EQ(command_codes().back(), 0x74);
    EXPECT_EQ(fake_usb::open_handles(), 0);
}

const capture_case capture_cases[] = {
    {SIGINT, 130},
    {SIGTERM, 143},
#ifndef _WIN32
    {SIGHUP, 129},
#endif
};

INSTANTIATE_TEST_SUITE_P(Signals, SignalDuringCapture, testing::ValuesIn(capture_cases),
                         [](const auto& info) { return signal_name(info.param.signal); });

TEST(SignalBeforeCapture, DuringStartUpSendsNoFurtherStartUpCommandAndStopsTheDevice) {
    SKIP_UNLESS_STOP_CAN_BE_SENT(SIGINT);
    fake_usb::reset();
    fake_usb::add_device({.settings = camera(3)});
    fake_usb::raise_during_transfer(3, SIGINT);  // while the second command is sent
    const std::string path = temp_dir() + "/r.txt";
    std::FILE* previous = std::fopen(path.c_str(), "w");
    ASSERT_NE(previous, nullptr);
    std::fputs("the previous report\n", previous);
    std::fclose(previous);

    testing::internal::CaptureStderr();
    const tool_run run = run_tool({"3", path});
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(run.status, 130);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(err,
              "frame_stats: stopped by SIGINT before the capture; the camera was stopped and "
              "no report was written ('" +
                  path + "' is as it was: a previous report there is kept)\n");
    EXPECT_EQ(read_file(path), "the previous report\n");
    EXPECT_EQ(command_codes(), (std::vector<std::uint8_t>{0x6B, 0x6C, 0x74}));
    EXPECT_EQ(calls_of("bulk_transfer", 0x81).size(), 0u);
    EXPECT_EQ(calls_of("clear_halt").size(), 2u);
    EXPECT_EQ(fake_usb::open_handles(), 0);
    EXPECT_EQ(fake_usb::live_contexts(), 0);
}

TEST(SignalBeforeCapture, DuringSynchronisationReadsNoMoreFramesAndStopsTheDevice) {
    // SIGTERM; on Windows Ctrl-C, the one console event Wine can send.
    const int signal = on_windows ? SIGINT : SIGTERM;
    SKIP_UNLESS_STOP_CAN_BE_SENT(signal);
    fake_usb::reset();
    model::model_settings settings;
    settings.scripted = true;  // an empty script: the camera stays silent
    fake_usb::add_device({.settings = settings});
    fake_usb::raise_during_transfer(startup_transfers + 3, signal);  // third sync read
    const std::string path = temp_dir() + "/r.txt";

    testing::internal::CaptureStderr();
    const tool_run run = run_tool({"3", path});
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(run.status, 128 + signal);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(
        err.rfind("frame_stats: stopped by " + signal_name(signal) + " before the capture", 0), 0u)
        << err;
    EXPECT_EQ(lines_in(err), 1) << err;
    EXPECT_FALSE(file_exists(path));
    EXPECT_EQ(calls_of("bulk_transfer", 0x81).size(), 3u);
    EXPECT_EQ(command_codes().back(), 0x74);
    EXPECT_EQ(fake_usb::open_handles(), 0);
}

struct second_signal_case {
    int first;
    int second;
};

void PrintTo(const second_signal_case& c, std::ostream* os) {
    *os << signal_name(c.first) << " then " << signal_name(c.second);
}

class SecondSignal : public testing::TestWithParam<second_signal_case> {};

// The first signal arrives during start-up, the second while the device is
// being stopped again.
TEST_P(SecondSignal, EndsTheProcessAtOnceWhateverTheFirstWas) {
    const second_signal_case c = GetParam();
    SKIP_UNLESS_STOP_CAN_BE_SENT(c.first);
    SKIP_UNLESS_STOP_CAN_BE_SENT(c.second);
    // Made here: the killed child cannot remove it.
    const std::string path = temp_dir() + "/r.txt";
#ifdef _WIN32
    // Windows: the process ends with the status of the second event's signal.
    const auto ended_by_second = testing::ExitedWithCode(128 + c.second);
#else
    const auto ended_by_second = testing::KilledBySignal(c.second);
#endif
    EXPECT_EXIT(
        {
            fake_usb::reset();
            fake_usb::add_device({.settings = camera(3)});
            fake_usb::raise_during_transfer(3, c.first);
            fake_usb::raise_during_transfer(5, c.second);
            run_tool({"3", path});
            std::exit(0);
        },
        ended_by_second, "");
}

const second_signal_case second_signal_cases[] = {
    {SIGINT, SIGINT}, {SIGINT, SIGTERM}, {SIGTERM, SIGINT},
#ifndef _WIN32
    {SIGINT, SIGHUP}, {SIGHUP, SIGINT},  {SIGHUP, SIGTERM},
#endif
};

INSTANTIATE_TEST_SUITE_P(Signals, SecondSignal, testing::ValuesIn(second_signal_cases),
                         [](const auto& info) {
                             return signal_name(info.param.first) + "_then_" +
                                    signal_name(info.param.second);
                         });

#ifndef _WIN32
// POSIX only from here: SIGHUP and signal dispositions.

// A closed terminal sends SIGHUP more than once: the shell passes its own on
// and the kernel sends another when the shell exits.
TEST(SecondSignal, RepeatedHangupIsNotASecondRequest) {
    fake_usb::reset();
    fake_usb::add_device({.settings = camera(10)});
    fake_usb::raise_during_transfer(startup_transfers + 2 + 3 * 2 + 1, SIGHUP);
    fake_usb::raise_during_transfer(startup_transfers + 2 + 3 * 2 + 2, SIGHUP);
    const std::string path = temp_dir() + "/r.txt";

    const tool_run run = run_tool({"10", path});

    EXPECT_EQ(run.status, 129);
    EXPECT_EQ(run.out, "captured 4 frames (type0=4 type1=0) -> " + path + "\n");
    EXPECT_EQ(lines_in(read_file(path)), 4 + 19486);
    EXPECT_EQ(command_codes().back(), 0x74);
}

bool ignored(int signal) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    return action.sa_handler == SIG_IGN;
}

bool at_default(int signal) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    return action.sa_handler == SIG_DFL;
}

// Under nohup, or as a background job of a script, a signal the tool was
// started with ignored stays ignored; after the run every disposition is
// what it was, and no request is left over.
TEST(SignalDispositions, IgnoredStaysIgnoredAndAllAreRestoredAfterTheRun) {
    std::signal(SIGHUP, SIG_IGN);
    fake_usb::reset();
    fake_usb::add_device({.settings = camera(3)});
    fake_usb::raise_during_transfer(startup_transfers + 2 + 1, SIGHUP);
    const std::string path = temp_dir() + "/r.txt";

    const tool_run run = run_tool({"3", path});

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "captured 3 frames (type0=3 type1=0) -> " + path + "\n");
    EXPECT_TRUE(ignored(SIGHUP));
    EXPECT_TRUE(at_default(SIGINT));
    EXPECT_TRUE(at_default(SIGTERM));
    std::signal(SIGHUP, SIG_DFL);
}
#endif
}  // namespace
