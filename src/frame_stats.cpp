#include "platform/broken_pipe.h"
#include "run_sequence.h"

#ifdef _WIN32
#include <cstdio>

#include "platform/unicode_arguments.h"

// The arguments come as UTF-16, so that names outside the ANSI code page
// arrive whole; the program keeps them as UTF-8.
int wmain(int argc, wchar_t** wide_argv) {
    const unicode_console console;
    char** argv = utf8_arguments(argc, wide_argv);
    if (argv == nullptr) return 1;
    const int status = run_frame_stats(argc, argv);
    // Out while the console still reads UTF-8.
    std::fflush(nullptr);
    return status;
}
#else
int main(int argc, char** argv) {
    // Writing to a reader that has gone is a failed write, told and handled
    // by the run, never the end of the process.
    ignore_broken_pipe_for_the_process();
    return run_frame_stats(argc, argv);
}
#endif
