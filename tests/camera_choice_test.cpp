// Several cameras on one computer: listing them, choosing one by port path or
// serial number, and the one line on standard error that says why a run
// failed.

#include <gtest/gtest.h>

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <sstream>

#include "device_link_support.h"
#include "tool_harness.h"

using namespace device_link;
using model::device_setup;

namespace {

struct console {
    tool_run run;
    std::string err;
};

console run_with_stderr(const std::vector<std::string>& args) {
    testing::internal::CaptureStderr();
    console c;
    c.run = run_tool(args);
    c.err = testing::internal::GetCapturedStderr();
    return c;
}

// A camera that streams type-0 frames once started.
device_setup camera(const std::string& serial, std::vector<std::uint8_t> ports = {}, int bus = 1) {
    device_setup d{.settings = script().frames(3, 0).settings()};
    d.serial = serial;
    d.ports = std::move(ports);
    d.bus = bus;
    return d;
}

std::vector<int> devices_in(const std::string& function) {
    std::vector<int> out;
    for (const auto& c : calls_of(function)) out.push_back(c.device);
    return out;
}

// ---- --list ----------------------------------------------------------------

TEST(List, OneLinePerCameraSortedByPortPathWithAddressSerialAndState) {
    fake_usb::reset();
    fake_usb::add_device(camera("FS-0042", {4, 2}));  // behind a hub
    fake_usb::add_device(camera(""));                 // no serial number
    device_setup other = camera("");
    other.vendor = 0x1D6B;
    fake_usb::add_device(other);  // not a camera: not listed
    device_setup denied = camera("SECRET");
    denied.opens = false;
    denied.open_error = LIBUSB_ERROR_ACCESS;
    fake_usb::add_device(denied);
    device_setup busy = camera("FS-0007", {}, 2);
    busy.held_elsewhere = true;
    fake_usb::add_device(busy);
    device_setup broken = camera("X");
    broken.opens = false;
    broken.open_error = LIBUSB_ERROR_IO;
    fake_usb::add_device(broken);
    device_setup mute = camera("");
    mute.serial_error = LIBUSB_ERROR_PIPE;  // has a serial number that cannot be read
    fake_usb::add_device(mute);
    fake_usb::add_device(camera("", {10}));  // port 10 sorts after port 7
    // libusb cannot give the port numbers of one with too many hubs: it is
    // named after its bus and listed first there.
    fake_usb::add_device(camera("", {1, 2, 3, 4, 5, 6, 7, 1}));
    in_temp_dir cwd;

    for (const char* option : {"--list", "-l"}) {
        const console c = run_with_stderr({option});
        EXPECT_EQ(c.run.status, 0) << option;
        EXPECT_EQ(c.run.out,
                  "usb1 001:010 serial=- ok\n"
                  "1-2 001:003 serial=- ok\n"
                  "1-4 001:005 serial=- no-access\n"
                  "1-4.2 001:002 serial=FS-0042 ok\n"
                  "1-6 001:007 serial=- error\n"
                  "1-7 001:008 serial=- ok\n"
                  "1-10 001:009 serial=- ok\n"
                  "2-5 002:006 serial=FS-0007 busy\n")
            << option;
        EXPECT_EQ(c.err, "") << option;
    }
    // Nothing reached any camera but the serial-number requests; every
    // handle opened was closed again and no file was written.
    for (const auto& k : fake_usb::calls()) {
        EXPECT_FALSE(reaches_device(k)) << k.function;
        EXPECT_NE(k.function, "claim_interface");
        EXPECT_NE(k.function, "set_configuration");
    }
    EXPECT_EQ(fake_usb::open_handles(), 0);
    EXPECT_EQ(fake_usb::live_contexts(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(cwd.dir));
}

// The scenario the system tests run on the real USB stack, listed the same
// through the stand-in.
TEST(List, NamedScenarioIsListedAsOnTheUsbStack) {
    fake_usb::reset();
    model::scenario two;
    ASSERT_TRUE(model::make_scenario("two_cameras", model::default_frame_period_ms, two));
    fake_usb::add_scenario(two);

    const console c = run_with_stderr({"--list"});

    EXPECT_EQ(c.run.status, 0);
    EXPECT_EQ(c.run.out, "1-1 001:002 serial=FS1-0042 ok\n1-2 001:003 serial=- ok\n");
    EXPECT_EQ(c.err, "");
}

// Up to 32 cameras are listed, the first 32 by port path wherever libusb
// lists them; of more, standard error says how many more, and those are
// not even opened.
TEST(List, ThirtyTwoCamerasAreShownAndFurtherOnesCounted) {
    for (const int attached : {32, 33, 40}) {
        for (const bool reversed : {false, true}) {
            SCOPED_TRACE(std::to_string(attached) + (reversed ? " reversed" : ""));
            fake_usb::reset();
            for (int n = 0; n < attached; ++n) {
                const int i = reversed ? attached - 1 - n : n;
                char serial[16];
                std::snprintf(serial, sizeof serial, "S%d", i);
                fake_usb::add_device(camera(serial, {static_cast<std::uint8_t>(i + 1)}));
            }
            const console c = run_with_stderr({"--list"});
            EXPECT_EQ(c.run.status, 0);
            std::vector<std::string> lines;
            std::istringstream out(c.run.out);
            for (std::string line; std::getline(out, line);) lines.push_back(line);
            ASSERT_EQ(lines.size(), 32u);
            EXPECT_EQ(lines.front().rfind("1-1 ", 0), 0u) << lines.front();
            EXPECT_EQ(lines.back().rfind("1-32 ", 0), 0u) << lines.back();
            EXPECT_EQ(calls_of("open").size(), 32u);
            char more[80] = "";
            if (attached > 32) {
                std::snprintf(more, sizeof more,
                              "frame_stats: list: %d more cameras are attached than are shown\n",
                              attached - 32);
            }
            EXPECT_EQ(c.err, more);
        }
    }
}

// A serial number is listed so that a shell reads it back as it is, and that
// text selects the camera: a space, a quote, a control character and a real
// serial number "-" (which "serial=-", no serial number, must not hide).
struct serial_case {
    std::string serial;
    std::string listed;
};

const serial_case serial_cases[] = {
    {"FS1 0042", "'FS1 0042'"},
    {"-", "'-'"},
    {"it's", R"('it'\''s')"},
    {"A\nB\x1b", R"($'A\nB\x1b')"},
    {"x\\y", R"('x\y')"},
    {"FS1-0042", "FS1-0042"},
    {"a\\b\nc'd", R"($'a\\b\nc\'d')"},
    {"del\x7f", R"($'del\x7f')"},
};

TEST(List, SerialNumbersAreQuotedAndSelectTheirCamera) {
    const auto attach = [] {
        fake_usb::reset();
        for (const auto& c : serial_cases) fake_usb::add_device(camera(c.serial));
        fake_usb::add_device(camera(""));
    };
    attach();
    const console list = run_with_stderr({"--list"});
    // Device i sits at port 1-(i + 1) with address i + 2.
    const auto line = [](std::size_t i, const std::string& serial) {
        char place[32];
        std::snprintf(place, sizeof place, "1-%zu 001:%03zu", i + 1, i + 2);
        return std::string(place) + " serial=" + serial + " ok\n";
    };
    std::string expected;
    for (std::size_t i = 0; i < std::size(serial_cases); ++i) {
        expected += line(i, serial_cases[i].listed);
    }
    expected += line(std::size(serial_cases), "-");
    EXPECT_EQ(list.run.out, expected);

    for (std::size_t i = 0; i < std::size(serial_cases); ++i) {
        attach();
        const console run = run_with_stderr({"-d", serial_cases[i].serial, "1", temp_dir() + "/r"});
        EXPECT_EQ(run.run.status, 0) << serial_cases[i].listed << run.err;
        EXPECT_EQ(devices_in("claim_interface"), std::vector<int>{static_cast<int>(i)});
    }
}

#ifndef _WIN32
// What the listing shows, given to bash, is the serial number again.
TEST(List, QuotedSerialNumbersReadBackThroughAShell) {
    const std::string script = temp_dir() + "/echo.sh";
    for (const auto& c : serial_cases) {
        std::FILE* file = std::fopen(script.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fprintf(file, "printf %%s %s\n", c.listed.c_str());
        std::fclose(file);
        // A shell on purpose: the test is that bash reads the listing back.
        std::FILE* shell = popen(("bash " + script).c_str(), "r");  // NOLINT(cert-env33-c)
        ASSERT_NE(shell, nullptr);
        std::string read;
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, shell)) > 0;) {
            read.append(buffer, n);
        }
        EXPECT_EQ(pclose(shell), 0);
        EXPECT_EQ(read, c.serial) << c.listed;
    }
}
#endif

TEST(List, NoCameraSaysNoDeviceWithStatusOne) {
    fake_usb::reset();
    device_setup other = camera("");
    other.vendor = 0x1D6B;
    fake_usb::add_device(other);

    const console c = run_with_stderr({"--list"});

    EXPECT_EQ(c.run.status, 1);
    EXPECT_EQ(c.run.out, "no device\n");
    EXPECT_EQ(c.err,
              "frame_stats: find a camera: no USB device with vendor ID 0x833c is attached\n");
    EXPECT_EQ(fake_usb::live_contexts(), 0);
}

// ---- -d SELECTOR -------------------------------------------------------------

struct choice_case {
    const char* name;
    std::vector<std::string> options;
    int used;                 // device the run talks to
    std::vector<int> opened;  // devices opened, in order
};

void PrintTo(const choice_case& c, std::ostream* os) {
    *os << c.name;
}

const choice_case choice_cases[] = {
    {"PathOfTheSecond", {"-d", "1-2"}, 1, {1}},
    {"PathBehindAHub", {"--device=2-3.2"}, 2, {2}},
    {"SerialOfTheThird", {"--device", "B2"}, 2, {0, 1, 2}},
    {"SerialJoinedToTheOption", {"-dA1"}, 0, {0}},
};

class Choice : public testing::TestWithParam<choice_case> {};

TEST_P(Choice, RunsOnTheCameraWithThatPathOrSerial) {
    const choice_case& c = GetParam();
    fake_usb::reset();
    fake_usb::add_device(camera("A1"));
    fake_usb::add_device(camera(""));
    fake_usb::add_device(camera("B2", {3, 2}, 2));
    const std::string path = temp_dir() + "/r.txt";
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"2", path});

    const console run = run_with_stderr(args);

    EXPECT_EQ(run.run.status, 0);
    EXPECT_EQ(run.run.out, "captured 2 frames (type0=2 type1=0) -> " + path + "\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(devices_in("open"), c.opened);
    for (const auto& k : fake_usb::calls()) {
        if (reaches_device(k) || k.function == "claim_interface") {
            EXPECT_EQ(k.device, c.used) << k.function;
        }
    }
    EXPECT_EQ(fake_usb::model(c.used).commands().back().bytes.at(0), 0x74);
    EXPECT_EQ(fake_usb::open_handles(), 0);
}

INSTANTIATE_TEST_SUITE_P(Selectors, Choice, testing::ValuesIn(choice_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChoiceFails, NoMatchNamesTheSelectorAndWhatIsAttached) {
    fake_usb::reset();
    fake_usb::add_device(camera("A1"));
    device_setup denied = camera("B2");
    denied.opens = false;
    denied.open_error = LIBUSB_ERROR_ACCESS;
    fake_usb::add_device(denied);  // its serial number cannot be read
    in_temp_dir cwd;

    const console c = run_with_stderr({"-d", "B2", "5", "r.txt"});

    EXPECT_EQ(c.run.status, 1);
    EXPECT_EQ(c.run.out, "no device\n");
    EXPECT_EQ(c.err,
              "frame_stats: select camera: no camera has the port path or serial number 'B2'; "
              "attached: 1-1 001:002 serial=A1 ok, 1-2 001:003 serial=- no-access\n");
    for (const auto& k : fake_usb::calls()) EXPECT_FALSE(reaches_device(k)) << k.function;
    EXPECT_TRUE(calls_of("claim_interface").empty());
    EXPECT_TRUE(std::filesystem::is_empty(cwd.dir));
    EXPECT_EQ(fake_usb::open_handles(), 0);
    EXPECT_EQ(fake_usb::live_contexts(), 0);
}

TEST(ChoiceFails, NoCameraAtAllIsSaidSo) {
    fake_usb::reset();
    const console c = run_with_stderr({"-d", "1-1", "5", temp_dir() + "/r.txt"});
    EXPECT_EQ(c.run.status, 1);
    EXPECT_EQ(c.run.out, "no device\n");
    EXPECT_EQ(c.err,
              "frame_stats: select camera: no camera has the port path or serial number '1-1'; "
              "no camera is attached\n");
}

// A selector is echoed escaped and cut; what is attached is still told.
TEST(ChoiceFails, ALongOrControlSelectorKeepsTheLineWhole) {
    fake_usb::reset();
    fake_usb::add_device(camera("A1"));
    const std::string selector = "x\ny\x1b[2J" + std::string(10000, 'z');

    const console c = run_with_stderr({"-d", selector, "5", temp_dir() + "/r.txt"});

    EXPECT_EQ(c.run.status, 1);
    EXPECT_EQ(c.err,
              "frame_stats: select camera: no camera has the port path or serial number "
              R"('x\ny\x1b[2J)" +
                  std::string(193, 'z') + "...'; attached: 1-1 001:002 serial=A1 ok\n");
}

// ---- Without a selector ------------------------------------------------------

// The first camera that can be claimed: one held by another program is passed
// over and sent nothing; with none free, the first refusal is told.
TEST(FirstCamera, ABusyFirstCameraIsPassedOver) {
    fake_usb::reset();
    device_setup held = camera("A1");
    held.held_elsewhere = true;
    fake_usb::add_device(held);
    fake_usb::add_device(camera("B2"));
    const std::string path = temp_dir() + "/r.txt";

    const console c = run_with_stderr({"2", path});

    EXPECT_EQ(c.run.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(devices_in("claim_interface"), (std::vector<int>{0, 1}));
    for (const auto& k : fake_usb::calls()) {
        if (reaches_device(k)) {
            EXPECT_EQ(k.device, 1) << k.function;
        }
    }
    EXPECT_EQ(fake_usb::model(1).commands().back().bytes.at(0), 0x74);
    EXPECT_EQ(fake_usb::open_handles(), 0);
}

TEST(FirstCamera, NoneFreeTellsTheFirstRefusal) {
    fake_usb::reset();
    for (const std::uint8_t port : {3, 4}) {
        device_setup held = camera("", {port});
        held.held_elsewhere = true;
        fake_usb::add_device(held);
    }
    const console c = run_with_stderr({"2", temp_dir() + "/r.txt"});
    EXPECT_EQ(c.run.status, 1);
    EXPECT_EQ(c.run.out, "");
    EXPECT_EQ(c.err.rfind("frame_stats: claim interface 0 of camera 1-3: LIBUSB_ERROR_BUSY", 0), 0u)
        << c.err;
    EXPECT_EQ(devices_in("claim_interface"), (std::vector<int>{0, 1}));
    for (const auto& k : fake_usb::calls()) EXPECT_FALSE(reaches_device(k)) << k.function;
    EXPECT_EQ(fake_usb::open_handles(), 0);
    EXPECT_EQ(fake_usb::live_contexts(), 0);
}

// ---- The reason for every failure --------------------------------------------

struct reason_case {
    const char* name;
    void (*set_up)();
    int status;
    std::string out;  // "SUMMARY" stands for the summary line of 2 frames
    std::string err;
};

void PrintTo(const reason_case& c, std::ostream* os) {
    *os << c.name;
}

device_setup refusing(int error) {
    device_setup d = camera("");
    d.opens = false;
    d.open_error = error;
    return d;
}

// Frames of the given types (each a fresh sequence value), then silence or
// unplugging.
model::model_settings stream(const std::vector<std::uint8_t>& types, bool unplug = false) {
    script s;
    for (const std::uint8_t type : types) s.frames(1, type);
    model::model_settings settings = s.settings();
    settings.unplug_instead_of_stall = unplug;
    return settings;
}

const std::string no_camera_line =
    "frame_stats: find a camera: no USB device with vendor ID 0x833c is attached\n";

const reason_case reason_cases[] = {
    {"LibraryCannotStart", [] { fake_usb::set_init_result(LIBUSB_ERROR_OTHER); }, 1, "",
     "frame_stats: start the USB library: libusb_init failed: LIBUSB_ERROR_OTHER\n"},
    {"NoCameraAttached",
     [] {
         device_setup other = camera("");
         other.vendor = 0x1D6B;
         fake_usb::add_device(other);
     },
     1, "no device\n", no_camera_line},
    {"DeviceListUnreadable", [] { fake_usb::set_device_list_error(LIBUSB_ERROR_NO_MEM); }, 1,
     "no device\n",
     "frame_stats: find a camera: the USB device list cannot be read: LIBUSB_ERROR_NO_MEM\n"},
    {"NoneOpens",
     [] {
         fake_usb::add_device(refusing(LIBUSB_ERROR_IO));
         fake_usb::add_device(refusing(LIBUSB_ERROR_NO_DEVICE));
     },
     1, "no device\n",
     "frame_stats: open a camera: none of the 2 attached opens (1-2: LIBUSB_ERROR_NO_DEVICE)\n"},
    {"AccessDeniedOutranksOtherRefusals",
     [] {
         fake_usb::add_device(refusing(LIBUSB_ERROR_ACCESS));
         fake_usb::add_device(refusing(LIBUSB_ERROR_IO));
     },
     1, "no device\n",
     on_windows ? "frame_stats: a device with vendor ID 0x833c is present but could not be "
                  "opened; bind the WinUSB driver to it with a generic USB driver installer (see "
                  "README-windows.txt) and close any other program that uses it\n"
                : "frame_stats: a device with vendor ID 0x833c is present but access to it was "
                  "denied; install the udev rule (see the README) or run as root\n"},
    {"ClaimRefusedBecauseAnotherProgramHoldsTheCamera",
     [] {
         device_setup held = camera("", {3});
         held.held_elsewhere = true;
         fake_usb::add_device(held);
     },
     1, "",
     "frame_stats: claim interface 0 of camera 1-3: LIBUSB_ERROR_BUSY: another program holds "
     "the camera; 'frame_stats --list' shows which cameras are free\n"},
    {"ClaimRefusedOtherwise",
     [] {
         device_setup d = camera("");
         d.settings.claim_fails = true;
         fake_usb::add_device(d);
     },
     1, "", "frame_stats: claim interface 0 of camera 1-1: LIBUSB_ERROR_IO\n"},
    {"SyncFailureCountsTheFramesByType",
     [] {
         fake_usb::add_device({.settings = stream({1, 1, 5, 1, 1, 5, 1, 1, 5, 1, 200})});
     },
     3, "failed to reach type=0 stream\n",
     "frame_stats: synchronise: no type-0 frame in 120 read attempts; 11 frames accepted "
     "(type 1: 7, type 5: 3, type 200: 1)\n"},
    {"SyncFailureOneFrame", [] { fake_usb::add_device({.settings = stream({9})}); }, 3,
     "failed to reach type=0 stream\n",
     "frame_stats: synchronise: no type-0 frame in 120 read attempts; 1 frame accepted "
     "(type 9: 1)\n"},
    {"SyncFailureSilentDevice", [] { fake_usb::add_device({.settings = stream({})}); }, 3,
     "failed to reach type=0 stream\n",
     "frame_stats: synchronise: no type-0 frame in 120 read attempts; no frame accepted "
     "(last transfer: LIBUSB_ERROR_TIMEOUT)\n"},
    {"SyncFailureDeviceGone", [] { fake_usb::add_device({.settings = stream({}, true)}); }, 3,
     "failed to reach type=0 stream\n",
     "frame_stats: synchronise: no type-0 frame in 120 read attempts; no frame accepted "
     "(last transfer: LIBUSB_ERROR_NO_DEVICE)\n"},
    {"SyncFailureOnlyRejectedHeaders",
     [] { fake_usb::add_device({.settings = script().bad_headers(130).settings()}); }, 3,
     "failed to reach type=0 stream\n",
     "frame_stats: synchronise: no type-0 frame in 120 read attempts; no frame accepted "
     "(transfers arrived, none was a new, whole frame)\n"},
    // A sync frame and two captured ones, then nothing: each empty read waits
    // out its 200 ms time-out and 10 ms more, so the bound is passed at 5.04 s.
    {"StallOfASilentCamera",
     [] {
         fake_usb::add_device({.settings = stream({0, 0, 0})});
     },
     4, "device stopped sending frames\nSUMMARY",
     "frame_stats: capture: no frame for 5.0 s: the camera is still attached but sends nothing "
     "(last transfer: LIBUSB_ERROR_TIMEOUT)\n"},
    {"StallOfAnUnpluggedCamera",
     [] {
         fake_usb::add_device({.settings = stream({0, 0, 0}, true)});
     },
     4, "device stopped sending frames\nSUMMARY",
     "frame_stats: capture: no frame for 5.0 s: the camera is gone (LIBUSB_ERROR_NO_DEVICE)\n"},
};

class Reason : public testing::TestWithParam<reason_case> {};

TEST_P(Reason, OneLineOnStandardErrorAndOutputAsBefore) {
    const reason_case& c = GetParam();
    fake_usb::reset();
    c.set_up();
    const std::string path = temp_dir() + "/r.txt";

    const console run = run_with_stderr({"10", path});

    EXPECT_EQ(run.run.status, c.status);
    std::string out = c.out;
    const std::size_t summary = out.find("SUMMARY");
    if (summary != std::string::npos) {
        out.replace(summary, 7, "captured 2 frames (type0=2 type1=0) -> " + path + "\n");
    }
    EXPECT_EQ(run.run.out, out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(fake_usb::open_handles(), 0);
    EXPECT_EQ(fake_usb::live_contexts(), 0);
}

INSTANTIATE_TEST_SUITE_P(Failures, Reason, testing::ValuesIn(reason_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A stall whose report then cannot be written: the report's failure is what
// the status says, so the stall adds no line of its own.
TEST(ReasonLines, StallGivesNoLineWhenTheReportFailed) {
    fake_usb::reset();
    fake_usb::add_device({.settings = stream({0, 0, 0})});
    const console run = run_with_stderr({"10", "/dev/full"});
    EXPECT_EQ(run.run.status, 2);
    EXPECT_EQ(run.err.find("capture: no frame"), std::string::npos) << run.err;
}

// ---- One process, several runs -----------------------------------------------

// A closed connection leaves nothing behind: a second run in the same process
// finds, opens and claims the camera afresh.
TEST(SeveralRuns, EachRunOpensTheCameraAfresh) {
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        fake_usb::reset();
        fake_usb::add_device({.settings = script().frames(3, 0).settings()});
        const std::string path = temp_dir() + "/r.txt";
        const tool_run r = run_tool({"1", path});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(devices_in("open"), std::vector<int>{0});
        EXPECT_EQ(calls_of("claim_interface").size(), 1u);
        EXPECT_EQ(fake_usb::open_handles(), 0);
        EXPECT_EQ(fake_usb::live_contexts(), 0);
    }
}

}  // namespace
