// What the tool shows a person: usage and version without touching the
// device, the options, the reason a present device could not be opened, and a
// progress line that only a terminal gets.

#include <gtest/gtest.h>
#include <libusb.h>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include "command_line.h"
#include "console/progress.h"
#include "platform/terminal.h"
#include "process_io.h"
#include "run_sequence.h"
#include "tool_harness.h"

namespace {
// `args` after the program name, kept alive for the options that point
// into them.
struct command_words {
    std::vector<std::string> words;
    explicit command_words(const std::vector<std::string>& args) : words(args) {
        words.insert(words.begin(), "frame_stats");
    }
    run_options parse() {
        std::vector<char*> argv;
        for (auto& w : words) argv.push_back(w.data());
        return parse_arguments(static_cast<int>(argv.size()), argv.data());
    }
};

class InfoArgument : public testing::TestWithParam<const char*> {};

TEST_P(InfoArgument, PrintsAndTouchesNeitherDeviceNorFile) {
    fake_usb::reset();
    fake_usb::add_device({});
    in_temp_dir cwd;

    const tool_run run = run_tool({GetParam(), "out.txt"});

    EXPECT_EQ(run.status, 0);
    const std::string expected =
        std::string(GetParam()) == "--version" ? "frame_stats " : "usage: ";
    EXPECT_EQ(run.out.rfind(expected, 0), 0u) << run.out;
    EXPECT_TRUE(fake_usb::calls().empty());
    EXPECT_FALSE(file_exists("frame_stats.txt"));
    EXPECT_FALSE(file_exists("out.txt"));
}

INSTANTIATE_TEST_SUITE_P(Arguments, InfoArgument, testing::Values("-h", "--help", "--version"));

// A mistyped option must not run a capture that overwrites the last report.
// The reason is one line that names the option (escaped, so that it stays one
// line) and points to --help.
struct usage_case {
    std::vector<std::string> args;
    std::string problem;  // the reason, quoted option and all
};

void PrintTo(const usage_case& c, std::ostream* os) {
    for (const auto& a : c.args) *os << '"' << a << "\" ";
}

class UsageError : public testing::TestWithParam<usage_case> {};

TEST_P(UsageError, OneLineNamesTheArgumentAndTouchesNeitherDeviceNorFile) {
    fake_usb::reset();
    fake_usb::add_device({});
    in_temp_dir cwd;
    testing::internal::CaptureStderr();
    const tool_run run = run_tool(GetParam().args);
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(run.status, 64);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(err,
              "frame_stats: " + GetParam().problem + "; 'frame_stats --help' shows the usage\n");
    EXPECT_TRUE(fake_usb::calls().empty());
    EXPECT_TRUE(std::filesystem::is_empty(cwd.dir));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, UsageError,
    testing::Values(
        usage_case{{"-V"}, "unknown option '-V'"},
        usage_case{{"--verbose"}, "unknown option '--verbose'"},
        usage_case{{"-help"}, "unknown option '-help'"},
        usage_case{{"--help=x"}, "unknown option '--help=x'"},
        usage_case{{"--lis"}, "unknown option '--lis'"},
        // Words that only begin with an option's name are not that option.
        usage_case{{"--traces", "t"}, "unknown option '--traces'"},
        usage_case{{"--framesx", "f"}, "unknown option '--framesx'"},
        usage_case{{"--devices", "1-1"}, "unknown option '--devices'"},
        usage_case{{"--lists"}, "unknown option '--lists'"},
        usage_case{{"--helpful"}, "unknown option '--helpful'"},
        usage_case{{"--version2"}, "unknown option '--version2'"},
        usage_case{{"--version", "-q"}, "unknown option '-q'"},
        // After COUNT or REPORT: a known option is misplaced, a typo unknown.
        usage_case{{"5", "--help"}, "option '--help' must come before COUNT and REPORT"},
        usage_case{{"5", "-d", "1-1"}, "option '-d' must come before COUNT and REPORT"},
        usage_case{{"5", "r.txt", "-x"}, "unknown option '-x'"},
        usage_case{{"5", "-V"}, "unknown option '-V'"},
        usage_case{{"-d"}, "option '-d' needs a SELECTOR (port path or serial number)"},
        usage_case{{"--device"}, "option '--device' needs a SELECTOR (port path or serial number)"},
        usage_case{{"--device="},
                   "option '--device=' needs a SELECTOR (port path or serial number)"},
        usage_case{{"-d", ""}, "option '-d' needs a SELECTOR (port path or serial number)"},
        // Given twice, the device as the trace.
        usage_case{{"-d", "a", "-d", "b"}, "option '--device' given twice"},
        usage_case{{"--device=a", "-db", "5"}, "option '--device' given twice"},
        usage_case{{"--trace", "a", "--trace=b"}, "option '--trace' given twice"},
        usage_case{{"--list", "5"}, "option '--list' takes no COUNT or REPORT"},
        usage_case{{"-l", "-d", "1-1"}, "option '--list' cannot be combined with --device"},
        usage_case{{"--frames"}, "option '--frames' needs a file name"},
        usage_case{{"--frames="}, "option '--frames' needs a file name"},
        usage_case{{"--frames", "a", "--frames=b"}, "option '--frames' given twice"},
        usage_case{{"--frames", "r.txt", "5", "r.txt"}, "option '--frames' names the report file"},
        usage_case{{"--frames", "frame_stats.txt"}, "option '--frames' names the report file"},
        usage_case{{"--trace", "t", "--frames", "t"}, "option '--frames' names the trace file"},
        // A frames file's record, FILE.json, is an output too.
        usage_case{{"--frames", "r", "5", "r.json"},
                   "the record of option '--frames' (FILE.json) names the report file"},
        usage_case{{"--trace", "f.npy.json", "--frames", "f.npy"},
                   "the record of option '--frames' (FILE.json) names the trace file"},
        usage_case{{"--list", "--frames", "-"}, "option '--list' cannot be combined with --frames"},
        usage_case{{"--list", "--until-stopped"},
                   "option '--list' cannot be combined with --until-stopped"},
        usage_case{{"--until-stopped=1"}, "unknown option '--until-stopped=1'"},
        usage_case{{"5", "--until-stopped"},
                   "option '--until-stopped' must come before COUNT and REPORT"},
        // Control characters are shown escaped, a long option cut.
        usage_case{{"--a\nb\x1b[2J"}, "unknown option '--a\\nb\\x1b[2J'"},
        usage_case{{"--" + std::string(5000, 'x')},
                   "unknown option '--" + std::string(62, 'x') + "...'"}));

// Help outranks the version, the version the list, in either order.
TEST(Arguments, HelpWinsOverVersionAndList) {
    fake_usb::reset();
    fake_usb::add_device({});
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help", "--version"},
                                                 {"--version", "-h"},
                                                 {"--list", "--help"},
                                                 {"-l", "--version", "--help"}}) {
        const tool_run run = run_tool(args);
        EXPECT_EQ(run.status, 0) << args[0];
        EXPECT_EQ(run.out.rfind("usage: frame_stats", 0), 0u) << args[0] << run.out;
    }
    EXPECT_EQ(run_tool({"-l", "--version"}).out.rfind("frame_stats ", 0), 0u);
    EXPECT_TRUE(fake_usb::calls().empty());
}

// "--" ends the options: what follows is COUNT and REPORT, however it looks.
TEST(Arguments, DoubleDashEndsTheOptions) {
    const struct {
        std::vector<std::string> args;
        int count;
        const char* report;
        const char* selector;
    } cases[] = {
        {{"--", "5", "-r.txt"}, 5, "-r.txt", nullptr},
        {{"-d", "1-2", "--", "7", "--help"}, 7, "--help", "1-2"},
        {{"--", "--", "--"}, 0, "--", nullptr},
        {{"--"}, 200, "frame_stats.txt", nullptr},
        {{"3", "--", "r.txt"}, 3, "r.txt", nullptr},
    };
    for (const auto& c : cases) {
        command_words line(c.args);
        const run_options options = line.parse();
        EXPECT_EQ(options.what, command::run) << c.args[0] << " " << options.problem;
        EXPECT_EQ(options.requested, c.count) << c.args[1];
        EXPECT_STREQ(options.report_path, c.report) << c.args[1];
        EXPECT_STREQ(options.selector != nullptr ? options.selector : "",
                     c.selector ? c.selector : "");
    }
}

// Every spelling of the device option, and the list.
TEST(Arguments, DeviceSelectorAndList) {
    const struct {
        std::vector<std::string> args;
        command what;
        const char* selector;
        int count;
    } cases[] = {
        {{"-d", "1-4.2", "5", "r.txt"}, command::run, "1-4.2", 5},
        {{"-dFS-0042"}, command::run, "FS-0042", 200},
        {{"--device", "FS-0042", "7"}, command::run, "FS-0042", 7},
        {{"--device=1-2"}, command::run, "1-2", 200},
        {{"-d", "-5"}, command::run, "-5", 200},  // the selector, not a count
        {{"-l"}, command::list, nullptr, 200},
        {{"--list"}, command::list, nullptr, 200},
    };
    for (const auto& c : cases) {
        command_words line(c.args);
        const run_options options = line.parse();
        EXPECT_EQ(options.what, c.what) << c.args[0];
        if (c.selector == nullptr) {
            EXPECT_EQ(options.selector, nullptr) << c.args[0];
        } else {
            EXPECT_STREQ(options.selector, c.selector) << c.args[0];
        }
        EXPECT_EQ(options.requested, c.count) << c.args[0];
    }
}

// Counts keep their atoi reading though they begin with a sign; a report
// whose name begins with '-' is reached through "./".
TEST(Arguments, SignedCountsAndDashNamesThroughDotSlashAreNotOptions) {
    const struct {
        std::vector<std::string> args;
        int count;
        const char* report;
    } cases[] = {
        {{"-5"}, -5, "frame_stats.txt"},
        {{"-0"}, 0, "frame_stats.txt"},
        {{"+3"}, 3, "frame_stats.txt"},
        {{" 5"}, 5, "frame_stats.txt"},
        {{"25abc"}, 25, "frame_stats.txt"},
        {{"2", "./-r.txt"}, 2, "./-r.txt"},
        {{"-", "-"}, 0, "-"},
    };
    for (const auto& c : cases) {
        command_words line(c.args);
        const run_options options = line.parse();
        EXPECT_EQ(options.what, command::run) << c.args[0];
        EXPECT_EQ(options.requested, c.count) << c.args[0];
        EXPECT_STREQ(options.report_path, c.report) << c.args[0];
    }
}

struct denial_case {
    int open_error;
    const char* reason;  // what the line on standard error must hold
    const char* name;    // the test's name: the same in every build
};

void PrintTo(const denial_case& c, std::ostream* out) {
    *out << c.name;
}

class RefusedOpen : public testing::TestWithParam<denial_case> {};

TEST_P(RefusedOpen, SaysNoDeviceAndWhy) {
    fake_usb::reset();
    model::device_setup refusing;
    refusing.opens = false;
    refusing.open_error = GetParam().open_error;
    fake_usb::add_device(refusing);
    in_temp_dir cwd;

    testing::internal::CaptureStderr();
    const tool_run run = run_tool({});
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "no device\n");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.rfind("frame_stats: ", 0), 0u) << err;
    EXPECT_NE(err.find(GetParam().reason), std::string::npos) << err;
    EXPECT_FALSE(file_exists("frame_stats.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Errors, RefusedOpen,
    testing::Values(
        // What the host needs: the udev rule, or on Windows
        // the WinUSB driver, whose absence libusb reports as
        // NOT_SUPPORTED there.
        denial_case{LIBUSB_ERROR_ACCESS, on_windows ? "WinUSB" : "udev rule", "Access"},
        denial_case{LIBUSB_ERROR_NOT_SUPPORTED,
                    on_windows ? "WinUSB" : "LIBUSB_ERROR_NOT_SUPPORTED", "NotSupported"},
        denial_case{LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE", "NoDevice"},
        denial_case{LIBUSB_ERROR_IO, "LIBUSB_ERROR_IO", "Io"}),
    [](const testing::TestParamInfo<denial_case>& info) { return std::string(info.param.name); });

TEST(Progress, NothingOnStandardErrorWhenItIsNotATerminal) {
    ASSERT_FALSE(stderr_is_terminal()) << "run the tests with standard error redirected";
    fake_usb::reset();
    std::vector<model::in_item> script;
    for (int i = 0; i < 5; ++i) model::add_frame(script, 1 + i, 0, flat_pixels(3));
    fake_usb::add_device({.settings = scripted(script)});

    testing::internal::CaptureStderr();
    const tool_run run = run_tool({"4", temp_dir() + "/r.txt"});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(run.status, 0);
}

#ifdef _WIN32
// The C library calls the NUL device a terminal (_isatty); only a console
// gets the progress line.
TEST(Progress, NoConsoleOnTheNulDeviceOrAFile) {
    for (const std::string& path : {std::string("NUL"), temp_dir() + "/err.txt"}) {
        const int saved = process_io::redirect_stream(stderr, path);
        const bool terminal = stderr_is_terminal();
        process_io::restore_stream(stderr, saved);
        EXPECT_FALSE(terminal) << path;
    }
}
#else
// Standard error on a pseudo-terminal while `args` run; answers what reached
// the terminal.
std::string terminal_output_of_run(const std::vector<std::string>& args) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return "no terminal";
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    const int saved = dup(STDERR_FILENO);
    dup2(terminal, STDERR_FILENO);
    run_tool(args);
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    while ((n = read(master, buffer, sizeof buffer)) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(terminal);
    close(master);
    return text;
}

// Every column the line used is blanked, with two more for a "^C" the
// terminal echoes when Ctrl-C ends the capture, and the cursor goes back to
// the start of the line.
TEST(Progress, LineIsErasedWholeAtTheEnd) {
    fake_usb::reset();
    std::vector<model::in_item> script;
    model::add_frame(script, 1, 0, flat_pixels(3));
    for (int i = 0; i < 3; ++i) {
        // 0.4 s without a frame between frames, so that the line is redrawn.
        script.push_back({{}, model::in_end::timeout});
        script.push_back({{}, model::in_end::timeout});
        model::add_frame(script, 2 + static_cast<std::uint32_t>(i), 0, flat_pixels(3));
    }
    fake_usb::add_device({.settings = scripted(script)});

    const std::string out = terminal_output_of_run({"3", temp_dir() + "/r.txt"});

    ASSERT_GE(out.size(), 2u) << out;
    EXPECT_EQ(out.back(), '\r') << out;
    std::vector<std::string> drawn;
    std::size_t at = 0;
    while (at < out.size() - 1) {
        ASSERT_EQ(out[at], '\r') << out;
        const std::size_t next = out.find('\r', at + 1);
        drawn.push_back(out.substr(at + 1, next - at - 1));
        at = next;
    }
    ASSERT_GE(drawn.size(), 3u) << out;  // at least two lines, then the erase
    std::size_t widest = 0;
    for (std::size_t i = 0; i + 1 < drawn.size(); ++i) {
        EXPECT_EQ(drawn[i].rfind("frames ", 0), 0u) << drawn[i];
        widest = std::max(widest, drawn[i].size());
    }
    EXPECT_EQ(drawn.back(), std::string(widest + 2, ' '));
}
#endif

TEST(Progress, LineShowsCountsRateAndTimeLeftOrElapsed) {
    struct line_case {
        run_counters counters;
        int requested;
        std::int64_t elapsed_ms;
        const char* text;
    };
    const line_case cases[] = {
        {{0, 0, 0}, 200, 0, "frames 0/200  type0 0  0.0 fps"},
        {{60, 58, 2}, 200, 2000, "frames 60/200  type0 58  30.0 fps  0:05 left"},
        {{100, 100, 0}, 10000, 1000, "frames 100/10000  type0 100  100.0 fps  1:39 left"},
        // Open-ended: no fraction and no time left, but how long it has run.
        {{0, 0, 0}, INT_MAX, 0, "frames 0  type0 0  0.0 fps  0:00:00 elapsed"},
        {{4000, 3920, 80}, INT_MAX, 3723000, "frames 4000  type0 3920  1.1 fps  1:02:03 elapsed"},
    };
    for (const auto& c : cases) {
        char line[128];
        const int length =
            format_progress(line, sizeof line, c.counters, c.requested, c.elapsed_ms);
        EXPECT_EQ(std::string(line, static_cast<std::size_t>(length)), c.text);
    }
}
}  // namespace

#ifndef _WIN32
namespace {
// Where standard output goes while the tool runs in-process.
enum class output { disk_full, closed, reader_gone };

struct output_case {
    const char* name;
    output to;
    std::vector<std::string> args;  // "REPORT" stands for the report's path
    int status;
    std::string err;  // after "frame_stats: "
};

void PrintTo(const output_case& c, std::ostream* os) {
    *os << c.name;
}

// Runs the tool with standard output sent where `to` says, and standard
// error captured.
struct lost_output_run {
    int status = -1;
    std::string err;
};

lost_output_run run_with_lost_output(output to, std::vector<std::string> args) {
    args.insert(args.begin(), "frame_stats");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    testing::internal::CaptureStderr();
    int pipe_ends[2] = {-1, -1};
    if (to == output::disk_full) {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, STDOUT_FILENO);
        close(full);
    } else if (to == output::closed) {
        close(STDOUT_FILENO);
    } else {
        // A reader that has gone; SIGPIPE ignored, as the tool's writes see it.
        EXPECT_EQ(pipe(pipe_ends), 0);
        close(pipe_ends[0]);
        dup2(pipe_ends[1], STDOUT_FILENO);
        close(pipe_ends[1]);
    }
    void (*old_pipe)(int) = std::signal(SIGPIPE, SIG_IGN);
    lost_output_run run;
    run.status = run_frame_stats(static_cast<int>(argv.size()), argv.data());
    run.err = testing::internal::GetCapturedStderr();
    std::signal(SIGPIPE, old_pipe);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::clearerr(stdout);
    return run;
}

class LostOutput : public testing::TestWithParam<output_case> {};

// The summary line is how scripts learn the counts: when it cannot be
// written the run fails with status 6 and says so in its one line; the
// report is whole and the camera stopped. An earlier failure keeps its status.
TEST_P(LostOutput, IsAFailureThatSaysSo) {
    const output_case& c = GetParam();
    fake_usb::reset();
    fake_usb::add_device({.settings = scripted({})});
    if (c.args.size() == 2) {
        fake_usb::reset();
        std::vector<model::in_item> frames;
        for (int i = 0; i < 3; ++i) model::add_frame(frames, 100 + i, 0, flat_pixels(7));
        fake_usb::add_device({.settings = scripted(frames)});
    }
    const std::string report = temp_dir() + "/r.txt";
    std::vector<std::string> args = c.args;
    for (auto& a : args) {
        if (a == "REPORT") a = report;
    }

    const lost_output_run run = run_with_lost_output(c.to, args);

    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, "frame_stats: " + c.err + "\n");
    if (c.args.size() == 2) {
        EXPECT_EQ(read_file(report).rfind("FRAME 0 type0 mean=7 ", 0), 0u);
        EXPECT_EQ(calls_of("bulk_transfer", 0x03).back().bytes.at(0), 0x74);
    }
}

INSTANTIATE_TEST_SUITE_P(
    StandardOutput, LostOutput,
    testing::Values(
        output_case{"DiskFull",
                    output::disk_full,
                    {"2", "REPORT"},
                    6,
                    "write standard output: No space left on device"},
        output_case{"Closed",
                    output::closed,
                    {"2", "REPORT"},
                    6,
                    "write standard output: Bad file descriptor"},
        output_case{"ReaderGone",
                    output::reader_gone,
                    {"2", "REPORT"},
                    6,
                    "write standard output: Broken pipe"},
        output_case{"SyncFailedToo",
                    output::disk_full,
                    {"-d", "1-1", "1"},
                    3,
                    "synchronise: no type-0 frame in 120 read attempts; no frame accepted "
                    "(last transfer: LIBUSB_ERROR_TIMEOUT); write standard output: No space "
                    "left on device"},
        output_case{"List",
                    output::disk_full,
                    {"--list"},
                    6,
                    "write standard output: No space left on device"},
        output_case{
            "Help", output::closed, {"--help"}, 6, "write standard output: Bad file descriptor"}),
    [](const auto& info) { return std::string(info.param.name); });
}  // namespace
#endif
