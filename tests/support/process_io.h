#pragma once

// Host facilities for programs that run the tool in-process (the unit tests,
// the fuzz harness), the same on Linux and Windows.

#include <cstdio>
#include <string>

namespace process_io {

// Makes a new, empty directory under the system's temporary directory whose
// name begins with `prefix`; answers its path.
std::string make_temp_dir(const std::string& prefix);

// Sends everything written to `stream` (stdout or stderr) to the file at
// `path` until restore_stream is called with the answer. The file is opened
// as the host opens a redirected standard stream (text mode on Windows), so
// it receives exactly the bytes a console or pipe would.
int redirect_stream(std::FILE* stream, const std::string& path);
void restore_stream(std::FILE* stream, int saved);

// Every byte of a file.
std::string read_bytes(const std::string& path);

// Text as the tool writes it to a file or console reaches them with the
// host's line break: CR LF on Windows, LF elsewhere. Answers `bytes` with LF
// line breaks, or sets `problem` when a line break is not the host's (a bare
// LF or a CR of its own on Windows) and answers `bytes` unchanged.
std::string lf_text(const std::string& bytes, std::string& problem);

}  // namespace process_io
