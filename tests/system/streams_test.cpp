// The tool's outputs at their limits: a FIFO report with no reader yet or a
// slow one, standard output without a reader or full, and standard error
// that is not read. The report is whole or not claimed, and the camera is
// stopped before the tool can block on a message.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <string>

#include "system_checks.h"

namespace {

// A FIFO without a reader as the report: the run waits for one, and the
// first stop signal ends the wait: the device is stopped, no report.
TEST_F(SystemTest, StopSignalEndsTheWaitForAReaderOfAFifoReport) {
    ASSERT_EQ(mkfifo(path("r.fifo").c_str(), 0600), 0);
    run_control control;
    control.signal = SIGINT;
    control.signal_delay_ms = 3500;  // start-up and synchronisation take about 2 s
    const emulated_run r = run({.args = {"25", "r.fifo"}}, control);

    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.out, "");
    const std::size_t nudged = index_of(r, "1-1", nudge);
    const std::size_t stop = index_of(r, "1-1", "command 03 74b6b66b ok");
    ASSERT_LT(stop, r.log.size());
    EXPECT_LT(nudged, stop);
    // Only the frame that ended the synchronisation was read.
    EXPECT_EQ(count_between(r, nudged, stop, payload_ok), 1);
    EXPECT_GE(r.log[stop].ms, 3500 - slack_ms);
}

// frame_stats | head -c0: the summary line cannot be delivered. That does
// not end the tool by SIGPIPE: the report is whole and the device stopped.
TEST_F(SystemTest, StandardOutputWithoutAReaderDoesNotEndTheTool) {
    run_control control;
    control.stdout_closed = true;
    const emulated_run r = run({.args = {"5", "r.txt"}}, control);

    EXPECT_NE(r.status, 128 + SIGPIPE);
    EXPECT_LT(r.status, 128);
    const int type0 =
        static_cast<int>(split_lines(read_file(path("r.txt"))).size()) - section_lines;
    EXPECT_GE(type0, 4);
    expect_complete_report(path("r.txt"), type0);
    EXPECT_LT(index_of(r, "1-1", "command 03 74b6b66b ok"), r.log.size());
}

// frame_stats > /dev/full, and with standard output closed: the summary line
// is lost, which is a failure (status 6) said in one line; the report is
// whole (and holds nothing meant for standard output) and the device stopped.
TEST_F(SystemTest, LostSummaryLineIsAFailure) {
    const struct {
        const char* redirect;
        const char* reason;
    } cases[] = {
        {"> /dev/full", "No space left on device"},
        {">&-", "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.redirect);
        run_request request;
        request.script = std::string("\"$1\" 3 r.txt ") + c.redirect + "; echo $? > status";
        const emulated_run r = run(request);

        EXPECT_EQ(read_file(path("status")), "6\n");
        EXPECT_EQ(r.err, std::string("frame_stats: write standard output: ") + c.reason + "\n");
        expect_complete_report(path("r.txt"), 3);
        EXPECT_LT(index_of(r, "1-1", "command 03 74b6b66b ok"), r.log.size());
    }
}

// Standard error a pipe that is full and not read: the camera is stopped
// before the reason line is written, so a blocked line cannot keep it
// running. Once the tool blocks on that line, a listing opens the camera (the
// marker in the device log); then the pipe is read and the line arrives.
TEST_F(SystemTest, CameraIsStoppedBeforeTheReasonLineIsWritten) {
    const struct {
        const char* report;
        const char* line;
    } cases[] = {
        {"/dev/full",
         "frame_stats: write the report '/dev/full': No space left on device; the report is "
         "incomplete\n"},
        {"missing/r.txt",
         "frame_stats: open the report 'missing/r.txt': No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        run_request request;
        request.script = std::string(
                             "mkfifo e; head -c 70000 /dev/zero > e & exec 3< e;"
                             "\"$1\" 5 ") +
                         c.report +
                         " 2> e & tool=$!; i=0;"
                         "until case $(cat /proc/$tool/wchan) in *pipe_write*) true;;"
                         " *) false;; esac || [ $i -ge 1200 ]; do sleep 0.05; i=$((i+1)); done;"
                         "\"$1\" --list > list.txt;"
                         "tr -d '\\000' <&3 > err.txt & wait $tool; echo $?; wait; rm e";
        const emulated_run r = run(request);

        EXPECT_EQ(r.out, "2\n") << r.err;
        EXPECT_EQ(read_file(path("err.txt")), c.line);
        std::size_t marker = r.log.size();
        for (std::size_t i = 0; i < r.log.size(); ++i) {
            if (r.log[i].device == "1-1" && r.log[i].text == "open") marker = i;
        }
        EXPECT_LT(index_of(r, "1-1", "command 03 74b6b66b ok"), marker);
    }
}

// A FIFO report whose reader is slower than the capture: the tool waits for
// it, and the report arrives whole.
TEST_F(SystemTest, FifoReportWithASlowReaderArrivesWhole) {
    ASSERT_EQ(mkfifo(path("r.fifo").c_str(), 0600), 0);
    run_request request;
    request.script =
        "python3 -c 'import sys, time\n"
        "src = open(\"r.fifo\", \"rb\"); out = open(\"copy.txt\", \"wb\")\n"
        "time.sleep(1)\n"
        "while True:\n"
        "    chunk = src.read1(4096)\n"
        "    if not chunk: break\n"
        "    out.write(chunk); time.sleep(0.005)\n' &"
        "\"$1\" 100 r.fifo; echo $?; wait";
    const emulated_run r = run(request);

    ASSERT_EQ(r.out.substr(r.out.size() - 2), "0\n") << r.out << r.err;
    const summary s = parse_summary(r.out);
    EXPECT_EQ(s.frames, 100);
    expect_complete_report(path("copy.txt"), s.type0);
    EXPECT_LT(index_of(r, "1-1", "command 03 74b6b66b ok"), r.log.size());
}

}  // namespace
