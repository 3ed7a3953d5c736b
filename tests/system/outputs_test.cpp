// The tool's outputs on the real USB stack, named as users name them:
// through standard output (into a file or a pipe), a FIFO, a disk that fills
// up; and what a stop or a hard end before the capture leaves of them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "emulated_run.h"

namespace {

constexpr int frame_bytes = 38400;

class OutputsSystemTest : public emulated_run_test {
  protected:
    // The type-0 frames a summary line counts, or -1 when it is not one
    // naming `report`.
    static int type0_in(const std::string& summary, const std::string& report) {
        const std::string tail = ") -> " + report + "\n";
        const std::size_t at = summary.find("(type0=");
        if (summary.rfind("captured ", 0) != 0 || at == std::string::npos ||
            summary.size() < tail.size() ||
            summary.compare(summary.size() - tail.size(), tail.size(), tail) != 0) {
            return -1;
        }
        return static_cast<int>(std::strtol(summary.c_str() + at + 7, nullptr, 10));
    }

    static long long size_of(const std::string& file) {
        struct stat status {};
        return stat(file.c_str(), &status) == 0 ? status.st_size : -1;
    }

    // numpy's own reading of a .npy: its frame count, or what went wrong.
    std::string numpy_frames(const std::string& file) {
        const emulated_run loaded =
            run_command(dir_, {PYTHON_PATH, "-c",
                               "import sys, numpy; a = numpy.load(sys.argv[1]); "
                               "assert a.shape[1:] == (120, 160) and a.dtype == '<u2', a.shape; "
                               "print(a.shape[0])",
                               file});
        return loaded.status == 0 ? loaded.out : loaded.err;
    }
};

// Named through standard output (/dev/stdout, /dev/fd/1, /proc/self/fd/1),
// an output is written there whole and alone, into a file as into a pipe;
// the summary line goes to standard error.
TEST_F(OutputsSystemTest, AnOutputNamedThroughStandardOutputIsAloneThere) {
    const struct {
        const char* name;
        const char* script;  // $1: frame_stats; "": frame_stats ARGS into the test's pipe
        std::vector<std::string> args;
        const char* report;
    } cases[] = {
        {"frames into a file", R"("$1" --frames /dev/stdout 5 r.txt > out)", {}, "r.txt"},
        {"frames into a pipe", "", {"--frames", "/proc/self/fd/1", "5", "r.txt"}, "r.txt"},
        {"report into a file", R"("$1" 5 /dev/fd/1 > out)", {}, "/dev/fd/1"},
        {"trace into a file", R"("$1" --trace /dev/stdout 5 r.txt > out)", {}, "r.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const emulated_run r = run({.args = c.args, .script = c.script});
        ASSERT_EQ(r.status, 0) << r.err;
        const int type0 = type0_in(r.err, c.report);
        ASSERT_GT(type0, 0) << r.err;
        const std::string name(c.name);
        if (name == "frames into a file") {
            EXPECT_EQ(size_of(path("out")), 1LL * type0 * frame_bytes);
        } else if (name == "frames into a pipe") {
            EXPECT_EQ(r.out.size(), std::size_t{1} * type0 * frame_bytes);
        } else if (name == "report into a file") {
            expect_complete_report(path("out"), type0);
        } else {
            // The trace replays to the same run.
            const emulated_run replayed = run_command(dir_, {EMULATOR_PATH, "--replay", path("out"),
                                                             "--", FRAME_STATS_PATH, "5", "r.txt"});
            EXPECT_EQ(replayed.status, 0) << replayed.err;
            EXPECT_EQ(replayed.out, r.err);
        }
    }
}

// A .npy must be a regular file: a FIFO is refused at once, not after a
// reader has come.
TEST_F(OutputsSystemTest, NpyOnAFifoIsRefusedWithoutWaiting) {
    ASSERT_EQ(mkfifo(path("ff.npy").c_str(), 0600), 0);
    const emulated_run r = run_command(
        dir_, {"/usr/bin/timeout", "20", FRAME_STATS_PATH, "--frames", "ff.npy", "5", "r.txt"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err,
              "frame_stats: open the frames file 'ff.npy': a .npy file must be a regular file "
              "(another name gives a raw stream)\n");
}

// Stopped while a frames or trace FIFO waits for its reader: no camera was
// opened, and the one line says so.
TEST_F(OutputsSystemTest, StopWhileAFifoWaitsForItsReaderSaysWhy) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    for (const char* option : {"--frames", "--trace"}) {
        for (const int signal : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(std::string(option) + " " + std::to_string(signal));
            run_control control;
            control.signal = signal;
            control.signal_delay_ms = 1000;
            const emulated_run r =
                run_command(dir_, {FRAME_STATS_PATH, option, "fifo", "5", "r.txt"}, control);
            EXPECT_EQ(r.status, 128 + signal);
            EXPECT_EQ(r.err, std::string("frame_stats: stopped by ") +
                                 (signal == SIGTERM ? "SIGTERM" : "SIGINT") +
                                 " before the capture; no camera had been opened and no report "
                                 "was written ('r.txt' is as it was: a previous report there is "
                                 "kept)\n");
            EXPECT_FALSE(file_exists(path("r.txt")));
        }
    }
}

// A hard end during start-up, long before the first frame, leaves a new
// .npy that loads: an empty array.
TEST_F(OutputsSystemTest, HardEndBeforeTheCaptureLeavesAnEmptyArray) {
    run_control control;
    control.how = stop_by::signal_tool;
    control.signal = SIGKILL;
    control.signal_after_file = "f.npy";
    control.signal_delay_ms = 200;  // the start-up takes over a second
    const emulated_run r = run({.args = {"--frames", "f.npy", "5", "r.txt"}}, control);
    EXPECT_NE(r.status, 0);
    // The report is made only once the capture begins.
    ASSERT_FALSE(file_exists(path("r.txt"))) << "the kill came after the start-up";
    EXPECT_EQ(numpy_frames("f.npy"), "0\n");
}

// A disk that fills up (a 2 MB tmpfs of its own) ends the capture with
// status 5, and the file holds exactly the whole frames written: the .npy
// header counts them, numpy and the plot tool read them all.
TEST_F(OutputsSystemTest, FullDiskLeavesTheWholeFramesCounted) {
    const std::string script =
        "mount -t tmpfs -o size=2m tmpfs disk || exit\n"
        "for f in f.npy f.raw; do\n"
        "  \"$1\" --frame-period 2 --scenario default -- \"$2\" --frames disk/$f 200 r.txt "
        "    > $f.out 2> $f.err\n"
        "  echo $? > $f.status; cp disk/$f .; rm disk/$f\n"
        "done\n";
    ASSERT_EQ(mkdir(path("disk").c_str(), 0700), 0);
    const emulated_run r =
        run_command(dir_, {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh",
                           "-c", script, "sh", EMULATOR_PATH, FRAME_STATS_PATH});
    // Without the privilege to make a mount namespace or mount in it (a
    // container), there is no disk to fill.
    if (!file_exists(path("f.raw.status"))) {
        GTEST_SKIP() << "no tmpfs can be mounted here: " << r.err;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char* name : {"f.npy", "f.raw"}) {
        SCOPED_TRACE(name);
        const std::string file(name);
        EXPECT_EQ(read_file(path(file + ".status")), "5\n");
        EXPECT_EQ(read_file(path(file + ".err")),
                  "frame_stats: write the frames to 'disk/" + file +
                      "': No space left on device; the frames are incomplete\n");
        const long long header = file == "f.npy" ? 128 : 0;
        const long long size = size_of(path(file));
        ASSERT_GT(size, header + frame_bytes);
        EXPECT_EQ((size - header) % frame_bytes, 0) << size << " bytes";
        const long long frames = (size - header) / frame_bytes;
        if (file == "f.npy") {
            EXPECT_EQ(numpy_frames(file), std::to_string(frames) + "\n");
            const emulated_run summary =
                run_command(dir_, {PYTHON_PATH, PLOT_PATH, "--summary", file});
            EXPECT_EQ(summary.status, 0) << summary.err;
            EXPECT_EQ(summary.out.rfind("frames " + std::to_string(frames) + "\n", 0), 0u)
                << summary.out;
        }
    }
}

// The replay on the virtual clock gives the frames on standard output byte
// for byte, zero bytes included, as the recorded run gave them.
TEST_F(OutputsSystemTest, VirtualReplayGivesBinaryStandardOutputWhole) {
    const emulated_run recorded =
        run({.args = {"--trace", "t.trace", "--frames", "-", "3", "r.txt"}});
    ASSERT_EQ(recorded.status, 0) << recorded.err;
    ASSERT_NE(recorded.out.find('\0'), std::string::npos) << "no zero byte to carry";
    const emulated_run replayed = run_command(dir_, {VIRTUAL_REPLAY_PATH, path("t.trace")});
    EXPECT_EQ(replayed.status, 0) << replayed.err;
    EXPECT_EQ(replayed.err, recorded.err);
    EXPECT_TRUE(replayed.out == recorded.out)
        << replayed.out.size() << " bytes, recorded " << recorded.out.size();
}

}  // namespace
