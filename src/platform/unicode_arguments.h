#pragma once

// Windows only: the command line as the program keeps it, and a console that
// shows what it prints.

// The arguments converted from UTF-16 to UTF-8, with a null pointer after
// the last; they live until the process ends. Null when they do not fit.
char** utf8_arguments(int argc, wchar_t** wide_argv);

// While it exists, the console (if there is one) reads what the program
// prints as UTF-8, so that names outside the ANSI code page show as they
// are; afterwards the console is given back its own code page.
struct unicode_console {
    unicode_console();
    ~unicode_console();
    unicode_console(const unicode_console&) = delete;
    unicode_console& operator=(const unicode_console&) = delete;

    unsigned int previous_code_page = 0;
};
