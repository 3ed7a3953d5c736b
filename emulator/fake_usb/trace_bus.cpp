/*
 * Answers each libusb call from a recorded trace. Calls that change something become a request
 * that `replay_` serves in recorded order; the recorded entry supplies the result, the bytes and
 * the time the clock moves to. The calls that only read a device's descriptor, bus, address, ports
 * or configuration are found by kind and device anywhere in the recording, using up no place in
 * the order. Once the replay diverges no entry is returned, and the calls answer
 * LIBUSB_ERROR_NO_DEVICE. The bus owns the device objects it hands out and counts open handles and
 * contexts.
 */
#include "fake_usb/trace_bus.h"

#include "model/little_endian.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "device/usb_trace_format.h"
#include "fake_usb/fake_libusb.h"
#include "trace/trace_replay.h"

namespace fake_usb {

namespace {

// Every call the stand-in sees is in the trace, waits included. These come
// in the recorded order; the ones that only read what libusb already knows
// of a device (its descriptor, bus, address, ports, configuration) are
// looked up instead, so that a tool that asks for them more or less often
// still replays.
constexpr char served_kinds[] = "IXLFOGCSKMHBW";

// The device is -1 for calls about no one device; `value` carries the argument the trace must
// match.
trace::request request_for(char kind, int device = -1, std::int32_t value = 0) {
    trace::request q;
    q.kind = kind;
    q.device = device;
    q.value = value;
    return q;
}

// A missing entry, as after a divergence, makes the call answer as if the device had gone.
int result_or_gone(const trace::entry* e) {
    return e != nullptr ? e->result : LIBUSB_ERROR_NO_DEVICE;
}

}  // namespace

// replay_ is built over the member, not the moved-from parameter, which holds because recording_
// is declared before replay_.
trace_bus::trace_bus(trace::recording recording, std::int64_t& now)
    : recording_(std::move(recording)), replay_(recording_, served_kinds), now_(now) {}

// program_ended comes first so the replay can count recorded calls the program never made.
std::string trace_bus::difference() {
    replay_.program_ended();
    return replay_.divergence();
}

// The recorded answer to `q`, with the clock moved to the end of the
// recorded call; null once the replay has diverged, when the device is
// answered as gone.
const trace::entry* trace_bus::answer(const trace::request& q) {
    const trace::entry* e = replay_.serve(q);
    // The clock goes forward to the recorded start when behind it, never back, then adds the
    // call's duration. Example: clock 100, start 120, duration 5 gives 125; clock 130 gives 135.
    if (e != nullptr) now_ = std::max(now_, e->start_ms) + e->duration_ms;
    // The recorded run was stopped during this call: so is the program.
    if (const int signal = replay_.stop_signal(); signal != 0) send_stop(signal);
    return e;
}

// What libusb knew of a device when recorded: the first record of `kind`
// for `device` (and, for the ports, the same room); null when the trace
// holds none, which ends the replay.
const trace::entry* trace_bus::known(char kind, int device, std::int32_t value) {
    // Takes the first matching record wherever it lies. The ports also match the room asked with,
    // since the answer depends on it. A record found after a divergence is still withheld.
    for (const trace::entry& e : recording_.calls) {
        if (e.kind == kind && e.device == device &&
            (kind != trace_kind::port_numbers || e.value == value)) {
            return replay_.diverged() ? nullptr : &e;
        }
    }
    // A lookup the trace cannot answer makes the replay diverge.
    replay_.diverge_on(std::string(trace::kind_name(kind)) + " of device " +
                       std::to_string(device) + ", which the trace does not hold");
    return nullptr;
}

// On failure nothing is allocated and *ctx is left untouched.
int trace_bus::init(libusb_context** ctx) {
    const int result = result_or_gone(answer(request_for(trace_kind::init)));
    if (result != 0) return result;
    *ctx = new libusb_context;
    ++contexts_;
    return 0;
}

// The context is freed and uncounted even when the replay has diverged.
void trace_bus::exit(libusb_context* ctx) {
    answer(request_for(trace_kind::exit));
    if (ctx != nullptr) --contexts_;
    delete ctx;
}

ssize_t trace_bus::get_device_list(libusb_device*** list) {
    const int count = result_or_gone(answer(request_for(trace_kind::device_list)));
    // A negative count, either a recorded error or a divergence, is returned without building a
    // list.
    if (count < 0) return count;
    auto& devices = devices_;
    // devices_ only grows, so an index keeps the same device object across lists and equals its
    // position. Example: lists of 2 then 3 devices add one device, index 2.
    while (static_cast<int>(devices.size()) < count) {
        devices.push_back(std::make_unique<libusb_device>());
        devices.back()->index = static_cast<int>(devices.size()) - 1;
    }
    auto** pointers = new libusb_device*[static_cast<std::size_t>(count) + 1];
    for (int i = 0; i < count; ++i) pointers[i] = devices[static_cast<std::size_t>(i)].get();
    pointers[count] = nullptr;
    *list = pointers;
    return count;
}

// Only the array is freed; the devices stay in devices_.
void trace_bus::free_device_list(libusb_device** list, int unref_devices) {
    answer(request_for(trace_kind::free_list, -1, unref_devices));
    delete[] list;
}

// Decodes the recorded bytes of the device descriptor, whose 16-bit fields are little-endian;
// fewer bytes than a device descriptor holds give LIBUSB_ERROR_IO.
int trace_bus::get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    const trace::entry* e = known(trace_kind::descriptor, dev->index);
    const int result = result_or_gone(e);
    if (result != 0) return result;
    const std::vector<std::uint8_t>& b = e->data;
    if (b.size() < LIBUSB_DT_DEVICE_SIZE) return LIBUSB_ERROR_IO;
    *desc = libusb_device_descriptor{};
    desc->bLength = b[0];
    desc->bDescriptorType = b[1];
    desc->bcdUSB = model::get_le16(b, 2);
    desc->bDeviceClass = b[4];
    desc->bDeviceSubClass = b[5];
    desc->bDeviceProtocol = b[6];
    desc->bMaxPacketSize0 = b[7];
    desc->idVendor = model::get_le16(b, 8);
    desc->idProduct = model::get_le16(b, 10);
    desc->bcdDevice = model::get_le16(b, 12);
    desc->iManufacturer = b[14];
    desc->iProduct = b[15];
    desc->iSerialNumber = b[16];
    desc->bNumConfigurations = b[17];
    return 0;
}

int trace_bus::open(libusb_device* dev, libusb_device_handle** handle) {
    const int result = result_or_gone(answer(request_for(trace_kind::open, dev->index)));
    if (result != 0) return result;
    *handle = new libusb_device_handle{dev->index};
    ++handles_;
    return 0;
}

void trace_bus::close(libusb_device_handle* handle) {
    answer(request_for(trace_kind::close, handle->index));
    --handles_;
    delete handle;
}

// at() throws for an index the device lists never reached.
libusb_device* trace_bus::get_device(libusb_device_handle* handle) {
    return devices_.at(static_cast<std::size_t>(handle->index)).get();
}

std::uint8_t trace_bus::get_bus_number(libusb_device* dev) {
    const trace::entry* e = known(trace_kind::bus_number, dev->index);
    // 0 when the trace holds no bus number, which has already ended the replay.
    return static_cast<std::uint8_t>(e != nullptr ? e->result : 0);
}

std::uint8_t trace_bus::get_device_address(libusb_device* dev) {
    const trace::entry* e = known(trace_kind::address, dev->index);
    return static_cast<std::uint8_t>(e != nullptr ? e->result : 0);
}

int trace_bus::get_configuration(libusb_device_handle* handle, int* configuration) {
    const trace::entry* e = known(trace_kind::get_configuration, handle->index);
    const int result = result_or_gone(e);
    // The recorded configuration is kept in the entry's transferred count.
    if (result == 0) *configuration = e->transferred;
    return result;
}

int trace_bus::get_port_numbers(libusb_device* dev, std::uint8_t* ports, int length) {
    const trace::entry* e = known(trace_kind::port_numbers, dev->index, length);
    const int result = result_or_gone(e);
    // Failures and an empty answer come back as recorded; otherwise at most `length` recorded
    // bytes are copied and the recorded count returned.
    if (result <= 0) return result;
    const std::size_t size = std::min(e->data.size(), static_cast<std::size_t>(length));
    if (size > 0) std::memcpy(ports, e->data.data(), size);
    return result;
}

int trace_bus::get_string_descriptor_ascii(libusb_device_handle* handle, std::uint8_t desc_index,
                                           unsigned char* data, int length) {
    // Served in order, matched on the string's index.
    const trace::entry* e = answer(request_for(trace_kind::string, handle->index, desc_index));
    const int result = result_or_gone(e);
    if (result <= 0) return result;
    const std::size_t size = std::min(e->data.size(), static_cast<std::size_t>(length));
    if (size > 0) std::memcpy(data, e->data.data(), size);
    return result;
}

int trace_bus::set_configuration(libusb_device_handle* handle, int configuration) {
    return result_or_gone(
        answer(request_for(trace_kind::configuration, handle->index, configuration)));
}

int trace_bus::set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    return result_or_gone(answer(request_for(trace_kind::auto_detach, handle->index, enable)));
}

int trace_bus::claim_interface(libusb_device_handle* handle, int interface_number) {
    return result_or_gone(answer(request_for(trace_kind::claim, handle->index, interface_number)));
}

int trace_bus::clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
    trace::request q = request_for(trace_kind::clear_halt, handle->index);
    q.endpoint = endpoint;
    return result_or_gone(answer(q));
}

int trace_bus::bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                             unsigned char* data, int length, int* actual_length,
                             unsigned int timeout) {
    // The length is the value matched; the time-out is matched too, and OUT data is passed as
    // `sent` for the replay to compare.
    trace::request q = request_for(trace_kind::bulk, handle->index, length);
    q.endpoint = endpoint;
    q.timeout_known = true;
    q.timeout = timeout;
    const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    if (!in) q.sent = data;
    const trace::entry* e = answer(q);
    int moved = 0;
    if (e != nullptr) {
        moved = e->transferred;
        if (in) {
            const std::size_t size =
                std::min(e->data.size(), static_cast<std::size_t>(std::max(length, 0)));
            if (size > 0) std::memcpy(data, e->data.data(), size);
        }
    }
    // Without an entry nothing is reported moved.
    if (actual_length != nullptr) *actual_length = moved;
    return result_or_gone(e);
}

void trace_bus::sleep(int ms) {
    // After a divergence the clock still moves by the wait itself.
    if (answer(request_for(trace_kind::wait, -1, ms)) == nullptr) now_ += ms;
}

}  // namespace fake_usb
