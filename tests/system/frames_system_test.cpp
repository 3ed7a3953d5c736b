// --frames on the real USB stack, read by programs of their own: numpy
// recomputes each frame's line of the report, and Debian's ffmpeg decodes the
// raw stream to the pixels of the .npy of the same capture. However the
// capture ends, the .npy loads, the status tells how it ended and so does
// the record beside it. The plot tool's figures of the frames agree with
// those of the capture's report.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "emulated_run.h"

namespace {

const std::string stop_sent = "command 03 74b6b66b ok";

// The frames and the report agree as an independent reader sees them.
void expect_frames_match_report(const std::string& dir, bool upto_last_second) {
    std::vector<std::string> check = {PYTHON_PATH, FRAMES_CHECK, "stats", dir + "/f.npy",
                                      dir + "/r.txt"};
    if (upto_last_second) check.emplace_back("--upto-last-second");
    const emulated_run checked = run_command(dir, check);
    EXPECT_EQ(checked.status, 0) << checked.err;
}

bool stopped(const emulated_run& r) {
    return !events(r, "1-1", stop_sent).empty();
}

class FramesSystemTest : public emulated_run_test {};

// How a capture ends, and the status that tells it.
struct end_case {
    const char* name;
    const char* scenario;
    std::vector<std::string> options;  // before the COUNT
    const char* count;
    stop_by how;
    int signal;  // 0: no stop from outside
    int status;
    const char* state;   // what the frames' record says at the end
    const char* serial;  // the camera's serial number in the record; "-": none
};

void PrintTo(const end_case& c, std::ostream* os) {
    *os << c.name;
}

class FramesEndTest : public FramesSystemTest, public ::testing::WithParamInterface<end_case> {};

TEST_P(FramesEndTest, LeavesALoadableNpyAndAnHonestStatus) {
    const end_case& c = GetParam();
    run_request request;
    request.scenario = c.scenario;
    request.args = c.options;
    request.args.insert(request.args.end(), {"--frames", "f.npy", c.count, "r.txt"});
    run_control control;
    control.how = c.how;
    control.signal = c.signal;
    control.signal_after_file = "r.txt";
    control.signal_delay_ms = 1000;
    control.controlling_terminal = c.how == stop_by::hang_up;
    const emulated_run r = run(request, control);

    EXPECT_EQ(r.status, c.status) << r.err;
    const bool hard = c.signal == SIGKILL;
    EXPECT_EQ(stopped(r), !hard);
    expect_frames_match_report(dir_, hard);

    // The record beside the frames says how the capture ended, read with
    // Python's json module.
    std::vector<std::string> check = {
        PYTHON_PATH, FRAMES_CHECK,
        "record",    dir_ + "/f.npy",
        c.state,     hard ? "null" : std::to_string(c.status),
        c.serial,    std::to_string(1000.0 / request.frame_period_ms)};
    if (hard) check.emplace_back("--hard");
    const emulated_run record = run_command(dir_, check);
    EXPECT_EQ(record.status, 0) << record.err;

    // The plot tool reads it too; after a hard kill it notes the whole
    // frames that the header did not count yet.
    const emulated_run summary = run_command(dir_, {PYTHON_PATH, PLOT_PATH, "--summary", "f.npy"});
    EXPECT_EQ(summary.status, 0) << summary.err;
    if (!hard || summary.err.empty()) {
        EXPECT_EQ(summary.err, "");
    } else {
        EXPECT_EQ(summary.err.rfind("frame_stats_plot: f.npy: note: ", 0), 0u) << summary.err;
        EXPECT_EQ(split_lines(summary.err).size(), 1u) << summary.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FramesEndTest,
    ::testing::Values(
        end_case{"Complete",
                 "two_cameras",
                 {"-d", "FS1-0042"},
                 "120",
                 stop_by::signal_tool,
                 0,
                 0,
                 "complete",
                 "FS1-0042"},
        end_case{"ShortPayloads",
                 "short_payloads",
                 {},
                 "2",
                 stop_by::signal_tool,
                 0,
                 0,
                 "complete",
                 "-"},
        end_case{"Stall", "stall", {}, "200", stop_by::signal_tool, 0, 4, "failed", "-"},
        end_case{
            "SIGINT", "default", {}, "100000", stop_by::signal_tool, SIGINT, 130, "stopped", "-"},
        end_case{"ClosedTerminal",
                 "default",
                 {},
                 "100000",
                 stop_by::hang_up,
                 SIGHUP,
                 129,
                 "stopped",
                 "-"},
        end_case{"HardKill",
                 "default",
                 {},
                 "100000",
                 stop_by::signal_tool,
                 SIGKILL,
                 137,
                 "running",
                 "-"},
        end_case{"UntilStoppedSIGTERM",
                 "default",
                 {"--until-stopped"},
                 "99999999999",
                 stop_by::signal_tool,
                 SIGTERM,
                 0,
                 "stopped",
                 "-"}),
    [](const auto& info) { return std::string(info.param.name); });

// A viewer that is closed: the reader of standard output goes away after ten
// frames. The capture ends as a stop signal ends it (stop sequence, whole
// report, the summary on standard error); counted that is status 141, until
// stopped it is the end asked for.
TEST_F(FramesSystemTest, ReaderGoingAwayEndsTheCaptureCleanly) {
    const struct {
        const char* options;
        int status;
    } cases[] = {{"", 141}, {"--until-stopped", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        run_request request;
        request.script = std::string("{ \"$1\" ") + c.options +
                         " --frames - 100000 r.txt 2>err; echo $? >status; } | head -c 384000 "
                         ">/dev/null";
        const emulated_run r = run(request);

        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(path("status")), std::to_string(c.status) + "\n");
        const std::string err = read_file(path("err"));
        EXPECT_NE(err.find("captured "), std::string::npos) << err;
        EXPECT_EQ(err.find("frame_stats: ") != std::string::npos, c.status != 0) << err;
        EXPECT_TRUE(stopped(r));
        const std::string report = read_file(path("r.txt"));
        EXPECT_NE(report.find("\n159 119 "), std::string::npos) << "the report is not whole";
    }
}

// Debian's ffmpeg reads the stream as rawvideo gray16le and writes 16-bit
// PNG images; their pixels are exactly those of the .npy of the same capture
// (the recorded run played back, so the camera sends the same frames).
TEST_F(FramesSystemTest, FfmpegDecodesTheStreamToTheNpyPixels) {
    if (access("/usr/bin/ffmpeg", X_OK) != 0) {
        GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps ffmpeg)";
    }
    const emulated_run recorded =
        run({.args = {"--trace", "t.trace", "--frames", "f.npy", "60", "r.txt"}});
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    expect_frames_match_report(dir_, false);

    ASSERT_EQ(mkdir(path("png").c_str(), 0755), 0);
    const std::string pipeline =
        "\"$1\" --frames - 60 replayed.txt | ffmpeg -nostdin -v error -f rawvideo -pixel_format "
        "gray16le -video_size 160x120 -i - -pix_fmt gray16be png/%04d.png";
    const emulated_run replayed =
        run_command(dir_, {EMULATOR_PATH, "--replay", "t.trace", "--", "/bin/sh", "-c", pipeline,
                           "sh", FRAME_STATS_PATH});
    ASSERT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_EQ(read_file(path("replayed.txt")), read_file(path("r.txt")));

    const emulated_run compared =
        run_command(dir_, {PYTHON_PATH, FRAMES_CHECK, "pngs", path("f.npy"), path("png")});
    EXPECT_EQ(compared.status, 0) << compared.err;
    EXPECT_NE(compared.out.find("59 images"), std::string::npos) << compared.out;
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// frame_stats_plot on a capture's frames (.npy, and raw with --raw) and on
// its report: both count the same frames, the report's corrected DSNU is the
// frames' within its statistical error, and the report's meandelta estimate
// of the temporal noise relates to the frames' as the tool's help states.
TEST_F(FramesSystemTest, PlotFiguresOfTheFramesAgreeWithTheReport) {
    const struct {
        const char* frames;
        const char* report;
        // frame_stats_plot --summary runs: the frames' figures, then the report's.
        std::vector<std::vector<std::string>> summaries;
    } cases[] = {
        {"f.npy", "npy.txt", {{"--json", "f.npy", "npy.txt"}}},
        {"f.raw", "raw.txt", {{"--json", "--raw", "f.raw"}, {"raw.txt"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frames);
        const emulated_run captured = run({.args = {"--frames", c.frames, "100", c.report}});
        ASSERT_EQ(captured.status, 0) << captured.err;

        std::vector<std::string> check = {PYTHON_PATH, FRAMES_CHECK, "figures", path(c.frames)};
        for (const auto& operands : c.summaries) {
            std::vector<std::string> argv = {PYTHON_PATH, PLOT_PATH, "--summary"};
            argv.insert(argv.end(), operands.begin(), operands.end());
            const emulated_run summary = run_command(dir_, argv);
            ASSERT_EQ(summary.status, 0) << summary.err;
            EXPECT_EQ(summary.err, "");
            check.push_back(
                path(std::string(c.frames) + ".figures" + std::to_string(check.size())));
            write_text(check.back(), summary.out);
        }
        const emulated_run checked = run_command(dir_, check);
        EXPECT_EQ(checked.status, 0) << checked.err;
        EXPECT_NE(checked.out.find(" frames: figures agree"), std::string::npos) << checked.out;
    }
}

// The emulated camera with a set dark noise, its level drifting as it does:
// frame_stats_plot finds EMVA 1288's dark noise of its frames within 1 % of
// the model's, and the frames' record naming the camera chosen.
TEST_F(FramesSystemTest, PlotFindsTheEmulatedDarkNoise) {
    const emulated_run captured = run_command(
        dir_, {EMULATOR_PATH, "--scenario", "two_cameras", "--frame-period", "5", "--noise-sigma",
               "3", "--", FRAME_STATS_PATH, "-d", "FS1-0042", "--frames", "f.npy", "200", "r.txt"});
    ASSERT_EQ(captured.status, 0) << captured.err;
    const emulated_run summary =
        run_command(dir_, {PYTHON_PATH, PLOT_PATH, "--summary", "--json", "f.npy"});
    ASSERT_EQ(summary.status, 0) << summary.err;
    EXPECT_EQ(summary.err, "");
    write_text(path("figures.json"), summary.out);
    const emulated_run checked = run_command(
        dir_, {PYTHON_PATH, FRAMES_CHECK, "dark", path("figures.json"), "3", "FS1-0042"});
    EXPECT_EQ(checked.status, 0) << checked.err;
}

}  // namespace
