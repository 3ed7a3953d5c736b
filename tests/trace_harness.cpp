/*
 * Plays a recorded trace to the tool in-process and collects what the run left.
 * replay_on_virtual_clock clears the tool's memory and loads the recording into fake_usb. It
 * builds argv from the recorded arguments and points standard output and error, at the descriptor
 * level, into files in dir. It runs the tool with dir as the working directory, then restores the
 * descriptors and the directory. The output is read back with LF line breaks, and fake_usb's first
 * difference is taken before fake_usb is reset. Flushes come before each redirect and before each
 * restore, so C stdio buffers reach the right destination.
 */
#include "trace_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "fake_usb/fake_libusb.h"
#include "fake_usb/fresh_tool_memory.h"
#include "process_io/process_io.h"
#include "run_sequence.h"

void fresh_tool_state() {
    fake_usb::forget_last_frame_sequence();
}

namespace {
// Points `fd` at the file `path`; answers a copy of what it was.
int redirect(int fd, const std::string& path) {
    const int saved = dup(fd);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved < 0 || file < 0) throw std::runtime_error("cannot redirect " + path);
    // fd now refers to the file; closing the extra descriptor leaves fd as its only holder.
    dup2(file, fd);
    close(file);
    return saved;
}

// Takes the value returned by redirect, once; closing it ends that copy.
void restore(int fd, int saved) {
    dup2(saved, fd);
    close(saved);
}

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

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
    // Relative paths the tool writes, such as a report name, land in dir; the old directory is
    // restored after the run.
    const std::filesystem::path old_dir = std::filesystem::current_path();
    std::fflush(stdout);
    std::fflush(stderr);
    // Redirected before the directory changes, so a relative dir still resolves from the test's
    // own directory.
    const int saved_out = redirect(STDOUT_FILENO, out_path);
    const int saved_err = redirect(STDERR_FILENO, err_path);
    std::filesystem::current_path(dir);

    replayed_run run;
    run.status = run_frame_stats(static_cast<int>(storage.size()), argv.data());

    std::filesystem::current_path(old_dir);
    // Pushes the tool's buffered output into the files before the original descriptors return.
    std::fflush(stdout);
    std::fflush(stderr);
    restore(STDOUT_FILENO, saved_out);
    restore(STDERR_FILENO, saved_err);
    // With LF line breaks, once checked to be the host's (CR LF on Windows).
    std::string problem;
    run.out = process_io::lf_text(read_whole(out_path), problem);
    run.err = process_io::lf_text(read_whole(err_path), problem);
    std::filesystem::remove(out_path);
    std::filesystem::remove(err_path);
    run.difference = fake_usb::replay_difference();
    // A replay difference outranks an output problem; problem is reported only when the replay
    // followed the trace.
    if (run.difference.empty() && !problem.empty()) run.difference = "output: " + problem;
    // Clears fake_usb so that the next replay or test starts empty.
    fake_usb::reset();
    return run;
}
