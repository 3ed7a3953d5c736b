// --frames: the pixels the statistics used, frame by frame, as a .npy file, a
// raw stream into a file or to standard output; how a run ends when they
// cannot be written; and --until-stopped, where a stop is the end asked for.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "command_line.h"
#ifndef _WIN32
#include "failing_disk.h"
#endif
#include "frames_out/npy_header.h"
#include "process_io.h"
#include "report_reference.h"
#include "run_sequence.h"
#include "tool_harness.h"

namespace {

constexpr int startup_transfers = 12;  // six commands, each a send and a reply read
const std::vector<std::uint8_t> stop_command = {0x74, 0xB6, 0xB6, 0x6B};

// Type 0, type 1, a type-0 payload cut short (its last pixels are the frame
// before's), then type 0 again.
std::vector<planned_frame> mixed_frames() {
    return {{0, random_pixels(11, 0, 65535)},
            {1, random_pixels(12, 0, 65535)},
            {0, random_pixels(13, 0, 65535), 38400},
            {0, random_pixels(14, 0, 65535)}};
}

// The raw stream those frames must give: each analysed frame's pixels,
// little-endian, one after the other.
std::string raw_stream(const std::vector<planned_frame>& frames) {
    std::string bytes;
    for (const analysed_frame& frame : analysed_frames(frames)) {
        for (const std::uint16_t v : frame.pixels) {
            bytes += static_cast<char>(v & 0xff);
            bytes += static_cast<char>(v >> 8);
        }
    }
    return bytes;
}

// The NumPy header as numpy itself reads it: magic, version 1.0, the length
// of the text, then a dict whose shape counts the frames.
std::string npy_shape(const std::string& file) {
    if (file.size() < 10 || file.compare(0, 8, std::string("\x93NUMPY\x01\x00", 8)) != 0) {
        return "no NumPy magic";
    }
    const std::size_t length = static_cast<unsigned char>(file[8]) |
                               static_cast<std::size_t>(static_cast<unsigned char>(file[9])) << 8;
    if (file.size() < 10 + length || (10 + length) % 64 != 0 || file[9 + length] != '\n') {
        return "header not ended by a line break on a 64-byte boundary";
    }
    const std::string text = file.substr(10, length);
    if (text.find("'descr': '<u2'") == std::string::npos ||
        text.find("'fortran_order': False") == std::string::npos) {
        return "not little-endian uint16 in C order: " + text;
    }
    const std::size_t shape = text.find("'shape': (");
    if (shape == std::string::npos) return "no shape: " + text;
    return text.substr(shape + 10, text.find(')', shape) - shape - 10);
}

std::string summary(int frames, int type0, int type1, const std::string& path) {
    return "captured " + std::to_string(frames) + " frames (type0=" + std::to_string(type0) +
           " type1=" + std::to_string(type1) + ") -> " + path + "\n";
}

bool stop_command_sent() {
    const auto sent = calls_of("bulk_transfer", 0x03);
    return std::any_of(sent.begin(), sent.end(),
                       [](const auto& c) { return c.bytes == stop_command; });
}

void expect_device_released() {
    EXPECT_EQ(fake_usb::open_handles(), 0);
    EXPECT_EQ(fake_usb::live_contexts(), 0);
}

// ---- What is written ----------------------------------------------------

struct format_case {
    const char* name;
    const char* file;  // "-": standard output
};

void PrintTo(const format_case& c, std::ostream* os) {
    *os << c.name;
}

class FramesFormat : public testing::TestWithParam<format_case> {};

// Every type-0 frame, in capture order, with the very pixels the report's
// lines were computed from; other types are left out.
TEST_P(FramesFormat, HoldsTheAnalysedPixelsInCaptureOrder) {
    const std::vector<planned_frame> frames = mixed_frames();
    fake_usb::reset();
    fake_usb::add_device({.settings = scripted(frame_script(frames))});
    const std::string dir = temp_dir();
    const std::string report = dir + "/report.txt";
    const bool to_stdout = std::strcmp(GetParam().file, "-") == 0;
    const std::string target = to_stdout ? "-" : dir + "/" + GetParam().file;

    testing::internal::CaptureStderr();
    const tool_run run = run_tool_raw({"--frames", target, "4", report});
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(first_difference(read_file(report), expected_report(frames)), "");
    const std::string pixels = raw_stream(frames);
    ASSERT_EQ(pixels.size(), 3u * 38400u);
    if (to_stdout) {
        // The stream alone on standard output; the summary moved to standard
        // error.
        EXPECT_TRUE(run.out == pixels) << run.out.size() << " bytes on standard output";
        EXPECT_EQ(err, summary(4, 3, 1, report));
        return;
    }
    std::string problem;
    EXPECT_EQ(process_io::lf_text(run.out, problem), summary(4, 3, 1, report));
    EXPECT_EQ(problem, "");
    const std::string file = process_io::read_bytes(target);
    if (std::string(GetParam().name).rfind("Npy", 0) == 0) {
        EXPECT_EQ(npy_shape(file), "3, 120, 160");
        ASSERT_EQ(file.size(), 128 + pixels.size());
        EXPECT_TRUE(file.compare(128, std::string::npos, pixels) == 0);
    } else {
        EXPECT_TRUE(file == pixels) << file.size() << " bytes";
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, FramesFormat,
                         testing::Values(format_case{"Npy", "frames.npy"},
                                         // As Windows users type it, and the plot tool reads it.
                                         format_case{"NpyUpperCase", "FRAMES.NPY"},
                                         format_case{"NpyMixedCase", "frames.Npy"},
                                         format_case{"Raw", "frames.raw"},
                                         format_case{"NoExtension", "frames"},
                                         format_case{"Stdout", "-"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The header keeps its length for every count, so it can be rewritten in
// place; the largest count still fits.
TEST(FramesFormat, NpyHeaderFitsEveryCount) {
    for (const int frames : {0, 7, 1000000, INT_MAX}) {
        char header[npy_header_size];
        format_npy_header(header, frames);
        EXPECT_EQ(npy_shape(std::string(header, sizeof header)),
                  std::to_string(frames) + ", 120, 160");
    }
}

// A shorter capture into the file of a longer one leaves exactly its own
// frames: nothing of the earlier ones after them.
TEST(FramesFormat, ShorterCaptureReplacesALongerFileWhole) {
    const std::vector<planned_frame> frames = mixed_frames();
    const std::string dir = temp_dir();
    for (const char* name : {"f.npy", "f.raw"}) {
        SCOPED_TRACE(name);
        const std::string target = dir + "/" + name;
        for (const char* count : {"4", "1"}) {
            fake_usb::reset();
            fake_usb::add_device({.settings = scripted(frame_script(frames))});
            ASSERT_EQ(run_tool({"--frames", target, count, dir + "/r.txt"}).status, 0);
        }
        const std::string file = process_io::read_bytes(target);
        const std::string first = raw_stream({frames[0]});
        const std::size_t start = std::string(name) == "f.npy" ? 128 : 0;
        if (start != 0) {
            EXPECT_EQ(npy_shape(file), "1, 120, 160");
        }
        ASSERT_EQ(file.size(), start + first.size());
        EXPECT_TRUE(file.substr(start) == first);
    }
}

// A capture of no frames still leaves an array that loads: empty.
TEST(FramesFormat, NoFrameGivesAnEmptyArray) {
    fake_usb::reset();
    fake_usb::add_device({.settings = scripted(frame_script({}))});
    const std::string dir = temp_dir();
    const tool_run run = run_tool({"--frames", dir + "/f.npy", "0", dir + "/r.txt"});
    EXPECT_EQ(run.status, 0);
    const std::string file = process_io::read_bytes(dir + "/f.npy");
    EXPECT_EQ(npy_shape(file), "0, 120, 160");
    EXPECT_EQ(file.size(), 128u);
}

// Messages meant for standard output never mix into the stream.
TEST(FramesFormat, StdoutStreamCarriesNoMessages) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--frames", "-", "--version"}, "frame_stats "},
        {{"--frames", "-", "--help"}, "usage: "},
        {{"--frames", "-", "3"}, "no device\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        fake_usb::reset();
        in_temp_dir cwd;
        testing::internal::CaptureStderr();
        const tool_run run = run_tool_raw(c.args);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    }
}

// ---- A bad frames output ------------------------------------------------

struct bad_output_case {
    const char* name;
    std::string (*path)(const std::string& dir);
    const char* reason;
};

void PrintTo(const bad_output_case& c, std::ostream* os) {
    *os << c.name;
}

class BadFramesOutput : public testing::TestWithParam<bad_output_case> {};

// Found before the device is opened: status 5, one line why, nothing created.
TEST_P(BadFramesOutput, EndsBeforeTheDeviceIsOpened) {
    fake_usb::reset();
    fake_usb::add_device({.settings = scripted(frame_script({{0, flat_pixels(5)}}))});
    const std::string dir = temp_dir();
    const std::string path = GetParam().path(dir);
    const bool existed = file_exists(path);

    testing::internal::CaptureStderr();
    const tool_run run = run_tool({"--frames", path, "1", dir + "/r.txt"});
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(err, "frame_stats: open the frames file '" + path + "': " + GetParam().reason + "\n");
    EXPECT_TRUE(fake_usb::calls().empty());
    EXPECT_FALSE(file_exists(dir + "/r.txt"));
    EXPECT_EQ(file_exists(path), existed);  // nothing made or removed
}

std::vector<bad_output_case> bad_outputs() {
    std::vector<bad_output_case> cases = {
        {"MissingDirectory", [](const std::string& dir) { return dir + "/missing/f.npy"; },
         "No such file or directory"},
        {"Directory", [](const std::string& dir) { return dir; },
         on_windows ? "Permission denied" : "Is a directory"},
    };
    if (!on_windows) {
        cases.push_back({"NpyNotARegularFile",
                         [](const std::string& dir) {
                             std::string link = dir + "/null.npy";
                             std::filesystem::create_symlink("/dev/null", link);
                             return link;
                         },
                         "a .npy file must be a regular file (another name gives a raw stream)"});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Frames, BadFramesOutput, testing::ValuesIn(bad_outputs()),
                         [](const auto& info) { return std::string(info.param.name); });

// A run that fails before its capture (here no type-0 frame) leaves an
// existing frames file as it was, and no new one behind.
TEST(FramesFile, FailedStartTouchesNoFile) {
    std::vector<model::in_item> script;
    for (std::uint32_t sequence = 1; sequence <= 130; ++sequence) {
        model::add_frame(script, sequence, 1, flat_pixels(3));
    }
    const std::string dir = temp_dir();
    const std::string earlier = "frames of an earlier run";
    std::ofstream(dir + "/old.raw", std::ios::binary) << earlier;
    for (const char* name : {"old.raw", "new.npy"}) {
        SCOPED_TRACE(name);
        fake_usb::reset();
        fake_usb::add_device({.settings = scripted(script)});
        const tool_run run = run_tool({"--frames", dir + "/" + name, "5", dir + "/r.txt"});
        EXPECT_EQ(run.status, 3);
    }
    EXPECT_EQ(process_io::read_bytes(dir + "/old.raw"), earlier);
    EXPECT_FALSE(file_exists(dir + "/new.npy"));
}

#ifndef _WIN32
// A full disk ends the capture: the camera is stopped, the report is whole
// over the frames captured, and the status is 5, not success.
TEST(FramesFile, WriteFailureEndsTheCaptureWithStatus5) {
    std::vector<planned_frame> frames;
    for (int i = 0; i < 4; ++i) frames.push_back({0, flat_pixels(static_cast<std::uint16_t>(i))});
    fake_usb::reset();
    fake_usb::add_device({.settings = scripted(frame_script(frames))});
    const std::string report = temp_dir() + "/r.txt";

    testing::internal::CaptureStderr();
    const tool_run run = run_tool({"--frames", "/dev/full", "4", report});
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(run.out, summary(1, 1, 0, report));
    EXPECT_EQ(first_difference(read_file(report), expected_report({frames[0]})), "");
    EXPECT_EQ(err,
              "frame_stats: write the frames to '/dev/full': No space left on device; the frames "
              "are incomplete\n");
    EXPECT_TRUE(stop_command_sent());
    expect_device_released();
}

// A disk that fills up inside a frame: the file is cut back to the whole
// frames written and a .npy header counts them, so that numpy and the plot
// tool read every one of them; the status is 5.
TEST(FramesFile, FullDiskLeavesTheWholeFramesCounted) {
    std::vector<planned_frame> frames;
    for (int i = 0; i < 4; ++i) frames.push_back({0, flat_pixels(static_cast<std::uint16_t>(i))});
    for (const char* name : {"f.npy", "f.raw"}) {
        SCOPED_TRACE(name);
        const std::size_t header = std::string(name) == "f.npy" ? 128 : 0;
        fake_usb::reset();
        fake_usb::add_device({.settings = scripted(frame_script(frames))});
        const std::string dir = temp_dir();
        const std::string target = dir + "/" + name;
        // Room for two frames and a part of the third.
        failing_disk::fill_after(target, static_cast<long long>(header) + 2LL * 38400 + 1000);

        testing::internal::CaptureStderr();
        const tool_run run = run_tool({"--frames", target, "4", dir + "/r.txt"});
        const std::string err = testing::internal::GetCapturedStderr();
        failing_disk::reset();

        EXPECT_EQ(run.status, 5);
        EXPECT_EQ(err, "frame_stats: write the frames to '" + target +
                           "': No space left on device; the frames are incomplete\n");
        const std::string file = process_io::read_bytes(target);
        const std::string whole = raw_stream({frames[0], frames[1]});
        ASSERT_EQ(file.size(), header + whole.size());
        if (header != 0) {
            EXPECT_EQ(npy_shape(file), "2, 120, 160");
        }
        EXPECT_TRUE(file.substr(header) == whole);
    }
}

// The capture is whole, but the file's last steps fail: a .npy header that
// cannot be brought up to date, or a close that reports a late write error.
// The frames are not as claimed, so the run does not end 0.
TEST(FramesFile, FailedLastStepsAreStatus5) {
    const struct {
        const char* name;
        void (*fail)(const std::string& path, int error);
    } cases[] = {
        {"f.npy", failing_disk::fail_rewrites},
        {"f.npy", failing_disk::fail_close},
        {"f.raw", failing_disk::fail_close},
    };
    std::vector<planned_frame> frames;
    for (int i = 0; i < 3; ++i) frames.push_back({0, flat_pixels(static_cast<std::uint16_t>(i))});
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.fail == failing_disk::fail_close ? " close" : ""));
        fake_usb::reset();
        fake_usb::add_device({.settings = scripted(frame_script(frames))});
        const std::string dir = temp_dir();
        const std::string target = dir + "/" + c.name;
        c.fail(target, EIO);

        testing::internal::CaptureStderr();
        const tool_run run = run_tool({"--frames", target, "3", dir + "/r.txt"});
        const std::string err = testing::internal::GetCapturedStderr();
        failing_disk::reset();

        EXPECT_EQ(run.status, 5);
        EXPECT_EQ(run.out, summary(3, 3, 0, dir + "/r.txt"));
        EXPECT_EQ(first_difference(read_file(dir + "/r.txt"), expected_report(frames)), "");
        EXPECT_EQ(err, "frame_stats: write the frames to '" + target +
                           "': Input/output error; the frames are incomplete\n");
        EXPECT_TRUE(stop_command_sent());
        expect_device_released();
    }
}

// A record that cannot be written (a directory in its place) ends the run
// as a frames file that cannot be written does: status 5, one line, the
// camera stopped.
TEST(FramesFile, UnwritableRecordIsAFramesFailure) {
    std::vector<planned_frame> frames;
    for (int i = 0; i < 3; ++i) frames.push_back({0, flat_pixels(static_cast<std::uint16_t>(i))});
    fake_usb::reset();
    fake_usb::add_device({.settings = scripted(frame_script(frames))});
    in_temp_dir cwd;
    std::filesystem::create_directory("f.npy.json");

    testing::internal::CaptureStderr();
    const tool_run run = run_tool({"--frames", "f.npy", "3", "r.txt"});
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(err,
              "frame_stats: write the frames' record 'f.npy.json': Is a directory; the record is "
              "out of date\n");
    EXPECT_TRUE(stop_command_sent());
    expect_device_released();
    // Nothing but the outputs asked for is left beside them.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(".")) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"f.npy", "f.npy.json", "r.txt"}));
}

// Standard output is a pipe whose reader has gone (the viewer was closed):
// the capture ends as a stop signal ends it. Counted, that is status 141
// with its reason; with --until-stopped it is the end asked for.
TEST(FramesReader, GoneEndsTheCaptureWithTheStopSequence) {
    const struct {
        bool until_stopped;
        int status;
        const char* reason;
    } cases[] = {
        {false, 141,
         "frame_stats: write the frames to standard output: the reader has gone; the capture "
         "ended early\n"},
        {true, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.until_stopped);
        std::vector<planned_frame> frames;
        for (int i = 0; i < 3; ++i) {
            frames.push_back({0, flat_pixels(static_cast<std::uint16_t>(i))});
        }
        fake_usb::reset();
        fake_usb::add_device({.settings = scripted(frame_script(frames))});
        const std::string report = temp_dir() + "/r.txt";
        std::vector<std::string> args{"--frames", "-", "3", report};
        if (c.until_stopped) args.insert(args.begin(), "--until-stopped");
        std::vector<char*> argv{const_cast<char*>("frame_stats")};
        for (auto& a : args) argv.push_back(a.data());

        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        close(ends[0]);
        std::fflush(stdout);
        const int saved = dup(STDOUT_FILENO);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[1]);
        testing::internal::CaptureStderr();
        const int status = run_frame_stats(static_cast<int>(argv.size()), argv.data());
        const std::string err = testing::internal::GetCapturedStderr();
        dup2(saved, STDOUT_FILENO);
        close(saved);

        EXPECT_EQ(status, c.status);
        // The summary, which standard error carries now, then the reason,
        // told once the camera is stopped.
        EXPECT_EQ(err, summary(1, 1, 0, report) + c.reason);
        EXPECT_EQ(first_difference(read_file(report), expected_report({frames[0]})), "");
        EXPECT_TRUE(stop_command_sent());
        expect_device_released();
        // SIGPIPE is as it was once the run is over.
        struct sigaction now {};
        sigaction(SIGPIPE, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL);
    }
}
#endif

// ---- Until stopped ------------------------------------------------------

// A device with many frames, so that only a stop or a COUNT ends the capture.
std::vector<model::in_item> long_stream(int frames) {
    std::vector<model::in_item> script;
    model::add_frame(script, 1, 0, flat_pixels(1));
    for (int i = 0; i < frames; ++i) {
        model::add_frame(script, 2 + static_cast<std::uint32_t>(i), 0,
                         flat_pixels(static_cast<std::uint16_t>(i)));
    }
    return script;
}

// A stop signal is the end asked for: whole report, summary, stop sequence,
// status 0. Without --until-stopped the same signal still gives 128 + N.
TEST(UntilStopped, StopSignalIsTheIntendedEnd) {
    if (!fake_usb::can_send_stop(SIGINT)) GTEST_SKIP() << "this host cannot send SIGINT";
    for (const bool until_stopped : {true, false}) {
        SCOPED_TRACE(until_stopped);
        fake_usb::reset();
        fake_usb::add_device({.settings = scripted(long_stream(50))});
        // While the payload of the fifth captured frame is read.
        fake_usb::raise_during_transfer(startup_transfers + 2 + 2 * 5, SIGINT);
        const std::string dir = temp_dir();
        // As many as fits: a COUNT, so that the report can be named.
        std::vector<std::string> args{"--frames", dir + "/f.npy", "99999999999", dir + "/r.txt"};
        if (until_stopped) args.insert(args.begin(), "--until-stopped");

        const tool_run run = run_tool(args);

        EXPECT_EQ(run.status, until_stopped ? 0 : 130);
        EXPECT_EQ(run.out, summary(5, 5, 0, dir + "/r.txt"));
        EXPECT_EQ(npy_shape(process_io::read_bytes(dir + "/f.npy")), "5, 120, 160");
        EXPECT_TRUE(stop_command_sent());
        expect_device_released();
    }
}

// COUNT keeps its meaning: it bounds the capture, and 0 or less reads
// nothing; without one there is no bound but a stop, the device falling
// silent (status 4: not the end asked for) or the counters' range.
TEST(UntilStopped, CountStillBoundsTheCapture) {
    const struct {
        std::vector<std::string> count;
        int available;  // frames the device sends before it falls silent
        int status;
        int frames;
    } cases[] = {
        {{"3"}, 6, 0, 3},
        {{"0"}, 6, 0, 0},
        {{"-5"}, 6, 0, 0},
        {{}, 6, 4, 6},
        // Past the 200 frames a run without COUNT otherwise captures.
        {{}, 230, 4, 230},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count.empty() ? "none" : c.count[0]);
        fake_usb::reset();
        fake_usb::add_device({.settings = scripted(long_stream(c.available))});
        in_temp_dir cwd;
        std::vector<std::string> args{"--until-stopped"};
        args.insert(args.end(), c.count.begin(), c.count.end());
        testing::internal::CaptureStderr();
        const tool_run run = run_tool(args);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.out.find(summary(c.frames, c.frames, 0, "frame_stats.txt")),
                  std::string::npos)
            << run.out;
    }
}

}  // namespace
