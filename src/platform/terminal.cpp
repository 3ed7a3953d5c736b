#include "platform/terminal.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <cstdio>

namespace {
// A console, not merely a character device: _isatty also says yes for NUL.
bool is_console(std::FILE* stream) {
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    DWORD mode = 0;
    return handle != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
}
}  // namespace

bool stderr_is_terminal() {
    return is_console(stderr);
}

bool stdout_is_terminal() {
    return is_console(stdout);
}
#else
#include <unistd.h>
bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) != 0;
}
bool stdout_is_terminal() {
    return isatty(STDOUT_FILENO) != 0;
}
#endif
