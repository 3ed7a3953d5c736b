#include "fake_usb/fake_libusb.h"

#include <libusb.h>

#include <csignal>
#include <memory>
#include <utility>

#include "fake_usb/stand_in.h"
#include "fake_usb/trace_check.h"
#include "platform/clock.h"
#include "platform/usb_claim.h"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>

#include "platform/stop_signal.h"
#endif

namespace fake_usb {

state& st() {
    static state s;
    return s;
}

device_slot& slot_of(int index) {
    return *st().devices.at(static_cast<std::size_t>(index));
}

std::string port_path(int device) {
    return model::port_path(slot_of(device).entry);
}

void reset() {
    st().devices.clear();  // before the trace they may play
    st() = state{};
}

void replay(const trace::recording& recording) {
    st().check = plug_in_trace(recording);
}

std::string replay_difference() {
    return st().check ? st().check->difference() : std::string();
}

void raise_during_transfer(int n, int signal) {
    st().raises.emplace_back(n, signal);
}

#ifdef _WIN32
namespace {
std::atomic<int> g_absorbed_events{0};

BOOL WINAPI absorb_event(DWORD /*event*/) {
    ++g_absorbed_events;
    return TRUE;
}

DWORD console_event_of(int signal) {
    return signal == SIGINT ? CTRL_C_EVENT : CTRL_BREAK_EVENT;
}

// Waits in real time, 5 s at most, for `done`.
template <typename Condition>
bool wait_for(Condition done) {
    for (int i = 0; i < 500 && !done(); ++i) Sleep(10);
    return done();
}
}  // namespace

void send_stop(int signal) {
    const bool first = stop_requested() == 0;
    // Every process on the console gets the event.
    if (GenerateConsoleCtrlEvent(console_event_of(signal), 0) == 0) return;
    // The first is recorded; a further one ends the process, which this
    // waits for (and, should it not come, lets the run go on).
    wait_for([first] { return first && stop_requested() != 0; });
}

bool can_send_stop(int signal) {
    // The absorbing handler goes on top for the probe; the tool's handler,
    // registered when a run starts, goes above it again.
    SetConsoleCtrlHandler(absorb_event, FALSE);
    SetConsoleCtrlHandler(absorb_event, TRUE);
    const int before = g_absorbed_events;
    if (GenerateConsoleCtrlEvent(console_event_of(signal), 0) == 0) return false;
    return wait_for([before] { return g_absorbed_events > before; });
}
#else
void send_stop(int signal) {
    std::raise(signal);
}

bool can_send_stop(int /*signal*/) {
    return true;
}
#endif
void set_recording(bool on) {
    st().recording = on;
}
void set_init_result(int result) {
    st().init_result = result;
}
void set_device_list_error(int error) {
    st().list_error = error;
}

int attach(const model::device_setup& entry, std::unique_ptr<model::emulated_device> behaviour) {
    auto slot = std::make_unique<device_slot>();
    const int index = static_cast<int>(st().devices.size());
    slot->entry = entry;
    model::place_device(slot->entry, index);
    slot->behaviour = std::move(behaviour);
    slot->device.index = index;
    st().devices.push_back(std::move(slot));
    return index;
}

int add_device(const model::device_setup& entry) {
    auto camera = std::make_unique<model::camera_model>(entry.settings);
    model::camera_model* model = camera.get();
    const int index = attach(entry, std::move(camera));
    slot_of(index).camera = model;
    return index;
}

void add_scenario(const model::scenario& scenario) {
    // libusb lists devices in the reverse order of their enumeration.
    for (auto d = scenario.devices.rbegin(); d != scenario.devices.rend(); ++d) {
        model::device_setup device = *d;
        model::place_device(device, static_cast<int>(scenario.devices.rend() - d) - 1);
        add_device(device);
    }
}

model::camera_model& model(int device) {
    return *slot_of(device).camera;
}

const std::vector<call>& calls() {
    return st().calls;
}
std::int64_t now_ms() {
    return st().now;
}
int open_handles() {
    return st().handles;
}
int live_contexts() {
    return st().contexts;
}

}  // namespace fake_usb

// The virtual host clock.
std::int64_t monotonic_ms() {
    return fake_usb::st().now;
}

// Calendar time on the virtual clock: from 2026-01-01T00:00:00Z on.
std::int64_t utc_ms() {
    return 1767225600000 + fake_usb::st().now;
}

// The host's view of claims: what another program holds.
bool interface_held_by_program(const char* port_path, int /*configuration*/, int number) {
    for (int i = 0; i < static_cast<int>(fake_usb::st().devices.size()); ++i) {
        if (fake_usb::port_path(i) == port_path) {
            return number == 0 && fake_usb::slot_of(i).entry.held_elsewhere;
        }
    }
    return false;
}
