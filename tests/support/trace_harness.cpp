#include "trace_harness.h"

#include <cstdio>
#include <filesystem>
#include <vector>

#include "fake_usb/fake_libusb.h"
#include "fresh_tool_memory.h"
#include "process_io.h"
#include "run_sequence.h"

void fresh_tool_state() {
    fake_usb::forget_last_frame_sequence();
}

replayed_run replay_on_virtual_clock(const trace::recording& recording, const std::string& dir) {
    fresh_tool_state();
    fake_usb::replay(recording);

    std::vector<std::string> storage{"frame_stats"};
    storage.insert(storage.end(), recording.arguments.begin(), recording.arguments.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Standard output and error go to files beside the run, as pipes would
    // take them.
    const std::string out_path = dir + "/.replay_stdout";
    const std::string err_path = dir + "/.replay_stderr";
    // The working directory and the standard streams belong to the whole process, so they are
    // restored after the run in reverse order.
    const std::filesystem::path old_dir = std::filesystem::current_path();
    const int saved_out = process_io::redirect_stream(stdout, out_path);
    const int saved_err = process_io::redirect_stream(stderr, err_path);
    std::filesystem::current_path(dir);

    replayed_run run;
    run.status = run_frame_stats(static_cast<int>(storage.size()), argv.data());

    std::filesystem::current_path(old_dir);
    process_io::restore_stream(stdout, saved_out);
    process_io::restore_stream(stderr, saved_err);
    // With LF line breaks, once checked to be the host's (CR LF on Windows).
    std::string problem;
    run.out = process_io::lf_text(process_io::read_bytes(out_path), problem);
    // Both streams share one `problem`, so a line-break fault in stderr replaces one found in
    // stdout.
    run.err = process_io::lf_text(process_io::read_bytes(err_path), problem);
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    run.difference = fake_usb::replay_difference();
    // A departure from the recorded calls takes precedence, and a line-break problem fills
    // `difference` only when the calls matched.
    if (run.difference.empty() && !problem.empty()) run.difference = "output: " + problem;
    fake_usb::reset();
    return run;
}
