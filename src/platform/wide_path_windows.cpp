/*
 * Converts a UTF-8 path to UTF-16 through MultiByteToWideChar, refusing invalid bytes.
 */
#include "platform/wide_path.h"

#include <windows.h>

bool widen_path(const char* utf8, wchar_t* out, int capacity) {
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out, capacity);
    return length > 0;
}
