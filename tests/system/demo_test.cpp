// scripts/demo as a user runs it: stopped by Ctrl-C or by timeout(1), it
// ends with the tool's status; the picture goes beside the report.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "system_checks.h"

namespace {

// scripts/demo sets up and builds the default preset before it runs, so it
// is tried from that build only.
#ifdef DEMO_SCRIPT
constexpr bool demo_here = true;
#else
constexpr bool demo_here = false;
#define DEMO_SCRIPT ""
#endif

// Ctrl-C at the demo's terminal ends the capture as for frame_stats alone;
// the demo then shows the summary, draws nothing and ends with the status.
TEST_F(SystemTest, DemoStoppedByCtrlCEndsWithTheToolsStatus) {
    if (!demo_here) GTEST_SKIP() << "the demo runs the default preset's build";
    run_control control;
    control.how = stop_by::ctrl_c;
    control.controlling_terminal = true;
    control.signal_after_file = "r.txt";
    control.signal_delay_ms = 500;
    const emulated_run r =
        run_command(dir_, {"/bin/bash", DEMO_SCRIPT, "100000", "r.txt"}, control);

    EXPECT_EQ(r.status, 130) << r.terminal;
    const summary s = parse_summary(r.out);
    EXPECT_GT(s.frames, 0) << r.out;
    EXPECT_EQ(r.out, "captured " + std::to_string(s.frames) +
                         " frames (type0=" + std::to_string(s.type0) +
                         " type1=" + std::to_string(s.type1) + ") -> r.txt\n");
    expect_complete_report(path("r.txt"), s.type0);
    EXPECT_FALSE(file_exists(path("r.png")));
}

// timeout(1) on the demo signals the demo and then its whole process group,
// which holds the emulator and, before, frame_stats itself: the demo still
// shows the summary of a whole report and ends with the tool's status.
TEST_F(SystemTest, DemoUnderTimeoutEndsWholeEveryTime) {
    if (!demo_here) GTEST_SKIP() << "the demo runs the default preset's build";
    run_control control;
    control.how = stop_by::like_timeout;
    control.signal = SIGTERM;
    control.signal_after_file = "r.txt";
    control.signal_delay_ms = 300;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE("run " + std::to_string(i + 1));
        std::remove(path("r.txt").c_str());
        const emulated_run r =
            run_command(dir_, {"/bin/bash", DEMO_SCRIPT, "100000", "r.txt"}, control);
        EXPECT_EQ(r.status, 143) << r.err;
        const summary s = parse_summary(r.out);
        EXPECT_GT(s.frames, 0) << r.out;
        expect_complete_report(path("r.txt"), s.type0);
        EXPECT_FALSE(file_exists(path("r.png")));
    }
}

// The picture goes beside the report: its extension replaced, or .png
// appended to a name without one, whatever dots the directories hold.
TEST_F(SystemTest, DemoDrawsThePictureBesideTheReport) {
    if (!demo_here) GTEST_SKIP() << "the demo runs the default preset's build";
    ASSERT_EQ(mkdir(path("v1.2").c_str(), 0755), 0);
    const emulated_run r = run_command(dir_, {"/bin/bash", DEMO_SCRIPT, "5", "v1.2/report"});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "captured 5 frames (type0=5 type1=0) -> v1.2/report\n");
    EXPECT_TRUE(file_exists(path("v1.2/report.png"))) << r.err;
    EXPECT_FALSE(file_exists(path("v1.png")));
}

}  // namespace
