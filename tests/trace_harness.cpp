#include "trace_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "camera_model.h"
#include "device/connection.h"
#include "device/frame_reader.h"
#include "fake_libusb.h"
#include "run_sequence.h"

void fresh_tool_state() {
    // read_frame remembers the last accepted sequence value for the whole
    // process: headers with 0xFFFFFFFE and then 0xFFFFFFFF bring it back to
    // its initial value.
    fake_usb::reset();
    fake_usb::set_recording(false);
    emulator::model_settings s;
    s.scripted = true;
    s.stream_without_startup = true;
    s.script = {{emulator::make_header(0xFFFFFFFE, 0), emulator::in_end::ok},
                {{}, emulator::in_end::ok},
                {emulator::make_header(0xFFFFFFFF, 0), emulator::in_end::ok},
                {{}, emulator::in_end::ok}};
    fake_usb::add_device({.settings = s});
    g_h = nullptr;
    g_ctx = nullptr;
    static unsigned char scratch[payload_buffer_size];
    int type = 0;
    if (open_connection() == open_result::ready) {
        for (int i = 0; i < 4; ++i) read_frame(scratch, type);
    }
    close_connection();
    g_h = nullptr;
    g_ctx = nullptr;
    fake_usb::reset();
}

namespace {
std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}
}  // namespace

replayed_run replay_on_virtual_clock(const trace::recording& recording, const std::string& dir) {
    fresh_tool_state();
    fake_usb::replay(recording);

    std::vector<std::string> storage{"frame_stats"};
    storage.insert(storage.end(), recording.arguments.begin(), recording.arguments.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Standard output goes to a file beside the run, as a pipe would take it.
    const std::string out_path = dir + "/.replay_stdout";
    const std::filesystem::path old_dir = std::filesystem::current_path();
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved < 0 || fd < 0) throw std::runtime_error("cannot redirect standard output");
    dup2(fd, STDOUT_FILENO);
    close(fd);
    std::filesystem::current_path(dir);

    replayed_run run;
    run.status = run_frame_stats(static_cast<int>(storage.size()), argv.data());

    std::filesystem::current_path(old_dir);
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    run.out = read_whole(out_path);
    std::filesystem::remove(out_path);
    run.difference = fake_usb::replay_difference();
    g_h = nullptr;
    g_ctx = nullptr;
    fake_usb::reset();
    return run;
}
