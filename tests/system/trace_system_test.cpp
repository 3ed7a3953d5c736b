// A run recorded with --trace against each emulated camera, played back: on
// the real USB stack by frame_stats_emulator --replay, and on the virtual
// clock by frame_stats_virtual_replay. Both must give the recorded report,
// output and status; a tool that behaves differently must fail with its
// first difference.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "emulated_run.h"

namespace {

constexpr int status_diverged = 123;
constexpr int status_refused = 122;

struct process_run {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `args` in `dir` with standard output and error into files there.
process_run run_in(const std::string& dir, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = dir + "/.stdout";
    const std::string err = dir + "/.stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out_fd < 0 || err_fd < 0 || chdir(dir.c_str()) != 0) _exit(126);
        dup2(out_fd, STDOUT_FILENO);
        dup2(err_fd, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    process_run run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_file(out);
    run.err = read_file(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    return run;
}

std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

std::string without_silence_time(const std::string& err) {
    static const std::regex seconds(R"(no frame for [0-9]+\.[0-9] s)");
    return std::regex_replace(err, seconds, "no frame for N s");
}

struct scenario_case {
    const char* scenario;
    std::vector<std::string> args;  // after --trace FILE; the report is always r.txt
    int status;
};

void PrintTo(const scenario_case& c, std::ostream* os) {
    *os << c.scenario;
}

class TraceReplay : public testing::TestWithParam<scenario_case> {
  protected:
    void SetUp() override {
        for (std::string* dir : {&recorded_, &real_, &virtual_}) {
            *dir = make_temp_dir();
            ASSERT_FALSE(dir->empty());
        }
    }
    void TearDown() override {
        for (const std::string& dir : {recorded_, real_, virtual_}) remove_dir(dir);
    }

    // Records `args` against `scenario` into recorded_/t.trace.
    process_run record(const std::string& scenario, const std::vector<std::string>& args) {
        return run_in(recorded_, with({EMULATOR_PATH, "--scenario", scenario, "--frame-period", "5",
                                       "--", FRAME_STATS_PATH, "--trace", "t.trace"},
                                      args));
    }
    process_run replay_real(const std::vector<std::string>& args) {
        return run_in(
            real_, with({EMULATOR_PATH, "--replay", recorded_ + "/t.trace", "--", FRAME_STATS_PATH},
                        args));
    }

    std::string recorded_;
    std::string real_;
    std::string virtual_;
};

TEST_P(TraceReplay, GivesTheRecordedReportOutputAndStatusOnBothStacks) {
    const scenario_case& c = GetParam();
    const std::vector<std::string> args = with(c.args, {"r.txt"});
    const process_run recorded = record(c.scenario, args);
    ASSERT_EQ(recorded.status, c.status) << recorded.out << recorded.err;
    ASSERT_TRUE(file_exists(recorded_ + "/t.trace"));

    const process_run real = replay_real(args);
    const process_run virtual_clock =
        run_in(virtual_, {VIRTUAL_REPLAY_PATH, recorded_ + "/t.trace"});
    const bool report = file_exists(recorded_ + "/r.txt");
    for (const auto& [name, run, dir] : {std::tuple{"real USB stack", real, real_},
                                         std::tuple{"virtual clock", virtual_clock, virtual_}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run.status, recorded.status) << run.err;
        EXPECT_EQ(run.out, recorded.out);
        // How long the device was silent is measured on the host's clock,
        // which the real stack does not replay to the tenth of a second.
        if (run.err != recorded.err) {
            EXPECT_EQ(without_silence_time(run.err), without_silence_time(recorded.err));
            EXPECT_STREQ(name, "real USB stack") << run.err;
        }
        ASSERT_EQ(file_exists(dir + "/r.txt"), report);
        if (report) {
            EXPECT_TRUE(read_file(dir + "/r.txt") == read_file(recorded_ + "/r.txt"));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, TraceReplay,
    testing::Values(scenario_case{"default", {"5"}, 0}, scenario_case{"stall", {"200"}, 4},
                    scenario_case{"unplug", {"200"}, 4}, scenario_case{"short_payloads", {"2"}, 0},
                    scenario_case{"bad_magic", {"2"}, 0},
                    scenario_case{"repeated_sequences", {"2"}, 0},
                    scenario_case{"no_type0", {"5"}, 3}, scenario_case{"no_device", {"5"}, 1},
                    scenario_case{"refuses_open", {"5"}, 1}, scenario_case{"two_devices", {"5"}, 0},
                    scenario_case{"refuses_first", {"5"}, 0},
                    scenario_case{"two_cameras", {"-d", "FS1-0042", "5"}, 0}),
    [](const auto& info) { return std::string(info.param.scenario); });

// The recorded run captured 3 frames; a tool run with other arguments, or
// a program that talks to no device, is stopped at its first difference.
TEST_F(TraceReplay, AChangedToolFailsWithItsFirstDifference) {
    ASSERT_EQ(record("default", {"3", "r.txt"}).status, 0);
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> difference;
    } cases[] = {
        {{"4", "r.txt"},
         {" differs: the program asked for bulk_transfer 0x81 length 64; the trace holds "
          "clear_halt 0x03 -> LIBUSB_SUCCESS"}},
        {{"2", "r.txt"},
         {" differs: the program asked for clear_halt 0x03; the trace holds bulk_transfer 0x81 "
          "length 64 timeout 200 -> LIBUSB_SUCCESS, 28 bytes"}},
        {{"--version"},
         {"the program ended after 0 calls; the trace holds ",
          " more, the first: set_configuration 2 -> LIBUSB_SUCCESS"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        const process_run run = replay_real(c.args);
        EXPECT_EQ(run.status, status_diverged);
        // After what the tool itself said on standard error.
        EXPECT_NE(run.err.find("frame_stats_emulator: the replay of "), std::string::npos)
            << run.err;
        for (const std::string& part : c.difference) {
            EXPECT_NE(run.err.find(part), std::string::npos) << run.err;
        }
    }
}

// A trace that cannot be trusted is refused by both replays before anything
// runs: a distinct status and one line that names the byte and the fault.
TEST_F(TraceReplay, ADamagedOrCutTraceIsRefusedWithItsOffset) {
    ASSERT_EQ(record("default", {"3", "r.txt"}).status, 0);
    const std::string whole = read_file(recorded_ + "/t.trace");
    std::string flipped = whole;
    flipped[whole.size() / 2] = static_cast<char>(flipped[whole.size() / 2] ^ 0x10);
    const struct {
        const char* name;
        std::string bytes;
        std::string error;  // after "TRACE: byte N: "
    } cases[] = {
        {"flipped bit", flipped, "checksum mismatch (this record or one before it is damaged)"},
        {"cut short", whole.substr(0, whole.size() / 2),
         "the trace ends without its end record (the recorded run was cut short)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = recorded_ + "/damaged.trace";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(c.bytes.data(), 1, c.bytes.size(), f);
        std::fclose(f);
        const std::regex line("^frame_stats_(emulator|virtual_replay): " + path +
                              ": byte [0-9]+: " +
                              std::regex_replace(c.error, std::regex(R"([()])"), R"(\$&)") + "\n$");
        const process_run real =
            run_in(real_, {EMULATOR_PATH, "--replay", path, "--", FRAME_STATS_PATH, "3", "r.txt"});
        const process_run virtual_clock = run_in(virtual_, {VIRTUAL_REPLAY_PATH, path});
        for (const process_run& run : {real, virtual_clock}) {
            EXPECT_EQ(run.status, status_refused);
            EXPECT_EQ(run.out, "");
            EXPECT_TRUE(std::regex_match(run.err, line)) << run.err;
        }
        EXPECT_FALSE(file_exists(real_ + "/r.txt"));
    }
}

// A run stopped with Ctrl-C while the camera streams: the stop is replayed
// where it came, on both stacks, to the same report and status.
TEST_F(TraceReplay, AStoppedRunReplaysWithItsStop) {
    run_control stop;
    stop.how = stop_by::signal_tool;
    stop.signal = SIGINT;
    stop.signal_after_file = "r.txt";
    stop.signal_delay_ms = 100;
    const emulated_run recorded =
        run_command(recorded_,
                    {EMULATOR_PATH, "--frame-period", "5", "--", FRAME_STATS_PATH, "--trace",
                     "t.trace", "2000", "r.txt"},
                    stop);
    ASSERT_EQ(recorded.status, 130) << recorded.err;

    const process_run real = replay_real({"2000", "r.txt"});
    const process_run virtual_clock =
        run_in(virtual_, {VIRTUAL_REPLAY_PATH, recorded_ + "/t.trace"});
    for (const auto& [name, run, dir] : {std::tuple{"real USB stack", real, real_},
                                         std::tuple{"virtual clock", virtual_clock, virtual_}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run.status, 130) << run.err;
        EXPECT_EQ(run.out, recorded.out);
        EXPECT_TRUE(read_file(dir + "/r.txt") == read_file(recorded_ + "/r.txt"));
    }
}

}  // namespace
