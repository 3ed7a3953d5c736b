// frame_stats_emulator: runs a command against emulated cameras on the real
// USB stack. It creates a umockdev testbed holding the scenario's devices,
// serves their usbfs ioctls from the camera model, runs the command with the
// testbed's environment and umockdev's preload library, and exits with the
// command's status (125 when the emulator itself cannot start).
//
// With --replay, the devices are those of a trace that frame_stats --trace
// recorded, and the one the recorded run used answers as it did then. If
// the command asks for something the trace does not hold, the emulator says
// which call differed from what and exits with 123. A trace it cannot trust
// (unreadable, damaged or cut short) is refused with 122 before anything runs.
//
// The generated cameras of a scenario answer light as the options set it
// (--light, --exposure-ms, --qe, --gain, --full-well, --dark-current, --prnu,
// --noise-sigma, --bit-depth; --help gives each one's unit, range and default).
//
//   frame_stats_emulator [--scenario NAME | --replay TRACE] [--frame-period MS]
//                        [--log FILE] [RESPONSE OPTIONS] -- COMMAND [ARGS...]

#include <sys/stat.h>
#include <umockdev.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "model/scenarios.h"
#include "replay/replay_device.h"
#include "trace/trace_reader.h"
#include "usbfs/child_process.h"
#include "usbfs/device_log.h"
#include "usbfs/usbfs_device.h"
#include "usbfs/wall_clock.h"

namespace {

constexpr int status_setup_failed = 125;
constexpr int status_replay_diverged = 123;

struct options {
    std::string scenario = "default";
    std::string replay_path;
    double frame_period_ms = model::default_frame_period_ms;
    std::string log_path;
    model::response_settings response;  // of every generated camera
    std::string response_option;        // the first option that set it, if any
    std::vector<std::string> command;
};

// An option that takes a number: what the number is (as the help and the
// message for a wrong value say it), its range, and where it goes.
struct number_option {
    const char* name;
    const char* value_name;
    const char* takes;
    const char* help;
    double min;
    double max;
    double& (*field)(options&);
    bool sets_response;
};

const number_option number_options[] = {
    {"--frame-period", "MS", "milliseconds between frames", "milliseconds between frames", 1,
     3600000, [](options& o) -> double& { return o.frame_period_ms; }, false},
    {"--light", "PHOTONS", "photons per pixel per exposure", "mu_p: photons per pixel per exposure",
     0, 1e9, [](options& o) -> double& { return o.response.photons; }, true},
    {"--exposure-ms", "MS", "milliseconds of exposure", "exposure time, for the dark current", 0,
     3600000, [](options& o) -> double& { return o.response.exposure_ms; }, true},
    {"--qe", "FRACTION", "the quantum efficiency, electrons per photon",
     "eta, quantum efficiency: electrons per photon", 0, 1,
     [](options& o) -> double& { return o.response.quantum_efficiency; }, true},
    {"--gain", "DN_PER_E", "the system gain, DN per electron", "K, system gain: DN per electron",
     0.001, 1000, [](options& o) -> double& { return o.response.gain; }, true},
    {"--full-well", "E", "the electrons a pixel holds", "full well: electrons a pixel holds", 1,
     1e9, [](options& o) -> double& { return o.response.full_well; }, true},
    {"--dark-current", "E_PER_S", "the dark current, electrons per second",
     "dark current: electrons per second", 0, 1e6,
     [](options& o) -> double& { return o.response.dark_current; }, true},
    {"--prnu", "PERCENT", "the spread of the pixels' response in %",
     "PRNU: spread of the pixels' response, %", 0, 20,
     [](options& o) -> double& { return o.response.prnu_percent; }, true},
    {"--noise-sigma", "DN", "the dark noise's standard deviation in DN",
     "dark noise: standard deviation in DN", 0, 10000,
     [](options& o) -> double& { return o.response.noise_sigma; }, true},
};

const number_option* find_number_option(const std::string& name) {
    for (const number_option& n : number_options) {
        if (name == n.name) return &n;
    }
    return nullptr;
}

void print_usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: frame_stats_emulator [--scenario NAME | --replay TRACE] [--frame-period "
                 "MS] [--log FILE] [RESPONSE OPTIONS] -- COMMAND [ARGS...]\nscenarios:");
    for (const std::string& name : model::scenario_names()) std::fprintf(to, " %s", name.c_str());
    std::fprintf(to, "\n");
}

// The usage, then every option with its unit, range and default.
void print_help() {
    print_usage(stdout);
    options defaults;
    std::printf(
        "  --scenario NAME        the attached cameras (default %s)\n"
        "  --replay TRACE         the devices of a trace that frame_stats --trace recorded\n"
        "  --log FILE             what the devices received, one event a line\n"
        "Response options: the generated cameras answer light as a linear camera of EMVA 1288.\n"
        "A pixel collects Poisson(eta * mu_p * its response + dark current * exposure)\n"
        "electrons, at most the full well; its code is the dark level + K * electrons + the dark\n"
        "noise, rounded and clipped to 0 .. 2^BITS - 1. The exposure does not slow the frames.\n",
        defaults.scenario.c_str());
    for (const number_option& n : number_options) {
        const std::string option = std::string(n.name) + " " + n.value_name;
        std::printf("  %-22s %s (%.15g to %.15g; default %.15g)\n", option.c_str(), n.help, n.min,
                    n.max, n.field(defaults));
    }
    std::printf("  %-22s output bits: 12, 14 or 16 (default %d)\n", "--bit-depth BITS",
                defaults.response.bit_depth);
}

// The value of `option`, or false with what is wrong in `error`.
bool parse_number(const number_option& option, const std::string& value, options& out,
                  std::string& error) {
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (value.empty() || std::isspace(static_cast<unsigned char>(value[0])) != 0 || *end != '\0' ||
        !(number >= option.min) || number > option.max) {
        char range[64];
        std::snprintf(range, sizeof range, "%.15g to %.15g", option.min, option.max);
        error = std::string(option.name) + " takes " + option.takes + ", a number from " + range +
                ", not '" + value + "'";
        return false;
    }
    option.field(out) = number;
    return true;
}

// The options, or false with what is wrong in `error`.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one case per kind of option
bool parse_options(int argc, char** argv, options& out, std::string& error) {
    bool scenario_given = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        const number_option* number = find_number_option(arg);
        if (number == nullptr && arg != "--scenario" && arg != "--replay" && arg != "--log" &&
            arg != "--bit-depth") {
            if (arg.rfind('-', 0) == 0) {
                error = "unknown option '" + arg + "'";
            } else {
                error = "'" + arg + "' is not an option: put the command after --";
            }
            return false;
        }
        if (i + 1 >= argc) {
            error = arg + " needs a value";
            return false;
        }
        const std::string value = argv[++i];
        if ((number != nullptr && number->sets_response) || arg == "--bit-depth") {
            if (out.response_option.empty()) out.response_option = arg;
        }
        if (number != nullptr) {
            if (!parse_number(*number, value, out, error)) return false;
        } else if (arg == "--bit-depth") {
            if (value != "12" && value != "14" && value != "16") {
                error = "--bit-depth takes the output's bits, 12, 14 or 16, not '" + value + "'";
                return false;
            }
            out.response.bit_depth = std::stoi(value);
        } else if (arg == "--scenario") {
            out.scenario = value;
            scenario_given = true;
        } else if (arg == "--replay") {
            out.replay_path = value;
        } else {
            out.log_path = value;
        }
    }
    for (; i < argc; ++i) out.command.emplace_back(argv[i]);
    if (scenario_given && !out.replay_path.empty()) {
        error =
            "--replay and --scenario cannot go together: a replay serves the devices its "
            "trace recorded";
        return false;
    }
    if (!out.response_option.empty() && !out.replay_path.empty()) {
        error = "--replay and " + out.response_option +
                " cannot go together: a replay serves the frames its trace recorded";
        return false;
    }
    if (out.command.empty()) {
        error = "no command to run: give it after --";
        return false;
    }
    return true;
}

}  // namespace

// Its steps in order: options, devices, testbed, the command, the log.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): a straight sequence
int main(int argc, char** argv) {
    options opts;
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        print_help();
        return 0;
    }
    std::string wrong;
    if (!parse_options(argc, argv, opts, wrong)) {
        std::fprintf(stderr, "frame_stats_emulator: %s\n", wrong.c_str());
        print_usage(stderr);
        return status_setup_failed;
    }
    model::scenario scenario;
    trace::recording recording;
    std::unique_ptr<replay::trace_playback> playback;
    int replayed_device = -1;
    if (!opts.replay_path.empty()) {
        std::string error;
        if (!trace::read_replayable_trace(opts.replay_path, recording, error)) {
            std::fprintf(stderr, "frame_stats_emulator: %s\n", error.c_str());
            return trace::status_refused;
        }
        if (!replay::make_replay_scenario(recording, scenario, replayed_device, error)) {
            std::fprintf(stderr, "frame_stats_emulator: %s\n", error.c_str());
            return status_setup_failed;
        }
        playback = std::make_unique<replay::trace_playback>(recording, usbfs::signal_child);
    } else if (model::make_scenario(opts.scenario, opts.frame_period_ms, scenario)) {
        model::set_response(scenario, opts.response);
    } else {
        std::fprintf(stderr, "frame_stats_emulator: no scenario named %s\n", opts.scenario.c_str());
        print_usage(stderr);
        return status_setup_failed;
    }

    // The log is created before anything runs: a path that cannot take it is
    // refused now, not found out after the whole run.
    std::FILE* log_file = nullptr;
    if (!opts.log_path.empty()) {
        log_file = std::fopen(opts.log_path.c_str(), "we");  // not inherited by the command
        if (log_file == nullptr) {
            std::fprintf(stderr, "frame_stats_emulator: cannot create %s: %s\n",
                         opts.log_path.c_str(), std::strerror(errno));
            return status_setup_failed;
        }
    }

    // Sets UMOCKDEV_DIR in this process's environment, which the child inherits.
    UMockdevTestbed* testbed = umockdev_testbed_new();
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    usbfs::device_log log(log_file);
    std::vector<std::unique_ptr<usbfs::usbfs_device>> devices;
    usbfs::child_options child;
    child.argv = opts.command;
    child.preload.emplace_back("libumockdev-preload.so.0");
    // An AddressSanitizer build of the command refuses to start when another
    // library is loaded before its runtime, as the preload library is. The
    // pair works; only the order check is switched off.
    const char* asan = std::getenv("ASAN_OPTIONS");
    child.extra_env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                              (asan != nullptr && *asan != '\0' ? ":" : "") +
                              "verify_asan_link_order=0");
    bool ready = true;
    for (const model::device_setup& setup : scenario.devices) {
        if (playback != nullptr) {
            const bool used = static_cast<int>(devices.size()) == replayed_device;
            devices.push_back(std::make_unique<usbfs::usbfs_device>(
                setup,
                std::make_unique<replay::replay_device>(*playback, used, model::port_path(setup)),
                log));
        } else {
            devices.push_back(std::make_unique<usbfs::usbfs_device>(setup, log));
        }
        std::string error;
        if (!devices.back()->attach(testbed, root, error)) {
            std::fprintf(stderr, "frame_stats_emulator: %s: %s\n", model::port_path(setup).c_str(),
                         error.c_str());
            ready = false;
            break;
        }
        if (!setup.opens) {
            // Nobody may open the node: no mode bits, and the child loses
            // root's power to override them.
            chmod(devices.back()->node_path().c_str(), 0);
            child.without_file_override = true;
        }
    }

    int status = status_setup_failed;
    if (ready) {
        status = usbfs::run_child(child);
        log.add(usbfs::elapsed_ms(), "host", "exit " + std::to_string(status));
    }
    if (ready && playback != nullptr) {
        playback->program_ended();
        const std::string difference = playback->divergence();
        if (!difference.empty()) {
            std::fprintf(stderr,
                         "frame_stats_emulator: the replay of %s diverged (the command exited "
                         "with status %d): %s\n",
                         opts.replay_path.c_str(), status, difference.c_str());
            status = status_replay_diverged;
        }
    }
    if (!log.finish()) {
        std::fprintf(stderr, "frame_stats_emulator: cannot write %s\n", opts.log_path.c_str());
        if (status == 0) status = status_setup_failed;
    }
    devices.clear();
    g_free(root);
    g_object_unref(testbed);  // removes the testbed's directory
    return status;
}
