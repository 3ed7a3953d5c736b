#include "platform/broken_pipe.h"

#ifdef _WIN32

void ignore_broken_pipe() {}
void restore_broken_pipe() {}
void ignore_broken_pipe_for_the_process() {}

#else

#include <csignal>

namespace {
struct sigaction g_before {};
bool g_ignoring = false;
}  // namespace

void ignore_broken_pipe() {
    if (g_ignoring) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    g_ignoring = sigaction(SIGPIPE, &ignore, &g_before) == 0;
}

void restore_broken_pipe() {
    if (g_ignoring) sigaction(SIGPIPE, &g_before, nullptr);
    g_ignoring = false;
}

void ignore_broken_pipe_for_the_process() {
    std::signal(SIGPIPE, SIG_IGN);
}

#endif
