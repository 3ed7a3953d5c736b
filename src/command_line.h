#pragma once

#include <cstdio>

// Reads the frame count the way atoi does (leading white space, optional
// sign, decimal digits up to the first other character; no number gives 0),
// but clamps a value beyond the range of int instead of overflowing.
int parse_count(const char* text);

// What the command line asks for: a run, only the usage or the version text
// (which touch neither the device nor any file), the list of attached cameras
// (which claims nothing and writes no file), or nothing at all because it is
// malformed (a usage error).
enum class command { run, help, version, list, usage_error };

struct run_options {
    command what = command::run;
    int requested = 200;
    const char* report_path = "frame_stats.txt";
    // The camera to run on, by port path or serial number (-d); null: the
    // first camera that opens.
    const char* selector = nullptr;
    // --trace FILE (or --trace=FILE): where to record the run's USB traffic,
    // or null; and which arguments name it (kept out of the recorded ones).
    const char* trace_path = nullptr;
    int trace_arg_first = 0;
    int trace_arg_count = 0;
    // --frames FILE (or --frames=FILE): where to write the analysed frames'
    // pixels ("-": standard output), or null.
    const char* frames_path = nullptr;
    // --until-stopped: capture until a stop signal or the frames' reader
    // going away, which then end the run as asked; a COUNT still bounds it.
    bool until_stopped = false;
    // For a usage error: what is wrong, as one line without "frame_stats: ".
    char problem[400] = {};
};

// Options come first; an argument that starts with "--", or with "-" and a
// letter, is an option wherever it stands, up to "--", after which every
// argument is COUNT or REPORT. Then the count and the report path; further
// arguments are ignored. A count such as "-5" is not an option. An option
// with a value (-d, --trace, --frames) given twice is a usage error.
// Options: -h/--help, --version, -l/--list, -d SELECTOR (also -dSELECTOR,
// --device SELECTOR, --device=SELECTOR), --trace FILE (also --trace=FILE),
// --frames FILE (also --frames=FILE), --until-stopped.
run_options parse_arguments(int argc, char** argv);

// Prints the usage text (for --help) or the version to `to`: standard
// output, or standard error while standard output carries the frames.
void print_usage(std::FILE* to);
void print_version(std::FILE* to);
