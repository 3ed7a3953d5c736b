#pragma once

// Runs the real frame_stats under frame_stats_emulator in a directory of its
// own and collects what can be seen from outside: the exit status, standard
// output, the files left behind and the log of what the devices received.

#include <gtest/gtest.h>

#include <string>
#include <vector>

// One line of the emulator's device log: "<ms> <device> <event> [<field>...]".
struct log_event {
    long ms = 0;
    std::string device;
    std::vector<std::string> words;  // the event and its fields
    std::string text;                // the same, as one string
};

struct emulated_run {
    int status = -1;
    std::string out;
    std::string err;       // standard error, when it was not a terminal
    std::string terminal;  // what reached the terminal, when there was one
    std::vector<log_event> log;
};

struct run_request {
    std::string scenario = "default";
    double frame_period_ms = 5.0;  // fast frames keep the tests short
    std::vector<std::string> args{};
    // When set, runs this shell script instead of frame_stats ARGS, with the
    // path of frame_stats as $1: several runs at once, one after another.
    std::string script{};
};

// How the run is stopped from outside.
enum class stop_by {
    signal_emulator,  // `signal` to the emulator's process, as kill PID would
    signal_tool,      // `signal` to frame_stats itself
    signal_group,     // `signal` to the command's process group, as kill -SIG -PGID would
    like_timeout,     // `signal` to the command, then to its process group, as timeout(1) does
    ctrl_c,           // Ctrl-C typed at the run's controlling terminal
    hang_up,          // the controlling terminal goes away
};

// What happens to the run from outside while it goes on.
struct run_control {
    // Stops the run `signal_delay_ms` after it started or, when
    // `signal_after_file` is set, after that file (in the run's directory)
    // appeared.
    stop_by how = stop_by::signal_emulator;
    int signal = 0;
    long signal_delay_ms = 0;
    std::string signal_after_file;
    // Then, when set, this signal to the same process after this long.
    int second_signal = 0;
    long second_signal_delay_ms = 0;
    // Gives frame_stats a terminal as its standard error.
    bool stderr_terminal = false;
    // Starts the run through setsid() with a pseudo-terminal as its
    // controlling terminal, on standard input and standard error, as a
    // terminal window starts its shell.
    bool controlling_terminal = false;
    // Standard output is a pipe whose reader has gone.
    bool stdout_closed = false;
    // When set, standard output's reader takes this many lines and then goes
    // away, as `| head -N` does.
    int stdout_lines = -1;
};

// Runs frame_stats with `request.args` in `dir` as its working directory.
emulated_run run_emulated(const std::string& dir, const run_request& request,
                          const run_control& control = {});

// Runs `command` in `dir` in the same way, the emulator being part of it or not;
// the device log, if any, is read with read_device_log.
emulated_run run_command(const std::string& dir, const std::vector<std::string>& command,
                         const run_control& control = {});
std::vector<log_event> read_device_log(const std::string& path);

std::string make_temp_dir();
void remove_dir(const std::string& dir);
bool file_exists(const std::string& path);
std::string read_file(const std::string& path);
std::vector<std::string> split_lines(const std::string& text);

// Lines of a report besides the per-frame lines: the three sections.
constexpr int section_lines = 19486;

// A complete report: `type0` frame lines, then the three sections to the
// last deviation line.
void expect_complete_report(const std::string& path, int type0);

// Events of one device whose text starts with `prefix`.
std::vector<log_event> events(const emulated_run& run, const std::string& device,
                              const std::string& prefix);

// A test with a working directory of its own for each run, removed after it.
class emulated_run_test : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = make_temp_dir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { remove_dir(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    emulated_run run(const run_request& request, const run_control& control = {}) {
        return run_emulated(dir_, request, control);
    }

    std::string dir_;
};
