// Stopping a run from outside: a signal to the emulator, to the tool or to
// their process group, timeout(1), Ctrl-C and a closed terminal, a second
// signal, and a hard end. Each ends the run as documented: a whole report
// over the frames captured, or none before the capture, and the camera
// stopped.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "system_checks.h"

namespace {

// Ctrl-C, SIGTERM or SIGHUP sent to the emulator during the capture reach
// frame_stats once: the frame being read is finished, the report is written
// whole over the frames captured, the device is stopped after its halts are
// cleared, and the status is 128 + the signal.
struct signal_case {
    int signal;
    int status;
    const char* name;
};

class CaptureSignalTest : public SystemTest, public ::testing::WithParamInterface<signal_case> {};

TEST_P(CaptureSignalTest, CompletesTheRunOverTheFramesCaptured) {
    run_request request;
    request.args = {"100000", "r.txt"};
    run_control control;
    control.signal = GetParam().signal;
    control.signal_after_file = "r.txt";  // opened when the capture begins
    control.signal_delay_ms = 300;
    const emulated_run r = run(request, control);

    ASSERT_EQ(r.status, GetParam().status) << r.out;
    expect_clean_stop(r, path("r.txt"));
}

INSTANTIATE_TEST_SUITE_P(Signals, CaptureSignalTest,
                         ::testing::Values(signal_case{SIGINT, 130, "SIGINT"},
                                           signal_case{SIGTERM, 143, "SIGTERM"},
                                           signal_case{SIGHUP, 129, "SIGHUP"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Ctrl-C while waiting for the type-0 stream: no further frame read, the
// device is stopped again, and no report is created.
TEST_F(SystemTest, SignalDuringSynchronisationStopsTheDeviceAndWritesNoReport) {
    run_request request;
    request.scenario = "no_type0";
    request.frame_period_ms = 200.0;  // 120 attempts take about 25 s
    request.args = {"10", "r.txt"};
    run_control control;
    control.signal = SIGINT;
    control.signal_delay_ms = 3000;  // start-up takes 1.1 s
    const emulated_run r = run(request, control);

    EXPECT_EQ(r.status, 130) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(file_exists(path("r.txt")));
    const std::size_t halt_03 = index_of(r, "1-1", "clear_halt 03 ok");
    const std::size_t stop = index_of(r, "1-1", "command 03 74b6b66b ok");
    ASSERT_LT(stop, r.log.size());
    EXPECT_LT(halt_03, stop);
    // Synchronisation had begun, and ended well before its 120 attempts.
    const int header_reads = static_cast<int>(events(r, "1-1", "in 81 64 ").size());
    EXPECT_GT(header_reads, 0);
    EXPECT_LT(header_reads, 120);
    EXPECT_LT(last_frame_read(r, r.log.size()), halt_03);
}

// Ctrl-C typed at the terminal, or the terminal going away (an SSH connection
// that drops), during the capture: the run ends as after one signal to
// frame_stats alone. Ctrl-C signals the whole foreground group, frame_stats
// included; a hangup signals the controlling process and, once that is gone,
// the foreground group again: under a shell frame_stats gets it twice.
struct terminal_case {
    const char* name;
    stop_by how;
    bool under_shell;  // a shell is the terminal's controlling process
    int status;
};

void PrintTo(const terminal_case& c, std::ostream* os) {
    *os << c.name;
}

class TerminalStopTest : public SystemTest, public ::testing::WithParamInterface<terminal_case> {};

TEST_P(TerminalStopTest, EndsTheRunAsOneSignalToTheToolAlone) {
    const terminal_case c = GetParam();
    run_control control;
    control.how = c.how;
    control.controlling_terminal = true;
    control.signal_after_file = "r.txt";
    control.signal_delay_ms = 300;
    const std::vector<std::string> emulator = {EMULATOR_PATH,    "--frame-period",   "5",
                                               "--log",          path("device.log"), "--",
                                               FRAME_STATS_PATH, "100000",           "r.txt"};
    std::vector<std::string> command = emulator;
    if (c.under_shell) {
        std::string line;
        for (const std::string& word : emulator) line += "'" + word + "' ";
        command = {"/bin/bash", "-c", line + "; exit $?"};
    }
    emulated_run r = run_command(dir_, command, control);
    r.log = read_device_log(path("device.log"));

    // A shell that lost its terminal dies of the hangup itself; after Ctrl-C
    // it goes on and ends with the status of the command it ran.
    if (!(c.under_shell && c.how == stop_by::hang_up)) {
        EXPECT_EQ(r.status, c.status) << r.out;
    }
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.back().text, "exit " + std::to_string(c.status)) << r.out;
    expect_clean_stop(r, path("r.txt"));
    if (c.how == stop_by::ctrl_c) {
        // The terminal echoed ^C; the progress line and the echo were blanked.
        EXPECT_NE(r.terminal.find("^C"), std::string::npos) << r.terminal;
        const std::size_t erase = r.terminal.rfind('\r', r.terminal.size() - 2);
        ASSERT_NE(erase, std::string::npos);
        EXPECT_EQ(r.terminal.back(), '\r');
        const std::string blank = r.terminal.substr(erase + 1, r.terminal.size() - erase - 2);
        EXPECT_GT(blank.size(), 0u);
        EXPECT_EQ(blank.find_first_not_of(' '), std::string::npos) << r.terminal;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Terminal, TerminalStopTest,
    ::testing::Values(terminal_case{"CtrlC", stop_by::ctrl_c, false, 130},
                      terminal_case{"CtrlCUnderAShell", stop_by::ctrl_c, true, 130},
                      terminal_case{"HangUp", stop_by::hang_up, false, 129},
                      terminal_case{"HangUpUnderAShell", stop_by::hang_up, true, 129}),
    [](const auto& info) { return std::string(info.param.name); });

// A signal to the emulator's whole process group (timeout(1) sends one
// there after the one to the emulator, and kill -TERM -PGID does) reaches
// frame_stats once, passed on by the emulator: the run ends whole, every
// time. Repeated, as an extra signal showed only in some runs.
constexpr int group_runs = 4;

TEST_F(SystemTest, TimeoutOfTheEmulatorEndsTheRunWholeEveryTime) {
    for (int i = 0; i < group_runs; ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        std::remove(path("r.txt").c_str());
        // Start-up and synchronisation take about 2 s.
        emulated_run r = run_command(
            dir_, {"/usr/bin/timeout", "4", EMULATOR_PATH, "--frame-period", "5", "--log",
                   path("device.log"), "--", FRAME_STATS_PATH, "100000", "r.txt"});
        r.log = read_device_log(path("device.log"));
        EXPECT_EQ(r.status, 124) << r.err;  // timeout's own status once it has struck
        ASSERT_FALSE(r.log.empty());
        EXPECT_EQ(r.log.back().text, "exit 143") << r.err;
        expect_clean_stop(r, path("r.txt"));
    }
}

TEST_F(SystemTest, SignalToTheEmulatorsGroupEndsTheRunWholeEveryTime) {
    run_control control;
    control.how = stop_by::signal_group;
    control.signal = SIGTERM;
    control.signal_after_file = "r.txt";
    control.signal_delay_ms = 300;
    for (int i = 0; i < group_runs; ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        std::remove(path("r.txt").c_str());
        const emulated_run r = run({.args = {"100000", "r.txt"}}, control);
        EXPECT_EQ(r.status, 143) << r.err;
        expect_clean_stop(r, path("r.txt"));
    }
}

// After the first stop signal, one of another kind ends frame_stats at once:
// it dies while the device is being stopped (which waits 300 ms first).
TEST_F(SystemTest, SecondSignalOfAnotherKindEndsTheToolAtOnce) {
    run_control control;
    control.how = stop_by::signal_tool;
    control.signal = SIGINT;
    control.signal_after_file = "r.txt";
    control.signal_delay_ms = 300;
    control.second_signal = SIGTERM;
    control.second_signal_delay_ms = 100;
    const emulated_run r = run({.args = {"100000", "r.txt"}}, control);

    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.out, "");  // killed before its buffered summary went out
    EXPECT_EQ(index_of(r, "1-1", "command 03 74b6b66b ok"), r.log.size());
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.back().text, "exit 143");
}

// A hard end (SIGKILL, an out-of-memory kill, a crash) at 40 frames/s keeps
// every frame line but those of the last second, and no line is cut.
TEST_F(SystemTest, HardEndKeepsTheFrameLinesUpToTheLastSecond) {
    run_request request;
    request.frame_period_ms = 25.0;
    request.args = {"100000", "r.txt"};
    run_control control;
    control.how = stop_by::signal_tool;
    control.signal = SIGKILL;
    control.signal_after_file = "r.txt";
    control.signal_delay_ms = 1500;  // 60 lines: less than the stream's buffer
    const emulated_run r = run(request, control);

    EXPECT_EQ(r.status, 128 + SIGKILL) << r.err;
    const int captured = static_cast<int>(events(r, "1-1", payload_ok).size()) - 11;
    const std::string report = read_file(path("r.txt"));
    const std::vector<std::string> lines = split_lines(report);
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.back(), '\n');
    // A second at 40 frames/s, and a type-1 frame among every 50.
    EXPECT_GE(static_cast<int>(lines.size()), captured - 40 - captured / 50 - 1)
        << captured << " frames captured";
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("FRAME ", 0), 0u) << line;
}

}  // namespace
