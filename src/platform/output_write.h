#pragma once

#include <cstddef>

// The one routine through which the tool's outputs reach the system.

// A reader that takes nothing holds a write up. That is waited out while
// the run goes on (a slow reader slows it down), but once a stop has been
// asked for, a write waits at most this long without progress and then
// fails: the report is then not whole, and the device is still stopped.
constexpr int stopped_write_limit_ms = 2000;

// Writes all `size` bytes of `data` to `fd`, whose writes should not block
// (O_NONBLOCK) so that the wait for a reader can watch for a stop request.
// Answers 0, or the errno value of the failure: ETIMEDOUT when the wait
// after a stop request ran out.
int write_whole(int fd, const void* data, std::size_t size);

// What a failed write's errno value means to a user: the system's words,
// or for ETIMEDOUT what write_whole meant by it.
const char* write_failure_text(int error);
