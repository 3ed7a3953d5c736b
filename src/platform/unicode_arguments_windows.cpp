#include "platform/unicode_arguments.h"

#include <windows.h>

namespace {
// A command line holds at most 32,767 UTF-16 units, each at most three
// bytes of UTF-8; one end mark per argument.
char g_text[3 * 32768 + 16384];
char* g_argv[16384 + 1];
}  // namespace

char** utf8_arguments(int argc, wchar_t** wide_argv) {
    if (argc < 0 || argc >= 16384) return nullptr;
    int used = 0;
    for (int i = 0; i < argc; ++i) {
        const int room = static_cast<int>(sizeof g_text) - used;
        const int length = WideCharToMultiByte(CP_UTF8, 0, wide_argv[i], -1, g_text + used, room,
                                               nullptr, nullptr);
        if (length <= 0) return nullptr;
        g_argv[i] = g_text + used;
        used += length;
    }
    g_argv[argc] = nullptr;
    return g_argv;
}

unicode_console::unicode_console() : previous_code_page(GetConsoleOutputCP()) {
    if (previous_code_page != 0) SetConsoleOutputCP(CP_UTF8);
}

unicode_console::~unicode_console() {
    if (previous_code_page != 0) SetConsoleOutputCP(previous_code_page);
}
