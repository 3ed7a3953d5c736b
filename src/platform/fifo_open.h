#pragma once

#ifndef _WIN32
// open(path, flags) for writing, where a FIFO without a reader is waited for
// until one comes or a stop signal arrives (then -1 with errno EINTR). A
// blocking open would wait beyond the reach of a stop signal, so the open is
// tried without blocking and repeated. The descriptor answered blocks on
// writes as usual. -1 with errno on failure.
int open_waiting_for_reader(const char* path, int flags);
#endif
