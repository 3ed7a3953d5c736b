#pragma once

// Ctrl-C (SIGINT), SIGTERM and a closed terminal (SIGHUP) ask the run to stop
// cleanly: the handler only records the signal; the loops look at
// stop_requested() between transfers. After the first of them, any further
// SIGINT or SIGTERM ends the process at once, as does a SIGHUP after SIGINT
// or SIGTERM. A repeated SIGHUP is not a second request: a terminal that
// goes away sends it more than once (the shell passes its own on, and the
// kernel sends another when the shell exits). A signal that was ignored when
// the process started (nohup, a background job of a script) stays ignored.
void install_stop_signals();

// Puts back what install_stop_signals() changed and forgets any request: the
// run is over.
void release_stop_signals();

// The signal that asked the run to stop, or 0.
int stop_requested();
