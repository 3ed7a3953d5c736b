#include "platform/output_file.h"
#include "run_sequence.h"

int main(int argc, char** argv) {
    // Writing to a reader that has gone is a failed write, told and handled
    // by the run, never the end of the process.
    ignore_broken_pipe_signal();
    return run_frame_stats(argc, argv);
}
