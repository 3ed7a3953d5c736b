#include "platform/stop_signal.h"

#include <csignal>  // on POSIX systems it declares sigaction and sigemptyset too

namespace {
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int stop_signal_count = 3;

volatile std::sig_atomic_t g_stop_signal = 0;
// What each stop signal did before the run, and whether the run changed it.
struct sigaction g_previous[stop_signal_count];
bool g_installed[stop_signal_count] = {};

void set_action(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

// Only async-signal-safe calls: the first stop signal is recorded and the
// defaults come back, so that the next one ends the process.
extern "C" void on_stop_signal(int signal) {
    if (g_stop_signal != 0) return;
    g_stop_signal = signal;
    for (int i = 0; i < stop_signal_count; ++i) {
        if (!g_installed[i]) continue;
        const bool repeated_hangup = signal == SIGHUP && stop_signals[i] == SIGHUP;
        set_action(stop_signals[i], repeated_hangup ? SIG_IGN : SIG_DFL);
    }
}
}  // namespace

void install_stop_signals() {
    g_stop_signal = 0;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    // Interrupted writes to a pipe or terminal are resumed, not failed; the
    // loops see the request after the call returns.
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : stop_signals) sigaddset(&action.sa_mask, signal);
    for (int i = 0; i < stop_signal_count; ++i) {
        sigaction(stop_signals[i], nullptr, &g_previous[i]);
        const bool ignored =
            (g_previous[i].sa_flags & SA_SIGINFO) == 0 && g_previous[i].sa_handler == SIG_IGN;
        g_installed[i] = !ignored;
        if (g_installed[i]) sigaction(stop_signals[i], &action, nullptr);
    }
}

void release_stop_signals() {
    for (int i = 0; i < stop_signal_count; ++i) {
        if (g_installed[i]) sigaction(stop_signals[i], &g_previous[i], nullptr);
        g_installed[i] = false;
    }
    g_stop_signal = 0;
}

int stop_requested() {
    return g_stop_signal;
}
