#pragma once

#include <cstdio>

// Opens the report for writing like fopen(path, "w"). A FIFO without a
// reader is waited for until one comes or a stop signal arrives; then the
// answer is null (stop_requested() tells which). On failure errno says why.
std::FILE* open_report_file(const char* path);
