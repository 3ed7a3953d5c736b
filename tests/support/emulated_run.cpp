/*
 * Runs a command as a child process in a given directory, with reader threads taking its standard
 * output, standard error and, when asked for, a pseudo-terminal, while an actor thread stops it as
 * run_control describes. run_command forks, wires the descriptors, reads standard output on the
 * calling thread and then waits for the child. Only after waitpid does it set `ended`, which cuts
 * short any wait the actor is still in, and then it joins the threads. run_emulated puts the
 * emulator in front of frame_stats or a shell script, then parses the device log the emulator
 * wrote. The other helpers manage the working directory, read files and check a report's shape.
 */
#include "emulated_run.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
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
// frame_stats, the emulator's child; -1 when it cannot be found.
pid_t tool_of(pid_t emulator) {
    // This file lists the child pids of the emulator's main thread, and the first number in it is
    // taken as the tool.
    const std::string children =
        "/proc/" + std::to_string(emulator) + "/task/" + std::to_string(emulator) + "/children";
    // Up to 200 tries 10 ms apart, about two seconds, because the emulator may not have forked
    // yet.
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::ifstream in(children);
        pid_t pid = -1;
        if (in >> pid) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Shared by the actor and the terminal reader: the actor writes to `master` or sets `hang_up`, and
// the reader polls for that flag and closes `master` when it sees it.
struct terminal_state {
    int master = -1;
    std::atomic<bool> hang_up{false};
};

// Does what `control` asks once its moment has come, unless the run ended.
void act_when_due(pid_t pid, const std::string& dir, const run_control& control,
                  terminal_state& terminal, const std::atomic<bool>& ended) {
    using namespace std::chrono;
    const auto poll = milliseconds(10);
    // With a file named, the delay counts from the moment that file appears, not from the start of
    // the run.
    if (!control.signal_after_file.empty()) {
        const std::string file = dir + "/" + control.signal_after_file;
        while (!ended && !std::filesystem::exists(file)) std::this_thread::sleep_for(poll);
    }
    // Returns false when the child was reaped before the delay ran out, so nothing is sent once
    // the run is over.
    auto wait = [&](long ms) {
        const auto due = steady_clock::now() + milliseconds(ms);
        while (!ended && steady_clock::now() < due) std::this_thread::sleep_for(poll);
        return !ended;
    };
    if (!wait(control.signal_delay_ms)) return;
    // Stays the emulator except for signal_tool; the second signal goes to this same target and is
    // skipped when tool_of found no pid.
    pid_t target = pid;
    switch (control.how) {
        case stop_by::signal_emulator:
            kill(pid, control.signal);
            break;
        case stop_by::signal_group:
            // A negative pid signals the whole process group, which exists because the child
            // called setpgid for this mode.
            kill(-pid, control.signal);
            break;
        case stop_by::like_timeout:
            kill(pid, control.signal);
            kill(-pid, control.signal);
            break;
        case stop_by::signal_tool:
            target = tool_of(pid);
            if (target > 0) kill(target, control.signal);
            break;
        case stop_by::ctrl_c:
            (void)!write(terminal.master, "\x03", 1);
            break;
        case stop_by::hang_up:
            terminal.hang_up = true;
            break;
    }
    if (control.second_signal != 0 && target > 0 && wait(control.second_signal_delay_ms)) {
        kill(target, control.second_signal);
    }
}

// The first `lines` lines of what arrives on `fd`, as `head -N` reads them.
std::string head(int fd, int lines) {
    std::string text;
    char c = 0;
    // Reads one byte at a time so nothing past the Nth newline is taken from the pipe; with
    // lines=2 and "a\nb\nc\n" it returns "a\nb\n". The caller then closes the pipe, so later
    // writes find no reader.
    while (lines > 0 && read(fd, &c, 1) == 1) {
        text += c;
        lines -= c == '\n';
    }
    return text;
}

std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n = 0;
    // Returns at end of file, which comes once no process holds the write end open.
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// Reads the terminal until nothing is left on its other side (a terminal's
// master then reads EIO) or until it is to go away, which closes it.
std::string read_terminal(terminal_state& terminal) {
    std::string text;
    char buffer[4096];
    for (;;) {
        if (terminal.hang_up) {
            close(terminal.master);
            terminal.master = -1;
            break;
        }
        pollfd ready{terminal.master, POLLIN, 0};
        // The 20 ms timeout lets a hang-up be seen even when nothing arrives.
        if (::poll(&ready, 1, 20) <= 0) continue;
        const ssize_t n = read(terminal.master, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}
}  // namespace

emulated_run run_command(const std::string& dir, const std::vector<std::string>& command,
                         const run_control& control) {
    // A copy, so that argv can point into writable buffers that live until execv.
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    emulated_run run;
    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return run;
    // Closing the read end before the fork leaves the child's standard output with no reader from
    // its very first write.
    if (control.stdout_closed) {
        close(out_pipe[0]);
        out_pipe[0] = -1;
    }
    terminal_state terminal;
    int terminal_side = -1;
    // For either terminal option, stderr goes to the terminal; if openpty fails, the run comes
    // back with status -1.
    if ((control.stderr_terminal || control.controlling_terminal) &&
        openpty(&terminal.master, &terminal_side, nullptr, nullptr, nullptr) != 0) {
        return run;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // Ended with the test, should the test time out.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A process group of its own, which the group signals reach.
        if (control.how == stop_by::signal_group || control.how == stop_by::like_timeout) {
            setpgid(0, 0);
        }
        if (control.controlling_terminal) {
            // setsid gives the child a new session with no controlling terminal, which TIOCSCTTY
            // needs before it can make the slave the controlling terminal.
            setsid();
            ioctl(terminal_side, TIOCSCTTY, 0);
            dup2(terminal_side, STDIN_FILENO);
        }
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(terminal_side >= 0 ? terminal_side : err_pipe[1], STDERR_FILENO);
        // The test `fd > STDERR_FILENO` skips unopened (-1) entries and the three standard
        // descriptors. Closing the rest means the pipes and the terminal see end of file once the
        // child is gone.
        for (const int fd :
             {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], terminal_side, terminal.master}) {
            if (fd > STDERR_FILENO) close(fd);
        }
        // 126 and 127 set apart a failed chdir and a failed exec in run.status.
        if (chdir(dir.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // Without closing the parent's copies of the write ends, drain would never see end of file.
    close(out_pipe[1]);
    close(err_pipe[1]);
    std::thread terminal_reader;
    if (terminal_side >= 0) {
        // The parent's slave copy must go, or the master would never read EIO once the child's
        // side has closed.
        close(terminal_side);
        terminal_reader = std::thread([&] { run.terminal = read_terminal(terminal); });
    }
    // Standard error is drained on its own thread, so a child that fills that pipe does not block
    // while standard output is read.
    std::thread err_reader([&] { run.err = drain(err_pipe[0]); });
    std::atomic<bool> ended{false};
    std::thread actor;
    // The default control (signal_emulator with signal 0) does nothing, so no actor is started for
    // it.
    if (control.how != stop_by::signal_emulator || control.signal != 0) {
        actor = std::thread([&] { act_when_due(pid, dir, control, terminal, ended); });
    }
    if (out_pipe[0] >= 0) {
        run.out = control.stdout_lines >= 0 ? head(out_pipe[0], control.stdout_lines)
                                            : drain(out_pipe[0]);
        close(out_pipe[0]);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ended = true;
    if (actor.joinable()) actor.join();
    err_reader.join();
    close(err_pipe[0]);
    if (terminal_reader.joinable()) terminal_reader.join();
    if (terminal.master >= 0) close(terminal.master);
    // Exit status, or 128 plus the signal number as shells report it; SIGTERM (15) gives 143.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

emulated_run run_emulated(const std::string& dir, const run_request& request,
                          const run_control& control) {
    // The emulator writes its device log into the run's directory and runs the command that
    // follows "--".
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
        // "sh" becomes $0 of the script and the frame_stats path becomes $1.
        args.insert(args.end(), {"/bin/sh", "-c", request.script, "sh", FRAME_STATS_PATH});
    }
    emulated_run run = run_command(dir, args, control);
    run.log = read_device_log(dir + "/device.log");
    return run;
}

std::vector<log_event> read_device_log(const std::string& path) {
    std::vector<log_event> events;
    std::istringstream log(read_file(path));
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream words(line);
        log_event e;
        // The first two words give the time and the device; the rest are joined by single spaces.
        // "120 cam0 command 6B" gives ms 120, device "cam0", words {command, 6B} and text "command
        // 6B".
        words >> e.ms >> e.device;
        std::string word;
        while (words >> word) {
            e.text += (e.words.empty() ? "" : " ") + word;
            e.words.push_back(word);
        }
        events.push_back(e);
    }
    return events;
}

std::string make_temp_dir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr ? base : "/tmp") + "/frame_stats_system.XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, so the pattern itself becomes the new path; on failure
    // the result is an empty string.
    if (mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

void remove_dir(const std::string& dir) {
    std::error_code ignored;
    // The error_code overload reports failure there instead of throwing, and the result is
    // ignored.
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

void expect_complete_report(const std::string& path, int type0) {
    const std::vector<std::string> lines = split_lines(read_file(path));
    // ASSERT returns at once on a wrong count, so the indexing below stays in range. With type0=3
    // the file needs 19489 lines, lines[3] empty and lines[4] "ROW_PROFILE:".
    ASSERT_EQ(static_cast<int>(lines.size()), type0 + section_lines) << path;
    for (int i = 0; i < type0; ++i) EXPECT_EQ(lines[i].rfind("FRAME ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[type0], "");
    EXPECT_EQ(lines[type0 + 1], "ROW_PROFILE:");
    EXPECT_EQ(lines.back().rfind("159 119 ", 0), 0u) << lines.back();
}

std::vector<log_event> events(const emulated_run& run, const std::string& device,
                              const std::string& prefix) {
    std::vector<log_event> out;
    for (const log_event& e : run.log) {
        // A prefix match, so an empty prefix takes every event of that device.
        if (e.device == device && e.text.compare(0, prefix.size(), prefix) == 0) out.push_back(e);
    }
    return out;
}
