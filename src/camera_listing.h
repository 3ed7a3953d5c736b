#pragma once

// frame_stats --list: one line per attached camera on standard output, in the
// library's list order: port path, BUS:ADDRESS, serial=SERIAL (or serial=-),
// state. Sends no command, claims nothing and writes no file. Answers the
// exit status: 0 when a camera was listed, else 1 after "no device".
int list_cameras();
