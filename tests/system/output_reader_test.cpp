// Outputs whose reader goes away or stops reading: a report or trace written
// into a pipe or FIFO must neither end frame_stats nor hold it for ever, and
// the camera always gets its stop sequence.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include "emulated_run.h"

namespace {

using OutputReader = emulated_run_test;

const std::string stop_command = "command 03 74b6b66b ok";

bool device_stopped(const emulated_run& r) {
    return !events(r, "1-1", stop_command).empty();
}

// A stop signal to the emulator (passed on to frame_stats) after `delay_ms`,
// and SIGKILL 8 s later should frame_stats still not have ended.
run_control stop_after(long delay_ms) {
    run_control control;
    control.signal = SIGINT;
    control.signal_delay_ms = delay_ms;
    control.second_signal = SIGKILL;
    control.second_signal_delay_ms = 8000;
    return control;
}

// Reads a FIFO as a program that stops reading would: everything until
// `reads_for_ms` after it opened, then nothing, holding it open until told
// to go. The pipe holds one page, so that it fills at once.
class fifo_reader {
  public:
    fifo_reader(const std::string& path, long reads_for_ms) {
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        if (fd_ >= 0) fcntl(fd_, F_SETPIPE_SZ, 4096);
        thread_ = std::thread([this, reads_for_ms] { read_until(reads_for_ms); });
    }
    ~fifo_reader() {
        done_ = true;
        thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    fifo_reader(const fifo_reader&) = delete;
    fifo_reader& operator=(const fifo_reader&) = delete;

  private:
    void read_until(long reads_for_ms) {
        const auto until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(reads_for_ms);
        char buffer[4096];
        while (!done_ && std::chrono::steady_clock::now() < until) {
            pollfd ready{fd_, POLLIN, 0};
            if (poll(&ready, 1, 20) > 0) (void)!read(fd_, buffer, sizeof buffer);
        }
    }

    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// frame_stats 60 /dev/stdout | head -2: the reader goes away mid-run. The
// report could not be written whole: status 2 and its reason, not death by
// SIGPIPE, and the camera is stopped.
TEST_F(OutputReader, AReportReaderThatGoesAwayIsAReportNotWrittenWhole) {
    run_control control;
    control.stdout_lines = 2;
    const emulated_run r = run({.args = {"60", "/dev/stdout"}}, control);

    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out.rfind("FRAME 0 type0 ", 0), 0u) << r.out;
    EXPECT_EQ(r.err,
              "frame_stats: write the report '/dev/stdout': Broken pipe; the report is "
              "incomplete\n");
    EXPECT_TRUE(device_stopped(r));
}

// A reader that stops reading, before the stop signal or as it comes (the
// profile sections then find the pipe full): the wait ends 2 s after the
// stop, the report is not whole (status 2) and the camera is stopped.
TEST_F(OutputReader, AStalledReportReaderIsWaitedForABoundedTimeAfterAStop) {
    struct stall_case {
        const char* name;
        long reads_for_ms;
    };
    const stall_case cases[] = {{"never reads", 0}, {"stops reading as the stop comes", 3300}};
    for (const stall_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fifo = path("r.fifo");
        unlink(fifo.c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        emulated_run r;
        {
            fifo_reader reader(fifo, c.reads_for_ms);
            // Start-up and synchronisation take about 2 s.
            r = run({.args = {"100000", "r.fifo"}}, stop_after(3500));
        }
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "frame_stats: write the report 'r.fifo': the reader took nothing for 2 s "
                  "after the stop request; the report is incomplete\n");
        EXPECT_TRUE(device_stopped(r));
    }
}

// A trace reader that stops reading during the capture, which then waits in
// a trace write: the trace is given up 2 s after the stop, and the run ends
// as the stop asks, with its whole report.
TEST_F(OutputReader, AStalledTraceReaderIsWaitedForABoundedTimeAfterAStop) {
    ASSERT_EQ(mkfifo(path("t.fifo").c_str(), 0600), 0);
    emulated_run r;
    {
        fifo_reader reader(path("t.fifo"), 3300);
        r = run({.args = {"--trace", "t.fifo", "100000", "r.txt"}}, stop_after(3500));
    }
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.err,
              "frame_stats: trace incomplete: cannot write 't.fifo': the reader took nothing for "
              "2 s after the stop request\n");
    EXPECT_TRUE(device_stopped(r));
    ASSERT_FALSE(r.out.empty());
    const int type0 = std::stoi(r.out.substr(r.out.find("type0=") + 6));
    expect_complete_report(path("r.txt"), type0);
}

// Frames streamed to standard output, a pipe whose reader stops reading (a
// viewer that hangs): the wait ends 2 s after the stop, the frames output is
// given up, and the camera is stopped with a whole report.
TEST_F(OutputReader, AStalledFramesReaderOnStandardOutputIsWaitedForABoundedTimeAfterAStop) {
    ASSERT_EQ(mkfifo(path("s.fifo").c_str(), 0600), 0);
    emulated_run r;
    {
        fifo_reader reader(path("s.fifo"), 0);
        r = run({.script = "exec \"$1\" --frames - 100000 r.txt >s.fifo"}, stop_after(3500));
    }
    EXPECT_EQ(r.status, 5) << r.err;
    // The summary line goes to standard error while frames take standard output.
    const std::size_t reason = r.err.find("frame_stats: ");
    ASSERT_NE(reason, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(reason),
              "frame_stats: write the frames to standard output: the reader took nothing for 2 s "
              "after the stop request; the frames are incomplete\n");
    EXPECT_TRUE(device_stopped(r));
    const int type0 = std::stoi(r.err.substr(r.err.find("type0=") + 6));
    expect_complete_report(path("r.txt"), type0);
}

// --trace to a FIFO nobody opens: one stop signal ends the wait, under the
// emulator too; no camera was opened, so none is sent anything, and the one
// line says so.
TEST_F(OutputReader, OneStopSignalEndsTheWaitForATraceReader) {
    ASSERT_EQ(mkfifo(path("t.fifo").c_str(), 0600), 0);
    const emulated_run r = run({.args = {"--trace", "t.fifo", "5", "r.txt"}}, stop_after(1000));

    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "frame_stats: stopped by SIGINT before the capture; no camera had been opened and "
              "no report was written ('r.txt' is as it was: a previous report there is kept)\n");
    EXPECT_TRUE(events(r, "1-1", "command").empty());
    EXPECT_FALSE(file_exists(path("r.txt")));
}

}  // namespace
