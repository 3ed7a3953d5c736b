// Stop requests on Windows. A console program gets no SIGINT or SIGTERM
// there: Ctrl-C, Ctrl-Break and the closing of its console window arrive as
// console control events, each handled on a thread that the system starts
// for it. They are recorded as the signal whose exit status the run reports
// (128 + N):
//
//   Ctrl-C                                 SIGINT   130
//   Ctrl-Break, console window closed,
//   user logging off, system shutting down SIGTERM  143
//
// and the run stops exactly as it does for those signals elsewhere. A second
// event ends the process at once with the status of its signal.

#include <windows.h>

#include <atomic>
#include <csignal>

#include "exit_status.h"
#include "platform/stop_signal.h"

namespace {
std::atomic<int> g_stop_signal{0};

int signal_of(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
            return SIGINT;
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            return SIGTERM;
        default:
            return 0;
    }
}

BOOL WINAPI on_console_event(DWORD event) {
    const int signal = signal_of(event);
    if (signal == 0) return FALSE;
    int none = 0;
    if (!g_stop_signal.compare_exchange_strong(none, signal)) {
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status_signal_base + signal));
        return TRUE;
    }
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
    // For the other events Windows ends the process as soon as this handler
    // returns, and at the latest some 5 s after the event, whatever the
    // handler does. So this thread waits here while the main thread finishes
    // the run: after the frame being read it writes the report, prints the
    // summary, stops the camera and exits, which ends this thread with the
    // rest. The report comes before the stop sequence, so only a camera that
    // no longer answers (each stop command may wait 2 s for it) can use up
    // that time, and then what is lost is only the end of the stop sequence.
    Sleep(INFINITE);
    return TRUE;
}
}  // namespace

void install_stop_signals() {
    g_stop_signal = 0;
    // Removed first so that the handler is registered once, and is the first
    // one asked even when others were registered after an earlier run.
    SetConsoleCtrlHandler(on_console_event, FALSE);
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

void release_stop_signals() {
    SetConsoleCtrlHandler(on_console_event, FALSE);
    g_stop_signal = 0;
}

int stop_requested() {
    return g_stop_signal;
}
