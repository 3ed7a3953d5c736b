#pragma once

// A disk that fails where a test says, for one file: write, pwrite and close
// are replaced at link time (-Wl,--wrap) in the test program, and pass
// every other descriptor straight on. POSIX only.

#include <string>

namespace failing_disk {

// Every file behaves as the system makes it again.
void reset();

// The disk holding `path` has room for its first `bytes` bytes: a write
// beyond them writes what fits, then fails with ENOSPC, as a full disk does.
// Rewriting bytes already there needs no room and succeeds.
void fill_after(const std::string& path, long long bytes);

// Every pwrite to `path` fails with `error`.
void fail_rewrites(const std::string& path, int error);

// Closing `path` fails with `error` (the descriptor is closed all the same,
// as close does with a late write error).
void fail_close(const std::string& path, int error);

}  // namespace failing_disk
