// A light series recorded by scripts/record-series through the real tool on
// the real USB stack: the emulated camera lit at set levels, or (--manual)
// the attached camera with the light set by hand between captures. numpy
// reads the stacks the descriptor lists, and their photon transfer relation
// gives the emulated camera's gain; so does frame_stats_plot's datasheet.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "emulated_run.h"

namespace {

using LightSeries = emulated_run_test;

// The descriptor well-formed, each capture a stack of frames; with `gain`,
// the photon transfer slope of the stacks is that gain.
void expect_series(const std::string& dir, const std::string& gain = "") {
    std::vector<std::string> check = {PYTHON_PATH, FRAMES_CHECK, "series",
                                      dir + "/series/descriptor.txt"};
    if (!gain.empty()) check.push_back(gain);
    const emulated_run checked = run_command(dir, check);
    EXPECT_EQ(checked.status, 0) << checked.err;
}

TEST_F(LightSeries, EmulatedSeriesGivesTheCamerasGain) {
    const emulated_run r =
        run_command(dir_, {RECORD_SERIES, "--levels", "4000,24000", "--count", "16", "--camera",
                           "--gain 0.4 --qe 0.5", "--frame-stats", FRAME_STATS_PATH, "--emulator",
                           EMULATOR_PATH, "series"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "series/descriptor.txt\n");
    // A comment line, then the captures in the standard's format.
    const std::string descriptor = read_file(path("series/descriptor.txt"));
    EXPECT_EQ(descriptor.substr(descriptor.find('\n') + 1),
              "v 4.0\nn 16 160 120\nd 10000000\ni dark_01.npy\nb 10000000 4000\ni "
              "level_01.npy\nb 10000000 24000\ni level_02.npy\n");
    expect_series(dir_, "0.4");
}

// The value of one "name value" line of frame_stats_plot --summary, or NaN.
double summary_value(const std::string& summary, const std::string& name) {
    for (const std::string& line : split_lines(summary)) {
        if (line.rfind(name + " ", 0) == 0) return std::strtod(line.c_str() + name.size(), nullptr);
    }
    return std::nan("");
}

// The datasheet of a short series of the emulated camera, from darks to
// beyond its full well: frame_stats_plot reads the descriptor and finds the
// model's gain, dark noise, quantum efficiency and saturation.
TEST_F(LightSeries, DatasheetOfTheEmulatedCameraFindsItsGain) {
    const emulated_run r =
        run_command(dir_, {RECORD_SERIES, "--levels", "6000,12000,18000,36000,60000", "--count",
                           "8", "--camera", "--gain 0.4 --qe 0.5 --noise-sigma 6", "--frame-stats",
                           FRAME_STATS_PATH, "--emulator", EMULATOR_PATH, "series"});
    ASSERT_EQ(r.status, 0) << r.err;
    const emulated_run summary =
        run_command(dir_, {PYTHON_PATH, PLOT_PATH, "--summary", "series/descriptor.txt"});
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_EQ(summary.err, "");
    EXPECT_NEAR(summary_value(summary.out, "K"), 0.4, 0.4 * 0.02) << summary.out;
    // 6 DN of read noise at 0.4 DN/e-, and rounding's 1/12 DN^2 taken out.
    EXPECT_NEAR(summary_value(summary.out, "sigma_d"), 15.0, 15.0 * 0.05) << summary.out;
    EXPECT_NEAR(summary_value(summary.out, "QE"), 50.0, 50.0 * 0.02) << summary.out;
    // Saturation at the fourth level, 18,000 e- (the full well is 20,000).
    EXPECT_NEAR(summary_value(summary.out, "u_e_sat"), 18000.0, 18000.0 * 0.02) << summary.out;
}

// With --manual the script asks before each capture and waits for Enter,
// then runs frame_stats alone (here on the emulated camera); a level of
// unknown photon count is written as '-'. Without an answer it stops before
// the first capture and writes no descriptor.
TEST_F(LightSeries, ManualSeriesAsksBeforeEachCapture) {
    const std::string script =
        R"(printf '\n\n' | "$0" --manual --levels - --count 4 --frame-stats "$1" series)";
    const emulated_run r = run_command(dir_, {EMULATOR_PATH, "--frame-period", "1", "--", "/bin/sh",
                                              "-c", script, RECORD_SERIES, FRAME_STATS_PATH});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("[1/2] cover the camera (dark, exposure 10 ms), press Enter"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[2/2] set the light to level 1, press Enter"), std::string::npos)
        << r.err;
    EXPECT_NE(read_file(path("series/descriptor.txt")).find("\nb 10000000 -\ni level_01.npy\n"),
              std::string::npos);
    expect_series(dir_);

    const emulated_run unanswered = run_command(
        dir_, {"/bin/sh", "-c", "\"$0\" --manual --frame-stats /bin/false unanswered </dev/null",
               RECORD_SERIES});
    EXPECT_EQ(unanswered.status, 1);
    EXPECT_NE(unanswered.err.find("record-series: no answer (end of input) before dark_01"),
              std::string::npos)
        << unanswered.err;
    EXPECT_FALSE(file_exists(path("unanswered/descriptor.txt")));
}

}  // namespace
