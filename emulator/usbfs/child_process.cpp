#include "usbfs/child_process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace usbfs {

namespace {

volatile pid_t g_child = -1;
volatile sig_atomic_t g_passed_on = 0;

constexpr int forwarded_signals[] = {SIGINT, SIGTERM, SIGHUP};

// A stop request for the emulator goes to the child, whose end then ends
// the emulator. The child runs in a process group of its own, so a signal
// for the emulator's group (kill -TERM -PGID) does not reach it as well, and
// only the first request is passed on: timeout(1) signals the emulator and
// then its group, which is the emulator again. Each arrives once. A key
// typed at the terminal (Ctrl-C) signals the terminal's foreground group,
// which is the child's, directly.
void forward_signal(int signal_number) {
    if (g_child <= 0 || g_passed_on != 0) return;
    g_passed_on = 1;
    kill(g_child, signal_number);
}

// The terminal whose foreground the emulator holds, or -1: only then is the
// foreground handed to the child (one started in the background leaves it
// to whoever has it).
int foreground_terminal() {
    const int terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0 && tcgetpgrp(terminal) == getpgrp()) return terminal;
    if (terminal >= 0) close(terminal);
    return -1;
}

// Gives the terminal's foreground to `group`. SIGTTOU, which a process
// outside the foreground gets for this, is blocked by the caller.
void hand_terminal_to(int terminal, pid_t group) {
    if (terminal >= 0) tcsetpgrp(terminal, group);
}

// Waits for the child's end. When it is stopped (Ctrl-Z at the terminal),
// the emulator stops too, as a shell expects of the job it started, and
// when continued it continues the child in the foreground again.
int wait_for_end(pid_t pid, int terminal) {
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, WUNTRACED) < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (!WIFSTOPPED(status)) return status;
        if (terminal < 0) continue;
        hand_terminal_to(terminal, getpgrp());
        kill(getpid(), SIGSTOP);
        hand_terminal_to(terminal, pid);
        kill(-pid, SIGCONT);
    }
}

// The command starts as from a shell: every signal at its default action
// (the emulator's libraries ignore SIGPIPE, for one) and none blocked.
void reset_signals_for_exec() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        sigaction(signal_number, &default_action, nullptr);  // fails harmlessly for some
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::vector<std::string> child_environment(const child_options& options) {
    std::vector<std::string> env;
    std::string preload;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (name == "LD_PRELOAD=") {
            preload = entry.substr(name.size());
            continue;
        }
        // Entries given by the caller replace those of the same name.
        bool replaced = false;
        for (const std::string& extra : options.extra_env) {
            replaced = replaced || extra.compare(0, name.size(), name) == 0;
        }
        if (!replaced) env.push_back(entry);
    }
    for (const std::string& library : options.preload) {
        preload += (preload.empty() ? "" : " ") + library;
    }
    if (!preload.empty()) env.push_back("LD_PRELOAD=" + preload);
    for (const std::string& extra : options.extra_env) env.push_back(extra);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

int run_child(const child_options& options) {
    if (options.argv.empty()) return 127;
    // Everything the child needs is prepared before fork(): the emulator has
    // other threads, so the child may only make system calls until exec.
    std::vector<std::string> env_strings = child_environment(options);
    std::vector<std::string> argv_strings = options.argv;
    std::vector<char*> env = pointers(env_strings);
    std::vector<char*> argv = pointers(argv_strings);

    struct sigaction forward {};
    forward.sa_handler = forward_signal;
    forward.sa_flags = SA_RESTART;
    sigemptyset(&forward.sa_mask);
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (const int signal_number : forwarded_signals) {
        sigaction(signal_number, &forward, nullptr);
        sigaddset(&stop_signals, signal_number);
    }
    // Held back until the child's id is known, so that none is lost. The
    // terminal is handed on and back from outside its foreground, for which
    // SIGTTOU would stop the emulator: it stays blocked while the child runs.
    sigset_t held = stop_signals;
    sigaddset(&held, SIGTTOU);
    sigset_t previous_mask;
    pthread_sigmask(SIG_BLOCK, &held, &previous_mask);
    sigset_t while_running = previous_mask;
    sigaddset(&while_running, SIGTTOU);
    const int terminal = foreground_terminal();

    const pid_t pid = fork();
    if (pid < 0) {
        if (terminal >= 0) close(terminal);
        pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
        return 127;
    }
    if (pid == 0) {
        // A process group of its own, in the terminal's foreground (done on
        // both sides of the fork, so that neither waits for the other).
        setpgid(0, 0);
        hand_terminal_to(terminal, getpid());
        reset_signals_for_exec();
        // The child does not outlive the emulator.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (options.without_file_override) {
            // As root, file modes bind only without these two capabilities;
            // dropping them from the bounding set removes them at exec.
            prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
            prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0);
        }
        execvpe(argv[0], argv.data(), env.data());
        const char message[] = "frame_stats_emulator: cannot run the command\n";
        [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, message, sizeof message - 1);
        _exit(127);
    }
    setpgid(pid, pid);
    hand_terminal_to(terminal, pid);
    g_child = pid;
    g_passed_on = 0;
    pthread_sigmask(SIG_SETMASK, &while_running, nullptr);
    const int status = wait_for_end(pid, terminal);
    g_child = -1;
    // The terminal comes back, so that the shell's prompt can take it.
    hand_terminal_to(terminal, getpgrp());
    if (terminal >= 0) close(terminal);
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
    if (status < 0) return 127;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 127;
}

void signal_child(int signal) {
    const pid_t child = g_child;
    if (child > 0) kill(child, signal);
}

}  // namespace usbfs
