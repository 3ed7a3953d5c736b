// Two emulated cameras on the real USB stack: listing them, choosing one by
// port path or serial number, two runs at once on the two, and two runs on
// one camera, where the kernel's exclusive claim refuses the second.
//
// The scenario "two_cameras": 1-1 (address 2, serial FS1-0042, sensor near
// 2000) and 1-2 (address 3, no serial, sensor near 3000). libusb lists 1-2
// first; --list sorts them by port path.

#include <gtest/gtest.h>

#include <string>

#include "emulated_run.h"

namespace {

const std::string both_free =
    "1-1 001:002 serial=FS1-0042 ok\n"
    "1-2 001:003 serial=- ok\n";

using SeveralCameras = emulated_run_test;

bool is_traffic(const log_event& e) {
    return e.words[0] == "claim" || e.words[0] == "command" || e.words[0] == "set_configuration" ||
           e.words[0] == "clear_halt" || e.words[0] == "in";
}

int count(const emulated_run& r, const std::string& device, const std::string& text) {
    int n = 0;
    for (const log_event& e : r.log) n += e.device == device && e.text == text;
    return n;
}

// The mean of the first frame line of a complete report, or -1.
int first_mean(const std::string& report, int& lines) {
    const std::vector<std::string> all = split_lines(read_file(report));
    lines = static_cast<int>(all.size());
    if (all.empty() || all[0].rfind("FRAME ", 0) != 0) return -1;
    const std::size_t at = all[0].find("mean=");
    return at == std::string::npos ? -1 : std::stoi(all[0].substr(at + 5));
}

TEST_F(SeveralCameras, ListShowsBothByPortPathAndTouchesNothing) {
    const emulated_run r = run({.scenario = "two_cameras", .args = {"--list"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, both_free);
    EXPECT_EQ(r.err, "");
    // Each camera was opened and asked for its strings, nothing more.
    for (const log_event& e : r.log) EXPECT_FALSE(is_traffic(e)) << e.device << " " << e.text;
    EXPECT_EQ(count(r, "1-1", "get_string 3 ok"), 1);
    EXPECT_EQ(count(r, "1-2", "get_string 3 ok"), 0);  // it has no serial number
    EXPECT_FALSE(file_exists(path("frame_stats.txt")));
}

struct choice_case {
    const char* name;
    std::vector<std::string> options;
    const char* used;
    const char* other;
    int mean_above;  // the chosen sensor's level: 1-1 near 2000, 1-2 near 3000
};

class Choice : public SeveralCameras, public ::testing::WithParamInterface<choice_case> {};

TEST_P(Choice, CapturesFromTheChosenCamera) {
    const choice_case& c = GetParam();
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"20", "r.txt"});
    const emulated_run r = run({.scenario = "two_cameras", .args = args});

    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("captured 20 frames ", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(count(r, c.used, "claim 0 ok"), 1);
    EXPECT_EQ(count(r, c.used, "command 03 74b6b66b ok"), 1);
    for (const log_event& e : r.log) {
        if (e.device == c.other) {
            EXPECT_FALSE(is_traffic(e)) << e.text;
        }
    }
    int lines = 0;
    const int mean = first_mean(path("r.txt"), lines);
    EXPECT_GT(mean, c.mean_above);
    EXPECT_LT(mean, c.mean_above + 800);
    EXPECT_GT(lines, section_lines);
}

INSTANTIATE_TEST_SUITE_P(
    Selectors, Choice,
    ::testing::Values(choice_case{"PathOfTheSecondListed", {"-d", "1-1"}, "1-1", "1-2", 1800},
                      choice_case{"Serial", {"--device=FS1-0042"}, "1-1", "1-2", 1800},
                      choice_case{"PathOfTheFirstListed", {"-d", "1-2"}, "1-2", "1-1", 2800}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SeveralCameras, NoMatchSaysNoDeviceAndNamesWhatIsAttached) {
    const emulated_run r = run({.scenario = "two_cameras", .args = {"-d", "1-3", "5", "r.txt"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "no device\n");
    EXPECT_EQ(r.err,
              "frame_stats: select camera: no camera has the port path or serial number '1-3'; "
              "attached: 1-1 001:002 serial=FS1-0042 ok, 1-2 001:003 serial=- ok\n");
    for (const log_event& e : r.log) EXPECT_FALSE(is_traffic(e)) << e.device << " " << e.text;
    EXPECT_FALSE(file_exists(path("r.txt")));
}

TEST_F(SeveralCameras, TwoRunsAtOnceOnTheTwoCamerasBothComplete) {
    run_request request{.scenario = "two_cameras"};
    request.script =
        "\"$1\" -d 1-1 100 a.txt > a.out 2> a.err & first=$!;"
        "\"$1\" -d 1-2 100 b.txt > b.out 2> b.err; second=$?;"
        "wait $first; echo \"$? $second\"";
    const emulated_run r = run(request);

    ASSERT_EQ(r.out, "0 0\n") << r.err;
    EXPECT_EQ(read_file(path("a.out")).rfind("captured 100 frames ", 0), 0u);
    EXPECT_EQ(read_file(path("b.out")).rfind("captured 100 frames ", 0), 0u);
    EXPECT_EQ(read_file(path("a.err")) + read_file(path("b.err")), "");
    int lines_a = 0;
    int lines_b = 0;
    EXPECT_LT(first_mean(path("a.txt"), lines_a), 2800);
    EXPECT_GT(first_mean(path("b.txt"), lines_b), 2800);
    EXPECT_GT(lines_a, section_lines);
    EXPECT_GT(lines_b, section_lines);
    for (const char* device : {"1-1", "1-2"}) {
        EXPECT_EQ(count(r, device, "claim 0 ok"), 1) << device;
        EXPECT_EQ(count(r, device, "command 03 74b6b66b ok"), 1) << device;
    }
    // The two captures overlapped: each camera delivered frames while the
    // other did.
    long first_end = 0;
    long second_start = -1;
    for (const log_event& e : r.log) {
        if (e.text != "in 81 40000 38428 ok") continue;
        if (e.device == "1-1") first_end = e.ms;
        if (e.device == "1-2" && second_start < 0) second_start = e.ms;
    }
    EXPECT_LT(second_start, first_end);
}

// The kernel lets one program at a time hold a camera: a second run on it is
// refused at the claim, says why and sends the camera nothing; the first run
// goes on untouched; --list shows the camera busy until the first run ends.
TEST_F(SeveralCameras, SecondRunOnOneCameraIsRefusedAndTheFirstCompletes) {
    run_request request{.scenario = "two_cameras"};
    request.script =
        "\"$1\" -d 1-1 300 a.txt > a.out 2> a.err & first=$!;"
        // The report appears when the capture begins, the claim long held.
        "while [ ! -e a.txt ]; do sleep 0.02; done;"
        "\"$1\" -d FS1-0042 5 b.txt > b.out 2> b.err; second=$?;"
        "\"$1\" --list > during.list;"
        "wait $first; first=$?;"
        "\"$1\" --list > after.list;"
        "echo \"$first $second\"";
    const emulated_run r = run(request);

    ASSERT_EQ(r.out, "0 1\n") << r.err;
    EXPECT_EQ(read_file(path("b.out")), "");
    EXPECT_EQ(read_file(path("b.err")),
              "frame_stats: claim interface 0 of camera 1-1: LIBUSB_ERROR_BUSY: another program "
              "holds the camera; 'frame_stats --list' shows which cameras are free\n");
    EXPECT_FALSE(file_exists(path("b.txt")));
    EXPECT_EQ(read_file(path("during.list")),
              "1-1 001:002 serial=FS1-0042 busy\n1-2 001:003 serial=- ok\n");
    EXPECT_EQ(read_file(path("after.list")), both_free);

    // The first run: all 300 frames, a complete report, nothing on stderr.
    const std::string first = read_file(path("a.out"));
    EXPECT_EQ(first.rfind("captured 300 frames ", 0), 0u) << first;
    EXPECT_EQ(read_file(path("a.err")), "");
    int lines = 0;
    first_mean(path("a.txt"), lines);
    EXPECT_GT(lines, section_lines);
    // One claim granted and one refused; the refused run sent no command:
    // six start-up commands, the nudge and the stop command, all the first's.
    EXPECT_EQ(count(r, "1-1", "claim 0 ok"), 1);
    EXPECT_EQ(count(r, "1-1", "claim 0 busy"), 1);
    int commands = 0;
    for (const log_event& e : r.log) commands += e.device == "1-1" && e.words[0] == "command";
    EXPECT_EQ(commands, 8);
}

// Without -d a run takes the first camera it can claim: while another run
// holds the camera libusb lists first (1-2), it captures from 1-1, and the
// held camera's run goes on untouched.
TEST_F(SeveralCameras, RunWithoutSelectorPassesOverABusyFirstCamera) {
    run_request request{.scenario = "two_cameras"};
    request.script =
        "\"$1\" -d 1-2 300 a.txt > a.out 2> a.err & first=$!;"
        "while [ ! -e a.txt ]; do sleep 0.02; done;"
        "\"$1\" 5 b.txt > b.out 2> b.err; second=$?;"
        "wait $first; echo \"$? $second\"";
    const emulated_run r = run(request);

    ASSERT_EQ(r.out, "0 0\n") << r.err;
    EXPECT_EQ(read_file(path("b.out")), "captured 5 frames (type0=5 type1=0) -> b.txt\n");
    EXPECT_EQ(read_file(path("a.err")) + read_file(path("b.err")), "");
    EXPECT_EQ(read_file(path("a.out")).rfind("captured 300 frames ", 0), 0u);
    int lines = 0;
    EXPECT_LT(first_mean(path("b.txt"), lines), 2800);  // 1-1's sensor
    EXPECT_EQ(count(r, "1-1", "claim 0 ok"), 1);
    EXPECT_EQ(count(r, "1-2", "claim 0 ok"), 1);
    EXPECT_EQ(count(r, "1-2", "claim 0 busy"), 1);
    int commands = 0;
    for (const log_event& e : r.log) commands += e.device == "1-2" && e.words[0] == "command";
    EXPECT_EQ(commands, 8);  // the first run's alone
}

}  // namespace
