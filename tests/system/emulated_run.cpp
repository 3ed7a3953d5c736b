/*
 * Runs the emulator in a child process with its command, which is either frame_stats with the
 * request's arguments or a shell script that gets frame_stats as $1. It collects the child's
 * standard output on the calling thread and its standard error (or a pseudo-terminal's output) on
 * a reader thread. A second thread can signal the child. Only after the child is reaped are the
 * threads joined and the emulator's device log parsed into events. The remaining helpers manage
 * the run's directory and files and pick events out of a run.
 */
#include "emulated_run.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {
// Sends the request's signal once its moment has come, unless the run ended.
void signal_when_due(pid_t pid, const std::string& dir, const run_control& request,
                     const std::atomic<bool>& ended) {
    using namespace std::chrono;
    const auto poll = milliseconds(10);
    // With a file set, the delay counts from when the file appears: a delay of 1000 ms and a file
    // seen at 2.3 s give a signal at about 3.3 s.
    if (!request.signal_after_file.empty()) {
        const std::string file = dir + "/" + request.signal_after_file;
        while (!ended && !std::filesystem::exists(file)) std::this_thread::sleep_for(poll);
    }
    const auto due = steady_clock::now() + milliseconds(request.signal_delay_ms);
    while (!ended && steady_clock::now() < due) std::this_thread::sleep_for(poll);
    // Once waitpid has returned, `ended` is set and the signal is skipped.
    if (!ended) kill(pid, request.signal);
}

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // Reading stops at end of file (0) or at an error (-1), such as the EIO a terminal's master
    // returns.
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}
}  // namespace

emulated_run run_emulated(const std::string& dir, const run_request& request,
                          const run_control& control) {
    // Everything after "--" is the command the emulator starts.
    std::vector<std::string> args = {EMULATOR_PATH,
                                     "--scenario",
                                     request.scenario,
                                     "--frame-period",
                                     std::to_string(request.frame_period_ms),
                                     "--log",
                                     dir + "/device.log",
                                     "--"};
    if (request.script.empty()) {
        args.emplace_back(FRAME_STATS_PATH);
        args.insert(args.end(), request.args.begin(), request.args.end());
    } else {
        // "sh" becomes $0, so frame_stats is $1 to the script.
        args.insert(args.end(), {"/bin/sh", "-c", request.script, "sh", FRAME_STATS_PATH});
    }
    std::vector<char*> argv;
    // argv points into `args`, which must outlive the execv call.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    emulated_run run;
    int out_pipe[2];
    // Any setup failure returns the run with its default status of -1.
    if (pipe(out_pipe) != 0) return run;
    int err_pipe[2] = {-1, -1};
    if (!control.stderr_terminal && pipe(err_pipe) != 0) return run;
    int terminal = -1;
    int terminal_side = -1;
    if (control.stderr_terminal &&
        openpty(&terminal, &terminal_side, nullptr, nullptr, nullptr) != 0) {
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Ended with the test, should the test time out.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Both pipe ends are closed after dup2 so the child holds only its standard output as a
        // writer.
        dup2(out_pipe[1], STDOUT_FILENO);
        close(out_pipe[0]);
        close(out_pipe[1]);
        if (terminal_side >= 0) {
            dup2(terminal_side, STDERR_FILENO);
            close(terminal_side);
            close(terminal);
        } else {
            dup2(err_pipe[1], STDERR_FILENO);
            close(err_pipe[0]);
            close(err_pipe[1]);
        }
        // 126 for a failed chdir and 127 for a failed exec tell these apart from the command's own
        // statuses.
        if (chdir(dir.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Without this close, the parent would hold a writer and drain would never reach end of file.
    close(out_pipe[1]);
    std::thread err_reader;
    if (terminal_side >= 0) {
        close(terminal_side);
        // A terminal's master reads EIO once the last writer is gone.
        err_reader = std::thread([&] { run.terminal = drain(terminal); });
    } else {
        close(err_pipe[1]);
        // Standard error is drained alongside standard output, so a full pipe on one cannot stall
        // the child while the other is read.
        err_reader = std::thread([&] {
            run.err = drain(err_pipe[0]);
            close(err_pipe[0]);
        });
    }
    std::atomic<bool> ended{false};
    std::thread signaller;
    if (control.signal != 0) {
        signaller = std::thread([&] { signal_when_due(pid, dir, control, ended); });
    }
    run.out = drain(out_pipe[0]);
    close(out_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // Set only after waitpid, so the signaller stops waiting and can be joined.
    ended = true;
    if (signaller.joinable()) signaller.join();
    if (err_reader.joinable()) err_reader.join();
    if (terminal >= 0) close(terminal);
    // A death by signal maps to 128 plus the signal: SIGINT gives 130 and SIGKILL gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);

    std::istringstream log(read_file(dir + "/device.log"));
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream words(line);
        log_event e;
        // "1500 1-1 command 03 ok" gives ms 1500, device "1-1", words {command, 03, ok} and text
        // "command 03 ok".
        words >> e.ms >> e.device;
        std::string word;
        while (words >> word) {
            e.text += (e.words.empty() ? "" : " ") + word;
            e.words.push_back(word);
        }
        run.log.push_back(e);
    }
    return run;
}

std::string make_temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr ? base : "/tmp") + "/frame_stats_system.XXXXXX";
    // mkdtemp replaces the XXXXXX in place; an empty string means no directory was made.
    if (mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

void remove_dir(const std::string& dir) {
    std::error_code ignored;
    // Errors are ignored, so a missing directory is not a failure.
    std::filesystem::remove_all(dir, ignored);
}

bool file_exists(const std::string& path) {
    return std::filesystem::exists(path);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

std::vector<log_event> events(const emulated_run& run, const std::string& device,
                              const std::string& prefix) {
    std::vector<log_event> out;
    for (const log_event& e : run.log) {
        // Prefix match; an empty prefix selects every event of the device.
        if (e.device == device && e.text.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
    }
    return out;
}
