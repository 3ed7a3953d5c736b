// frame_stats_emulator's own promises: it starts its command as a shell
// would, and refuses what it cannot do before the command runs.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "system_checks.h"

namespace {

// The emulator starts its command as a shell would: no signal ignored or
// blocked (its own libraries ignore SIGPIPE).
TEST_F(SystemTest, EmulatorStartsTheCommandWithDefaultSignalActions) {
    const emulated_run r = run_command(
        dir_, {EMULATOR_PATH, "--", "/bin/grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// A device log that cannot be created is refused before the command runs.
TEST_F(SystemTest, EmulatorRefusesAnUncreatableLogBeforeRunningTheCommand) {
    const emulated_run r = run_command(
        dir_, {EMULATOR_PATH, "--log", "missing/device.log", "--", "/bin/touch", "ran"});
    EXPECT_EQ(r.status, 125);
    EXPECT_FALSE(file_exists(path("ran")));
    EXPECT_NE(r.err.find("missing/device.log"), std::string::npos) << r.err;
}

// Arguments the emulator cannot take: the first line on standard error says
// what is wrong, the usage follows, and the command does not run.
TEST_F(SystemTest, EmulatorSaysWhatIsWrongWithItsArguments) {
    std::FILE* crlf = std::fopen(path("crlf.trace").c_str(), "wb");
    ASSERT_NE(crlf, nullptr);
    std::fputs("frame_stats trace 1\r\n", crlf);
    std::fclose(crlf);
    const std::vector<std::string> touch = {"--", "/bin/touch", "ran"};
    // (arguments before the command, first line on standard error)
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--frame-period", "fast"},
         "--frame-period takes milliseconds between frames, a "
         "number from 1 to 3600000, not 'fast'"},
        {{"--frame-period", "0.5"}, "--frame-period takes milliseconds"},
        {{"--frame-period", "1e300"}, "--frame-period takes milliseconds"},
        {{"--light", "-1"},
         "--light takes photons per pixel per exposure, a number from 0 to 1000000000, not '-1'"},
        {{"--qe", "1.5"}, "--qe takes the quantum efficiency"},
        {{"--prnu", ""}, "--prnu takes the spread of the pixels' response in %"},
        {{"--bit-depth", "10"}, "--bit-depth takes the output's bits, 12, 14 or 16, not '10'"},
        {{"--replay", "crlf.trace", "--light", "100"},
         "--replay and --light cannot go together: a replay serves the frames its trace "
         "recorded"},
        {{"--replay", "crlf.trace", "--scenario", "default"},
         "--replay and --scenario cannot go together: a replay serves the devices its trace "
         "recorded"},
        {{"--replay", "crlf.trace"}, "crlf.trace: its first line ends in CR LF"},
        {{"--scenario", "nonesuch"}, "no scenario named nonesuch"},
        {{"--verbose"}, "unknown option '--verbose'"},
        {{"/bin/true"}, "'/bin/true' is not an option: put the command after --"},
        {{"--log"}, "--log needs a value"},
    };
    for (const auto& [options, reason] : cases) {
        SCOPED_TRACE(options.front());
        std::vector<std::string> argv = {EMULATOR_PATH};
        argv.insert(argv.end(), options.begin(), options.end());
        if (options.front() != "--log") argv.insert(argv.end(), touch.begin(), touch.end());
        const emulated_run r = run_command(dir_, argv);
        // A trace that cannot be trusted is refused with a status of its own.
        const bool refused_trace = options.size() == 2 && options.front() == "--replay";
        EXPECT_EQ(r.status, refused_trace ? 122 : 125);
        EXPECT_EQ(r.err.rfind("frame_stats_emulator: " + reason, 0), 0u) << r.err;
        EXPECT_FALSE(file_exists(path("ran")));
    }
    const emulated_run none = run_command(dir_, {EMULATOR_PATH, "--scenario", "default"});
    EXPECT_EQ(none.status, 125);
    EXPECT_EQ(none.err.rfind("frame_stats_emulator: no command to run: give it after --\n", 0), 0u)
        << none.err;
}

}  // namespace
