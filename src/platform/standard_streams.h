#pragma once

// A standard stream whose descriptor is closed (`frame_stats >&-`) gets
// /dev/null opened the wrong way round in its place: the next file the tool
// opens (the report, the trace) cannot take the descriptor and receive the
// stream's text, and a write to the stream fails (EBADF) instead, which is
// then told as a failure. Nothing to do on Windows.
void hold_closed_standard_streams();
