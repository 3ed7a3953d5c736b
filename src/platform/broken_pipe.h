#pragma once

// While frames are streamed, a reader that goes away (a closed viewer) must
// show as a failed write (EPIPE) that the run can end cleanly on, not as
// SIGPIPE ending the process. Between these two calls SIGPIPE is ignored;
// afterwards it is as before. Nothing to do on Windows, which has no SIGPIPE.
void ignore_broken_pipe();
void restore_broken_pipe();

// For the whole process, from its start: a write to a pipe or FIFO whose
// reader has gone fails (EPIPE) instead of ending the process, whatever is
// being written (the report, the trace, standard output).
void ignore_broken_pipe_for_the_process();
