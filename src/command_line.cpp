#include "command_line.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "frames_out/frames_record.h"
#include "platform/same_file.h"
#include "text/escape.h"

int parse_count(const char* text) {
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    // Accumulate toward the limit of the sign's side and stop growing there.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > limit) value = limit;
    }
    return static_cast<int>(negative ? -value : value);
}

namespace {
bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// "--anything" or "-x" with a letter x; "-5", "-", "./-name" are not options.
bool looks_like_option(const char* arg) {
    return arg[0] == '-' && (arg[1] == '-' || is_letter(arg[1]));
}

// An option is echoed escaped and cut: it may hold anything.
constexpr int echo_limit = 64;

void usage_error(run_options& options, const char* format, const char* arg) {
    options.what = command::usage_error;
    char shown[echo_limit * 4 + 4];
    escape_for_message(arg, shown, sizeof shown, echo_limit);
    std::snprintf(options.problem, sizeof options.problem, format, shown);
}

// The SELECTOR of a device option, or null when `arg` is not one: "-d" and
// "--device" take the next argument, "-dSEL" and "--device=SEL" carry it.
// `i` moves past a separate SELECTOR; a missing one is an empty selector.
const char* device_selector(int argc, char** argv, int& i) {
    const char* arg = argv[i];
    const char* separate = nullptr;
    if (std::strcmp(arg, "-d") == 0 || std::strcmp(arg, "--device") == 0) {
        separate = i + 1 < argc ? argv[i + 1] : "";
        if (i + 1 < argc) ++i;
        return separate;
    }
    if (std::strncmp(arg, "--device=", 9) == 0) return arg + 9;
    if (std::strncmp(arg, "-d", 2) == 0) return arg + 2;
    return nullptr;
}

// Whether `arg` is the option `name` ("--trace") alone or joined to its
// value ("--trace=FILE").
bool is_file_option(const char* arg, const char* name) {
    const std::size_t length = std::strlen(name);
    return std::strncmp(arg, name, length) == 0 && (arg[length] == '\0' || arg[length] == '=');
}

// "NAME FILE" or "NAME=FILE" at argv[i] into `path`; moves i past FILE.
// False after a usage error.
bool take_file_option(run_options& options, int argc, char** argv, int& i, const char* name,
                      const char*& path) {
    const char* arg = argv[i];
    if (path != nullptr) {
        usage_error(options, "option '%s' given twice", name);
        return false;
    }
    const std::size_t length = std::strlen(name);
    const bool joined = arg[length] == '=';
    if (!joined && i + 1 >= argc) {
        usage_error(options, "option '%s' needs a file name", arg);
        return false;
    }
    path = joined ? arg + length + 1 : argv[++i];
    if (*path == '\0') {
        usage_error(options, "option '%s' needs a file name", name);
        return false;
    }
    return true;
}

// --trace also notes which arguments name it (they are kept out of the
// recorded ones).
bool take_trace_option(run_options& options, int argc, char** argv, int& i) {
    const int first = i;
    if (!take_file_option(options, argc, argv, i, "--trace", options.trace_path)) return false;
    options.trace_arg_first = first;
    options.trace_arg_count = i - first + 1;
    return true;
}

bool is_known_option(const char* arg) {
    for (const char* name :
         {"-h", "--help", "--version", "-l", "--list", "--device", "--until-stopped"}) {
        if (std::strcmp(arg, name) == 0) return true;
    }
    return is_file_option(arg, "--trace") || is_file_option(arg, "--frames") ||
           std::strncmp(arg, "--device=", 9) == 0 || std::strncmp(arg, "-d", 2) == 0;
}

// Options that ask for something other than a run.
struct requests {
    bool help = false;
    bool version = false;
    bool list = false;
};

// Takes the option at argv[i] (and its separate SELECTOR); false after a
// usage error.
bool take_option(int argc, char** argv, int& i, run_options& options, requests& asked) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0) {
        asked.help = true;
    } else if (std::strcmp(arg, "--version") == 0) {
        asked.version = true;
    } else if (std::strcmp(arg, "-l") == 0 || std::strcmp(arg, "--list") == 0) {
        asked.list = true;
    } else if (is_file_option(arg, "--trace")) {
        return take_trace_option(options, argc, argv, i);
    } else if (is_file_option(arg, "--frames")) {
        return take_file_option(options, argc, argv, i, "--frames", options.frames_path);
    } else if (std::strcmp(arg, "--until-stopped") == 0) {
        options.until_stopped = true;
    } else if (const char* selector = device_selector(argc, argv, i)) {
        if (*selector == '\0') {
            usage_error(options, "option '%s' needs a SELECTOR (port path or serial number)", arg);
            return false;
        }
        if (options.selector != nullptr) {
            usage_error(options, "option '%s' given twice", "--device");
            return false;
        }
        options.selector = selector;
    } else {
        usage_error(options, "unknown option '%s'", arg);
        return false;
    }
    return true;
}

// Help outranks the version, the version the list.
void settle_command(run_options& options, const requests& asked, int positional) {
    if (asked.help) {
        options.what = command::help;
    } else if (asked.version) {
        options.what = command::version;
    } else if (asked.list) {
        // A list captures nothing: arguments meant for a run are a mistake.
        if (options.selector != nullptr) {
            usage_error(options, "option '%s' cannot be combined with --device", "--list");
        } else if (options.trace_path != nullptr) {
            usage_error(options, "option '%s' cannot be combined with --trace", "--list");
        } else if (options.frames_path != nullptr) {
            usage_error(options, "option '%s' cannot be combined with --frames", "--list");
        } else if (options.until_stopped) {
            usage_error(options, "option '%s' cannot be combined with --until-stopped", "--list");
        } else if (positional > 0) {
            usage_error(options, "option '%s' takes no COUNT or REPORT", "--list");
        } else {
            options.what = command::list;
        }
    }
}

// Two outputs written through one file would spoil each other, whatever
// names they are given: each output is compared with those before it. "-"
// as the frames is standard output, compared as the file that is; a frames
// file has its record beside it. True after a usage error.
bool names_another_output(run_options& options) {
    struct output {
        const char* subject;  // in the message: the later output; null for the report
        const char* name;     // in the message: the file the later one names
        const char* path;     // null when not asked for
    };
    const char* frames = options.frames_path;
    static char record[record_path_size];
    const char* record_file = nullptr;
    if (frames != nullptr && std::strcmp(frames, "-") == 0) {
        frames = standard_output_path;
    } else if (frames != nullptr && record_name(frames, record)) {
        record_file = record;
    }
    const output outputs[] = {
        {nullptr, "report", options.report_path},
        {"option '--trace'", "trace", options.trace_path},
        {"option '--frames'", "frames", frames},
        {"the record of option '--frames' (FILE.json)", "record", record_file}};
    constexpr int count = sizeof outputs / sizeof outputs[0];
    for (int later = 1; later < count; ++later) {
        for (int earlier = 0; earlier < later; ++earlier) {
            const output& a = outputs[earlier];
            const output& b = outputs[later];
            if (a.path == nullptr || b.path == nullptr || !same_file(a.path, b.path)) continue;
            options.what = command::usage_error;
            std::snprintf(options.problem, sizeof options.problem, "%s names the %s file",
                          b.subject, a.name);
            return true;
        }
    }
    return false;
}
}  // namespace

run_options parse_arguments(int argc, char** argv) {
    run_options options;
    requests asked;
    int positional = 0;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!options_ended && std::strcmp(arg, "--") == 0) {
            // Everything after "--" is COUNT or REPORT, whatever it looks like.
            options_ended = true;
            continue;
        }
        if (!options_ended && looks_like_option(arg)) {
            if (positional > 0) {
                usage_error(options,
                            is_known_option(arg) ? "option '%s' must come before COUNT and REPORT"
                                                 : "unknown option '%s'",
                            arg);
                return options;
            }
            if (!take_option(argc, argv, i, options, asked)) return options;
            continue;
        }
        if (positional == 0) options.requested = parse_count(arg);
        if (positional == 1) options.report_path = arg;
        ++positional;
    }
    // Without a COUNT an open-ended capture has no bound but the counters'.
    if (options.until_stopped && positional == 0) options.requested = INT_MAX;
    if (names_another_output(options)) return options;
    settle_command(options, asked, positional);
    return options;
}

void print_usage(std::FILE* to) {
    std::fputs(
        "usage: frame_stats [-d SELECTOR] [--trace FILE] [--frames FILE] [--until-stopped]\n"
        "                   [COUNT] [REPORT]\n"
        "       frame_stats -l | --list\n"
        "       frame_stats -h | --help | --version\n"
        "\n"
        "Captures COUNT frames (default 200) from the USB camera with vendor ID\n"
        "0x833C and writes per-frame statistics, row and column profiles and the\n"
        "per-pixel deviation of the mean frame to REPORT (default frame_stats.txt).\n"
        "Options come before COUNT and REPORT, each at most once; '--' ends them.\n"
        "\n"
        "  -l, --list             list the attached cameras, one a line\n"
        "  -d, --device SELECTOR  run on the camera with this port path or serial number\n"
        "  --trace FILE           also record the whole USB conversation into FILE\n"
        "  --frames FILE          also write the analysed frames: FILE.npy, raw, or '-'\n"
        "  --until-stopped        capture until Ctrl-C, SIGTERM or SIGHUP: a complete run\n"
        "  -h, --help             print this help\n"
        "  --version              print the version\n"
        "\n"
        "exit status: 0 complete; 1 to 6 a failure, which one line on standard error\n"
        "explains; 64 usage error; 128+N stopped by signal N; 141 the frames' reader\n"
        "went away. Every option, status and message: man frame_stats\n",
        to);
}

void print_version(std::FILE* to) {
    std::fprintf(to, "frame_stats %s\n", FRAME_STATS_VERSION);
}
