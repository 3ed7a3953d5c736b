// frame_stats_virtual_replay TRACE: runs the tool's code with the trace's
// recorded arguments in the working directory, against the trace served by
// the libusb stand-in on its virtual clock. Prints what the tool printed and
// exits with its status; when the tool did not make exactly the recorded
// calls, says how on standard error and exits with 123, as
// frame_stats_emulator --replay does on the real USB stack. A trace it cannot
// trust (damaged, or cut short) is refused with 122 before anything runs.

#include <cstdio>
#include <filesystem>
#include <string>

#include "trace/trace_reader.h"
#include "trace_harness.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: frame_stats_virtual_replay TRACE\n", stderr);
        return 125;
    }
    trace::recording recording;
    std::string error;
    if (!trace::read_replayable_trace(argv[1], recording, error)) {
        std::fprintf(stderr, "frame_stats_virtual_replay: %s\n", error.c_str());
        return trace::status_refused;
    }
    const replayed_run run =
        replay_on_virtual_clock(recording, std::filesystem::current_path().string());
    // Every byte: standard output may carry the frames (--frames -).
    std::fwrite(run.out.data(), 1, run.out.size(), stdout);
    std::fwrite(run.err.data(), 1, run.err.size(), stderr);
    if (!run.difference.empty()) {
        std::fprintf(stderr,
                     "frame_stats_virtual_replay: the replay of %s diverged (the tool ended "
                     "with status %d): %s\n",
                     argv[1], run.status, run.difference.c_str());
        return 123;
    }
    return run.status;
}
