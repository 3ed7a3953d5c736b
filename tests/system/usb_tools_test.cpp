// Debian's lsusb, a USB client nobody here wrote, run against the emulated
// cameras: what it prints must look like real devices. `lsusb -v` reads the
// descriptors and strings through libusb and asks each device for its
// status; `lsusb -t` builds the tree from sysfs attributes alone.
//
// Class names come from the udev hardware database, which a machine may not
// have, so they are not checked.

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "emulated_run.h"

namespace {

constexpr const char* lsusb_path = "/usr/bin/lsusb";

using UsbTools = emulated_run_test;

struct tools_case {
    const char* scenario;
    // What `lsusb -t` prints below the root hub, one line per device in
    // port order, with the class and driver names left out.
    std::vector<std::string> tree;
};

const tools_case cases[] = {
    {"default", {"Port 1: Dev 2, If 0"}},
    {"no_device", {"Port 1: Dev 2, If 0"}},
    {"refuses_open", {"Port 1: Dev 2, If 0"}},
    {"two_cameras", {"Port 1: Dev 2, If 0", "Port 2: Dev 3, If 0"}},
};

// Count of lines of `text` that match `pattern` whole.
int matching_lines(const std::string& text, const std::string& pattern) {
    const std::regex re(pattern);
    int n = 0;
    for (const std::string& line : split_lines(text)) n += std::regex_match(line, re);
    return n;
}

TEST_F(UsbTools, LsusbVerboseReadsStringsAndStatus) {
    ASSERT_EQ(access(lsusb_path, X_OK), 0) << "lsusb is missing: scripts/install-deps test";
    for (const tools_case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const emulated_run r = run({.scenario = c.scenario, .script = "lsusb -v"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("cannot read device status"), std::string::npos) << r.err;
        const int devices = static_cast<int>(c.tree.size());
        const bool opens = std::string(c.scenario) != "refuses_open";
        // Every device has its strings (from sysfs where it does not open);
        // every device that opens answers its status.
        EXPECT_EQ(matching_lines(r.out, " *iManufacturer +1 [^ ].*"), devices);
        EXPECT_EQ(matching_lines(r.out, " *iProduct +2 [^ ].*"), devices);
        EXPECT_EQ(matching_lines(r.out, "Device Status: +0x0000"), opens ? devices : 0) << r.out;
        if (!opens) {
            EXPECT_NE(r.err.find("Couldn't open device"), std::string::npos) << r.err;
        }
    }
}

TEST_F(UsbTools, LsusbVerboseShowsTheWholeSerialNumber) {
    ASSERT_EQ(access(lsusb_path, X_OK), 0) << "lsusb is missing: scripts/install-deps test";
    const emulated_run r = run({.scenario = "two_cameras", .script = "lsusb -v"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(matching_lines(r.out, " *iSerial +3 FS1-0042"), 1) << r.out;
    EXPECT_EQ(matching_lines(r.out, " *iSerial +0 *"), 1) << r.out;  // 1-2 has none
}

TEST_F(UsbTools, LsusbTreeShowsEveryDeviceOnItsPort) {
    ASSERT_EQ(access(lsusb_path, X_OK), 0) << "lsusb is missing: scripts/install-deps test";
    for (const tools_case& c : cases) {
        SCOPED_TRACE(c.scenario);
        const emulated_run r = run({.scenario = c.scenario, .script = "lsusb -t"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");  // no attribute it looked for is missing
        const std::vector<std::string> lines = split_lines(r.out);
        ASSERT_EQ(lines.size(), c.tree.size() + 1) << r.out;
        EXPECT_TRUE(
            std::regex_match(lines[0], std::regex("/:  Bus 01\\.Port 1: Dev 1, Class=root_hub, "
                                                  "Driver=xhci_hcd/[1-9][0-9]*p, 480M")))
            << lines[0];
        for (std::size_t i = 0; i < c.tree.size(); ++i) {
            const std::string& line = lines[i + 1];
            EXPECT_EQ(line.rfind("    |__ " + c.tree[i] + ", Class=", 0), 0u) << line;
            EXPECT_TRUE(line.ends_with(", Driver=, 480M")) << line;
        }
    }
}

TEST_F(UsbTools, LsusbTreeShowsTheClaimOfARunningCapture) {
    ASSERT_EQ(access(lsusb_path, X_OK), 0) << "lsusb is missing: scripts/install-deps test";
    // frame_stats holds camera 1-1 while it captures; its first frame line
    // in the report says the claim is made.
    const emulated_run r =
        run({.scenario = "two_cameras",
             .script = "\"$1\" -d 1-1 2000 r.txt >/dev/null & "
                       "for i in $(seq 400); do grep -q FRAME r.txt 2>/dev/null && break; "
                       "sleep 0.05; done; "
                       "lsusb -t; kill -TERM $!; wait"});
    const std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out << r.err;
    EXPECT_NE(lines[1].find("Port 1: Dev 2, If 0, "), std::string::npos) << lines[1];
    EXPECT_TRUE(lines[1].ends_with(", Driver=usbfs, 480M")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(", Driver=, 480M")) << lines[2];
}

}  // namespace
