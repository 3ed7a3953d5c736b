#include "platform/terminal.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <cstdio>

// A console, not merely a character device: _isatty also says yes for NUL.
bool stderr_is_terminal() {
    const intptr_t handle = _get_osfhandle(_fileno(stderr));
    DWORD mode = 0;
    return handle != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
}
#else
#include <unistd.h>
bool stderr_is_terminal() {
    return isatty(STDERR_FILENO) != 0;
}
#endif
