#pragma once

// Windows only: the program keeps every path as UTF-8 (its arguments are
// taken as UTF-16 and converted once); the system's file functions are
// called with the UTF-16 form, so that no name is forced through the ANSI
// code page.

#include <cwchar>

// Room for the longest path the program passes on.
constexpr int wide_path_capacity = 4096;

// Converts `utf8` into `out` (room for `capacity` characters with the end
// mark). False when it is not valid UTF-8 or does not fit.
bool widen_path(const char* utf8, wchar_t* out, int capacity);
