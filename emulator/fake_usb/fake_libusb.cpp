#include "fake_usb/fake_libusb.h"

#include <libusb.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <utility>

#include "fake_usb/trace_bus.h"
#include "fake_usb/usb_bus.h"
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
namespace {
struct device_slot {
    model::device_setup entry;
    std::unique_ptr<model::camera_model> model;
    libusb_device device;
};

struct state {
    std::vector<std::unique_ptr<device_slot>> devices;
    std::vector<call> calls;
    std::int64_t now = 0;
    int init_result = 0;
    int list_error = 0;
    int handles = 0;
    int contexts = 0;
    bool recording = true;
    int transfers = 0;
    // Signals to raise, each with the number of the transfer it arrives in.
    std::vector<std::pair<int, int>> raises;
};

state& st() {
    static state s;
    return s;
}

call& record(const char* function, int device = -1) {
    static call discarded;
    if (!st().recording) return discarded = call{};
    call c;
    c.at_ms = st().now;
    c.function = function;
    c.device = device;
    st().calls.push_back(c);
    return st().calls.back();
}

int to_libusb(model::usb_status status) {
    switch (status) {
        case model::usb_status::ok:
            return LIBUSB_SUCCESS;
        case model::usb_status::pending:
        case model::usb_status::timeout:
            return LIBUSB_ERROR_TIMEOUT;
        case model::usb_status::stall:
            return LIBUSB_ERROR_PIPE;
        case model::usb_status::no_device:
            return LIBUSB_ERROR_NO_DEVICE;
        case model::usb_status::error:
            break;
    }
    return LIBUSB_ERROR_IO;
}

model::camera_model& model_of(libusb_device_handle* handle) {
    return *st().devices.at(static_cast<std::size_t>(handle->index))->model;
}

device_slot& slot_of(int index) {
    return *st().devices.at(static_cast<std::size_t>(index));
}

// Serves the camera models of the attached devices and records every call.
class model_bus final : public usb_bus {
  public:
    int init(libusb_context** ctx) override;
    void exit(libusb_context* ctx) override;
    ssize_t get_device_list(libusb_device*** list) override;
    void free_device_list(libusb_device** list, int unref_devices) override;
    int get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) override;
    int open(libusb_device* dev, libusb_device_handle** handle) override;
    void close(libusb_device_handle* handle) override;
    libusb_device* get_device(libusb_device_handle* handle) override;
    std::uint8_t get_bus_number(libusb_device* dev) override;
    std::uint8_t get_device_address(libusb_device* dev) override;
    int get_port_numbers(libusb_device* dev, std::uint8_t* port_numbers,
                         int port_numbers_len) override;
    int get_configuration(libusb_device_handle* handle, int* config) override;
    int get_string_descriptor_ascii(libusb_device_handle* handle, std::uint8_t desc_index,
                                    unsigned char* data, int length) override;
    int set_configuration(libusb_device_handle* handle, int configuration) override;
    int set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) override;
    int claim_interface(libusb_device_handle* handle, int interface_number) override;
    int clear_halt(libusb_device_handle* handle, unsigned char endpoint) override;
    int bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                      int length, int* actual_length, unsigned int timeout) override;
    void sleep(int ms) override;
    int open_handles() const override { return st().handles; }
    int live_contexts() const override { return st().contexts; }
};

model_bus& models() {
    static model_bus bus;
    return bus;
}

// The trace bus while a replay is set up.
std::unique_ptr<trace_bus>& replaying() {
    static std::unique_ptr<trace_bus> bus;
    return bus;
}
}  // namespace

usb_bus& current_bus() {
    if (replaying()) return *replaying();
    return models();
}

std::string port_path(int device) {
    return model::port_path(slot_of(device).entry);
}

void reset() {
    st() = state{};
    replaying().reset();
}
void replay(const trace::recording& recording) {
    replaying() = std::make_unique<trace_bus>(recording, st().now);
}
std::string replay_difference() {
    return replaying() ? replaying()->difference() : std::string();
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

int add_device(const model::device_setup& entry) {
    auto slot = std::make_unique<device_slot>();
    slot->entry = entry;
    const int index = static_cast<int>(st().devices.size());
    model::place_device(slot->entry, index);
    slot->model = std::make_unique<model::camera_model>(entry.settings);
    slot->device.index = static_cast<int>(st().devices.size());
    st().devices.push_back(std::move(slot));
    return static_cast<int>(st().devices.size()) - 1;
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
    return *st().devices.at(static_cast<std::size_t>(device))->model;
}

const std::vector<call>& calls() {
    return st().calls;
}
std::int64_t now_ms() {
    return st().now;
}
int open_handles() {
    return models().open_handles() + (replaying() ? replaying()->open_handles() : 0);
}
int live_contexts() {
    return models().live_contexts() + (replaying() ? replaying()->live_contexts() : 0);
}

}  // namespace fake_usb

namespace fake_usb {

void model_bus::sleep(int ms) {
    record("sleep").length = ms;
    st().now += ms;
}

int model_bus::init(libusb_context** ctx) {
    record("init").result = st().init_result;
    if (st().init_result != 0) return st().init_result;
    *ctx = new libusb_context;
    ++st().contexts;
    return 0;
}

void model_bus::exit(libusb_context* ctx) {
    record("exit");
    if (ctx != nullptr) --st().contexts;
    delete ctx;
}

ssize_t model_bus::get_device_list(libusb_device*** list) {
    auto& c = record("get_device_list");
    if (st().list_error < 0) {
        c.result = st().list_error;
        return st().list_error;
    }
    const std::size_t count = st().devices.size();
    auto** devices = new libusb_device*[count + 1];
    for (std::size_t i = 0; i < count; ++i) devices[i] = &st().devices[i]->device;
    devices[count] = nullptr;
    *list = devices;
    c.result = static_cast<int>(count);
    return static_cast<ssize_t>(count);
}

void model_bus::free_device_list(libusb_device** list, int unref_devices) {
    record("free_device_list").value = unref_devices;
    delete[] list;
}

int model_bus::get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    auto& slot = *st().devices.at(static_cast<std::size_t>(dev->index));
    auto& c = record("get_device_descriptor", dev->index);
    if (slot.entry.descriptor_fails) {
        c.result = LIBUSB_ERROR_IO;
        return c.result;
    }
    *desc = libusb_device_descriptor{};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->idVendor = slot.entry.vendor;
    desc->idProduct = slot.entry.product;
    desc->iSerialNumber = slot.entry.serial.empty() && slot.entry.serial_error == 0 ? 0 : 3;
    desc->bNumConfigurations = 2;
    return 0;
}

int model_bus::open(libusb_device* dev, libusb_device_handle** handle) {
    auto& slot = *st().devices.at(static_cast<std::size_t>(dev->index));
    auto& c = record("open", dev->index);
    if (!slot.entry.opens) {
        c.result = slot.entry.open_error;
        return c.result;
    }
    *handle = new libusb_device_handle{dev->index};
    ++st().handles;
    return 0;
}

void model_bus::close(libusb_device_handle* handle) {
    record("close", handle->index);
    --st().handles;
    delete handle;
}

int model_bus::set_configuration(libusb_device_handle* handle, int configuration) {
    // The kernel refuses to change the configuration of a claimed device.
    const int result = slot_of(handle->index).entry.held_elsewhere
                           ? LIBUSB_ERROR_BUSY
                           : to_libusb(model_of(handle).set_configuration(configuration, st().now));
    auto& c = record("set_configuration", handle->index);
    c.value = configuration;
    c.result = result;
    return result;
}

int model_bus::claim_interface(libusb_device_handle* handle, int interface_number) {
    const int result =
        slot_of(handle->index).entry.held_elsewhere
            ? LIBUSB_ERROR_BUSY
            : to_libusb(model_of(handle).claim_interface(interface_number, st().now));
    auto& c = record("claim_interface", handle->index);
    c.value = interface_number;
    c.result = result;
    return result;
}

uint8_t model_bus::get_bus_number(libusb_device* dev) {
    return static_cast<uint8_t>(slot_of(dev->index).entry.bus);
}

uint8_t model_bus::get_device_address(libusb_device* dev) {
    return static_cast<uint8_t>(slot_of(dev->index).entry.address);
}

int model_bus::get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
    const auto& ports = slot_of(dev->index).entry.ports;
    const int count = static_cast<int>(ports.size());
    if (count > port_numbers_len) return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return count;
}

libusb_device* model_bus::get_device(libusb_device_handle* handle) {
    return &slot_of(handle->index).device;
}

int model_bus::get_configuration(libusb_device_handle* handle, int* config) {
    *config = model_of(handle).configuration();
    return 0;
}

int model_bus::get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t desc_index,
                                           unsigned char* data, int length) {
    const auto& entry = slot_of(handle->index).entry;
    auto& c = record("get_string_descriptor_ascii", handle->index);
    c.value = desc_index;
    c.length = length;
    if (entry.serial_error != 0 || desc_index != 3 || entry.serial.empty()) {
        c.result = entry.serial_error != 0 ? entry.serial_error : LIBUSB_ERROR_PIPE;
        return c.result;
    }
    const int n = std::min(length, static_cast<int>(entry.serial.size()));
    std::memcpy(data, entry.serial.data(), static_cast<std::size_t>(n));
    c.result = n;
    return n;
}

int model_bus::set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    record("set_auto_detach_kernel_driver", handle->index).value = enable;
    return 0;
}

int model_bus::clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
    const int result = to_libusb(model_of(handle).clear_halt(endpoint, st().now));
    auto& c = record("clear_halt", handle->index);
    c.endpoint = endpoint;
    c.result = result;
    return result;
}

int model_bus::bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                             unsigned char* data, int length, int* actual_length,
                             unsigned int timeout) {
    auto& camera = model_of(handle);
    ++st().transfers;
    for (const auto& [n, signal] : st().raises) {
        if (n == st().transfers) send_stop(signal);
    }
    call c;
    c.at_ms = st().now;
    c.function = "bulk_transfer";
    c.device = handle->index;
    c.endpoint = endpoint;
    c.length = length;
    c.timeout = timeout;

    const std::int64_t start = st().now;
    if ((endpoint & LIBUSB_ENDPOINT_IN) == 0) {
        if (st().recording) c.bytes.assign(data, data + length);
        c.result = to_libusb(camera.bulk_out(endpoint, data, length, start));
        c.transferred = c.result == 0 ? length : 0;
    } else {
        for (;;) {
            const model::in_result r = camera.bulk_in(endpoint, data, length, st().now);
            if (r.status != model::usb_status::pending) {
                c.result = to_libusb(r.status);
                c.transferred = r.length;
                break;
            }
            // Wait for the device while the time-out allows; 0 waits forever.
            const bool arrives_in_time =
                r.ready_at_ms >= 0 && (timeout == 0 || r.ready_at_ms - start <= timeout);
            if (arrives_in_time) {
                st().now = std::max(st().now, r.ready_at_ms);
                continue;
            }
            st().now = start + timeout;
            c.transferred = camera.in_cancelled(endpoint, data, length, st().now);
            c.result = LIBUSB_ERROR_TIMEOUT;
            break;
        }
    }
    if (actual_length != nullptr) *actual_length = c.transferred;
    const int result = c.result;
    if (st().recording) st().calls.push_back(std::move(c));
    return result;
}

}  // namespace fake_usb

// The virtual host clock.
std::int64_t monotonic_ms() {
    return fake_usb::st().now;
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
