#include "fake_usb/fake_libusb.h"

#include <libusb.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <memory>
#include <utility>

#include "fake_usb/fake_libusb_replay.h"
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
    device_entry entry;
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
}  // namespace

std::string port_path(int device) {
    const device_entry& e = slot_of(device).entry;
    std::string path = std::to_string(e.bus);
    for (std::size_t i = 0; i < e.ports.size(); ++i) {
        path += (i == 0 ? "-" : ".") + std::to_string(e.ports[i]);
    }
    return path;
}

void reset() {
    st() = state{};
    replayed::stop();
}
void replay(const trace::recording& recording) {
    replayed::start(recording);
}
std::string replay_difference() {
    return replayed::difference();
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

int add_device(const device_entry& entry) {
    auto slot = std::make_unique<device_slot>();
    slot->entry = entry;
    const int index = static_cast<int>(st().devices.size());
    if (slot->entry.address == 0) slot->entry.address = 2 + index;
    if (slot->entry.ports.empty()) slot->entry.ports = {static_cast<std::uint8_t>(1 + index)};
    slot->model = std::make_unique<model::camera_model>(entry.settings);
    slot->device.index = static_cast<int>(st().devices.size());
    st().devices.push_back(std::move(slot));
    return static_cast<int>(st().devices.size()) - 1;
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
    return st().handles + replayed::open_handles();
}
int live_contexts() {
    return st().contexts + replayed::live_contexts();
}

}  // namespace fake_usb

using fake_usb::record;
using fake_usb::st;
namespace replayed = fake_usb::replayed;

// The virtual host clock.
void sleep_ms(int ms) {
    if (replayed::active()) return replayed::sleep(st().now, ms);
    record("sleep").length = ms;
    st().now += ms;
}

std::int64_t monotonic_ms() {
    return st().now;
}

extern "C" {

int libusb_init(libusb_context** ctx) {
    if (replayed::active()) return replayed::init(st().now, ctx);
    record("init").result = st().init_result;
    if (st().init_result != 0) return st().init_result;
    *ctx = new libusb_context;
    ++st().contexts;
    return 0;
}

void libusb_exit(libusb_context* ctx) {
    if (replayed::active()) return replayed::exit(st().now, ctx);
    record("exit");
    if (ctx != nullptr) --st().contexts;
    delete ctx;
}

ssize_t libusb_get_device_list(libusb_context* /*ctx*/, libusb_device*** list) {
    if (replayed::active()) return replayed::get_device_list(st().now, list);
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

void libusb_free_device_list(libusb_device** list, int unref_devices) {
    if (replayed::active()) return replayed::free_device_list(st().now, list, unref_devices);
    record("free_device_list").value = unref_devices;
    delete[] list;
}

int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    if (replayed::active()) return replayed::get_device_descriptor(st().now, dev, desc);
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

int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    if (replayed::active()) return replayed::open(st().now, dev, handle);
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

void libusb_close(libusb_device_handle* handle) {
    if (replayed::active()) return replayed::close(st().now, handle);
    record("close", handle->index);
    --st().handles;
    delete handle;
}

int libusb_set_configuration(libusb_device_handle* handle, int configuration) {
    if (replayed::active()) return replayed::set_configuration(st().now, handle, configuration);
    // The kernel refuses to change the configuration of a claimed device.
    const int result = fake_usb::slot_of(handle->index).entry.held_elsewhere
                           ? LIBUSB_ERROR_BUSY
                           : fake_usb::to_libusb(fake_usb::model_of(handle).set_configuration(
                                 configuration, st().now));
    auto& c = record("set_configuration", handle->index);
    c.value = configuration;
    c.result = result;
    return result;
}

int libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
    if (replayed::active()) return replayed::claim_interface(st().now, handle, interface_number);
    const int result = fake_usb::slot_of(handle->index).entry.held_elsewhere
                           ? LIBUSB_ERROR_BUSY
                           : fake_usb::to_libusb(fake_usb::model_of(handle).claim_interface(
                                 interface_number, st().now));
    auto& c = record("claim_interface", handle->index);
    c.value = interface_number;
    c.result = result;
    return result;
}

uint8_t libusb_get_bus_number(libusb_device* dev) {
    if (replayed::active()) return replayed::get_bus_number(st().now, dev);
    return static_cast<uint8_t>(fake_usb::slot_of(dev->index).entry.bus);
}

uint8_t libusb_get_device_address(libusb_device* dev) {
    if (replayed::active()) return replayed::get_device_address(st().now, dev);
    return static_cast<uint8_t>(fake_usb::slot_of(dev->index).entry.address);
}

int libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
    if (replayed::active()) {
        return replayed::get_port_numbers(st().now, dev, port_numbers, port_numbers_len);
    }
    const auto& ports = fake_usb::slot_of(dev->index).entry.ports;
    const int count = static_cast<int>(ports.size());
    if (count > port_numbers_len) return LIBUSB_ERROR_OVERFLOW;
    std::copy(ports.begin(), ports.end(), port_numbers);
    return count;
}

libusb_device* libusb_get_device(libusb_device_handle* handle) {
    if (replayed::active()) return replayed::get_device(handle);
    return &fake_usb::slot_of(handle->index).device;
}

int libusb_get_configuration(libusb_device_handle* handle, int* config) {
    if (replayed::active()) return replayed::get_configuration(st().now, handle, config);
    *config = fake_usb::model_of(handle).configuration();
    return 0;
}

int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t desc_index,
                                       unsigned char* data, int length) {
    if (replayed::active()) {
        return replayed::get_string_descriptor_ascii(st().now, handle, desc_index, data, length);
    }
    const auto& entry = fake_usb::slot_of(handle->index).entry;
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

const char* libusb_error_name(int error_code) {
    switch (error_code) {
        case LIBUSB_SUCCESS:
            return "LIBUSB_SUCCESS";
        case LIBUSB_ERROR_IO:
            return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM:
            return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS:
            return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE:
            return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND:
            return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY:
            return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT:
            return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW:
            return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE:
            return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED:
            return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM:
            return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER:
            return "LIBUSB_ERROR_OTHER";
        default:
            return "**UNKNOWN**";
    }
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    if (replayed::active()) {
        return replayed::set_auto_detach_kernel_driver(st().now, handle, enable);
    }
    record("set_auto_detach_kernel_driver", handle->index).value = enable;
    return 0;
}

int libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
    if (replayed::active()) return replayed::clear_halt(st().now, handle, endpoint);
    const int result =
        fake_usb::to_libusb(fake_usb::model_of(handle).clear_halt(endpoint, st().now));
    auto& c = record("clear_halt", handle->index);
    c.endpoint = endpoint;
    c.result = result;
    return result;
}

int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* actual_length, unsigned int timeout) {
    if (replayed::active()) {
        return replayed::bulk_transfer(st().now, handle, endpoint, data, length, actual_length,
                                       timeout);
    }
    auto& model = fake_usb::model_of(handle);
    ++st().transfers;
    for (const auto& [n, signal] : st().raises) {
        if (n == st().transfers) fake_usb::send_stop(signal);
    }
    fake_usb::call c;
    c.at_ms = st().now;
    c.function = "bulk_transfer";
    c.device = handle->index;
    c.endpoint = endpoint;
    c.length = length;
    c.timeout = timeout;

    const std::int64_t start = st().now;
    if ((endpoint & LIBUSB_ENDPOINT_IN) == 0) {
        if (st().recording) c.bytes.assign(data, data + length);
        c.result = fake_usb::to_libusb(model.bulk_out(endpoint, data, length, start));
        c.transferred = c.result == 0 ? length : 0;
    } else {
        for (;;) {
            const model::in_result r = model.bulk_in(endpoint, data, length, st().now);
            if (r.status != model::usb_status::pending) {
                c.result = fake_usb::to_libusb(r.status);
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
            c.transferred = model.in_cancelled(endpoint, data, length, st().now);
            c.result = LIBUSB_ERROR_TIMEOUT;
            break;
        }
    }
    if (actual_length != nullptr) *actual_length = c.transferred;
    const int result = c.result;
    if (st().recording) st().calls.push_back(std::move(c));
    return result;
}

}  // extern "C"

// The host's view of claims: what another program holds.
bool interface_held_by_program(const char* port_path, int /*configuration*/, int number) {
    for (int i = 0; i < static_cast<int>(st().devices.size()); ++i) {
        if (fake_usb::port_path(i) == port_path) {
            return number == 0 && fake_usb::slot_of(i).entry.held_elsewhere;
        }
    }
    return false;
}
