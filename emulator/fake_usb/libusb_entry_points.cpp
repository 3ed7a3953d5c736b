// The libusb-1.0 functions the tool calls, answered from the attached
// devices: what the host knows of each one from its description, and what it
// does from its source of device behaviour (a camera model or a recorded
// trace), on the virtual clock. Each call is recorded for the test to read
// and shown to the check a replayed trace puts in place.

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "fake_usb/fake_libusb.h"
#include "fake_usb/stand_in.h"
#include "platform/clock.h"

namespace fake_usb {
namespace {

// Stamps a call with the virtual clock's current time, the function's name and the device index
// (-1 for calls about no one device); callers fill in the rest and hand it to end_call.
call start_call(const char* function, int device = -1) {
    call c;
    c.at_ms = st().now;
    c.function = function;
    c.device = device;
    return c;
}

// Ends a call: shows it to the check in place, and records it unless it only
// read what libusb knows of a device (`kept` false).
int end_call(call&& c, bool kept = true) {
    // The check sees the call before it is moved into the record, so it also sees the lookups that
    // are not kept.
    if (st().check) st().check->ended(c);
    // The result is read here because `c` is moved-from after the push_back.
    const int result = c.result;
    if (kept && st().recording) st().calls.push_back(std::move(c));
    return result;
}

// A transfer the device still holds when answered counts as timed out; `error`, and any status not
// listed, falls through to LIBUSB_ERROR_IO.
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

model::emulated_device& behaviour_of(libusb_device_handle* handle) {
    return *slot_of(handle->index).behaviour;
}

// Waits on the virtual clock for a transfer the device holds, while its
// time-out allows (0 waits forever); then the device's answer, or the
// time-out with what had arrived.
void wait_for_transfer(model::emulated_device& device, call& c, unsigned char* data) {
    // The time-out counts from the call's start, not from the clock after earlier waits inside
    // this loop.
    const std::int64_t start = c.at_ms;
    for (;;) {
        const model::in_result r = device.bulk_in(c.endpoint, data, c.length, st().now);
        if (r.status != model::usb_status::pending) {
            c.result = to_libusb(r.status);
            c.transferred = r.length;
            return;
        }
        // A negative ready_at_ms means the device names no arrival time. Example: start 100,
        // timeout 50: ready at 140 (40 ≤ 50) moves the clock to 140 and polls again; ready at 160
        // (60 > 50) ends at 150 with a time-out.
        const bool arrives_in_time =
            r.ready_at_ms >= 0 && (c.timeout == 0 || r.ready_at_ms - start <= c.timeout);
        if (arrives_in_time) {
            // max keeps the clock from going back when the ready time has already passed.
            st().now = std::max(st().now, r.ready_at_ms);
            continue;
        }
        // The clock lands exactly on the time-out's end, and the device reports how many bytes it
        // had delivered before the cancel.
        st().now = start + c.timeout;
        c.transferred = device.in_cancelled(c.endpoint, data, c.length, st().now);
        c.result = LIBUSB_ERROR_TIMEOUT;
        return;
    }
}

}  // namespace
}  // namespace fake_usb

using fake_usb::behaviour_of;
using fake_usb::call;
using fake_usb::end_call;
using fake_usb::send_stop;
using fake_usb::slot_of;
using fake_usb::st;
using fake_usb::start_call;
using fake_usb::to_libusb;
using fake_usb::wait_for_transfer;

// The tool's sleep, on the virtual clock.
void sleep_ms(int ms) {
    // No real waiting: the milliseconds are recorded in `length` and added to the clock.
    call c = start_call("sleep");
    c.length = ms;
    st().now += ms;
    end_call(std::move(c));
}

extern "C" {

// The result is whatever the test set in init_result; only on 0 is a context made and counted, so
// a test can see contexts left open. On failure *ctx is left untouched.
int libusb_init(libusb_context** ctx) {
    call c = start_call("init");
    c.result = st().init_result;
    if (c.result == 0) {
        *ctx = new libusb_context;
        ++st().contexts;
    }
    return end_call(std::move(c));
}

void libusb_exit(libusb_context* ctx) {
    // A null context is not counted; the call is recorded after the context is freed.
    if (ctx != nullptr) --st().contexts;
    delete ctx;
    end_call(start_call("exit"));
}

// A negative list_error fails the call before anything is allocated. Otherwise the array has one
// extra null entry, as libusb's does, and points at the devices inside the slots. Example: two
// attached devices give three entries and a result of 2.
ssize_t libusb_get_device_list(libusb_context* /*ctx*/, libusb_device*** list) {
    call c = start_call("get_device_list");
    if (st().list_error < 0) {
        c.result = st().list_error;
        return end_call(std::move(c));
    }
    const std::size_t count = st().devices.size();
    auto** devices = new libusb_device*[count + 1];
    for (std::size_t i = 0; i < count; ++i) devices[i] = &st().devices[i]->device;
    devices[count] = nullptr;
    *list = devices;
    c.result = static_cast<int>(count);
    return end_call(std::move(c));
}

// Only the array is freed; the devices live in their slots. The unref flag is recorded in `value`.
void libusb_free_device_list(libusb_device** list, int unref_devices) {
    delete[] list;
    call c = start_call("free_device_list");
    c.value = unref_devices;
    end_call(std::move(c));
}

// The device's description decides the answer. iSerialNumber is 0 only when there is neither a
// serial nor a serial error, so a failing serial read can still be reached; bNumConfigurations is
// always 2.
int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    const model::device_setup& entry = slot_of(dev->index).entry;
    call c = start_call("get_device_descriptor", dev->index);
    if (entry.descriptor_fails) {
        c.result = LIBUSB_ERROR_IO;
        return end_call(std::move(c));
    }
    *desc = libusb_device_descriptor{};
    desc->bLength = LIBUSB_DT_DEVICE_SIZE;
    desc->bDescriptorType = LIBUSB_DT_DEVICE;
    desc->idVendor = entry.vendor;
    desc->idProduct = entry.product;
    desc->iSerialNumber = entry.serial.empty() && entry.serial_error == 0 ? 0 : entry.serial_index;
    desc->bNumConfigurations = 2;
    return end_call(std::move(c));
}

// A device set not to open fails with its open_error and gets no handle; otherwise the handle
// carries the device's index and is counted.
int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    const model::device_setup& entry = slot_of(dev->index).entry;
    call c = start_call("open", dev->index);
    if (!entry.opens) {
        c.result = entry.open_error;
        return end_call(std::move(c));
    }
    *handle = new libusb_device_handle{dev->index};
    ++st().handles;
    return end_call(std::move(c));
}

void libusb_close(libusb_device_handle* handle) {
    call c = start_call("close", handle->index);
    --st().handles;
    delete handle;
    end_call(std::move(c));
}

// Builds no call at all, so this is neither recorded nor shown to the check.
libusb_device* libusb_get_device(libusb_device_handle* handle) {
    return &slot_of(handle->index).device;
}

// Passing false to end_call shows the call to the check but leaves it out of the record; the
// result is cut to 8 bits.
uint8_t libusb_get_bus_number(libusb_device* dev) {
    call c = start_call("get_bus_number", dev->index);
    c.result = slot_of(dev->index).entry.bus;
    return static_cast<uint8_t>(end_call(std::move(c), false));
}

uint8_t libusb_get_device_address(libusb_device* dev) {
    call c = start_call("get_device_address", dev->index);
    c.result = slot_of(dev->index).entry.address;
    return static_cast<uint8_t>(end_call(std::move(c), false));
}

// The room is recorded so a replayed trace can match it. Example: ports {1, 4} with room 7 copy
// both and return 2; with room 1 nothing is copied and the result is LIBUSB_ERROR_OVERFLOW.
int libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
    const auto& ports = slot_of(dev->index).entry.ports;
    call c = start_call("get_port_numbers", dev->index);
    c.length = port_numbers_len;
    c.result = static_cast<int>(ports.size());
    if (c.result > port_numbers_len) {
        c.result = LIBUSB_ERROR_OVERFLOW;
    } else {
        std::copy(ports.begin(), ports.end(), port_numbers);
    }
    return end_call(std::move(c), false);
}

// The configuration comes from the device's behaviour; the call's result is left as start_call
// made it.
int libusb_get_configuration(libusb_device_handle* dev, int* config) {
    call c = start_call("get_configuration", dev->index);
    *config = behaviour_of(dev).configuration();
    return end_call(std::move(c), false);
}

// Fails with serial_error when one is set, else with LIBUSB_ERROR_PIPE for any index but the
// serial's or an empty serial. Example: a 3-byte serial with room 2 copies 2 bytes and returns 2;
// no terminator is added.
int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t desc_index,
                                       unsigned char* data, int length) {
    const model::device_setup& entry = slot_of(handle->index).entry;
    call c = start_call("get_string_descriptor_ascii", handle->index);
    c.value = desc_index;
    c.length = length;
    if (entry.serial_error != 0 || desc_index != entry.serial_index || entry.serial.empty()) {
        c.result = entry.serial_error != 0 ? entry.serial_error : LIBUSB_ERROR_PIPE;
        return end_call(std::move(c));
    }
    c.result = std::min(length, static_cast<int>(entry.serial.size()));
    std::memcpy(data, entry.serial.data(), static_cast<std::size_t>(c.result));
    return end_call(std::move(c));
}

// A device held elsewhere answers busy before its behaviour hears of the change.
int libusb_set_configuration(libusb_device_handle* handle, int configuration) {
    call c = start_call("set_configuration", handle->index);
    c.value = configuration;
    // The kernel refuses to change the configuration of a claimed device.
    c.result = slot_of(handle->index).entry.held_elsewhere
                   ? LIBUSB_ERROR_BUSY
                   : to_libusb(behaviour_of(handle).set_configuration(configuration, st().now));
    return end_call(std::move(c));
}

// Records the flag; nothing here sets a result.
int libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    call c = start_call("set_auto_detach_kernel_driver", handle->index);
    c.value = enable;
    return end_call(std::move(c));
}

// As for the configuration, a device held elsewhere is busy before its behaviour is asked.
int libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
    call c = start_call("claim_interface", handle->index);
    c.value = interface_number;
    c.result = slot_of(handle->index).entry.held_elsewhere
                   ? LIBUSB_ERROR_BUSY
                   : to_libusb(behaviour_of(handle).claim_interface(interface_number, st().now));
    return end_call(std::move(c));
}

// Unlike the claim, a device held elsewhere is not checked here.
int libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
    call c = start_call("clear_halt", handle->index);
    c.endpoint = endpoint;
    c.result = to_libusb(behaviour_of(handle).clear_halt(endpoint, st().now));
    return end_call(std::move(c));
}

// The count rises before anything else, failed transfers included; each raise whose number equals
// the count sends its signal before the call starts, so a test can stop the program in, say, its
// third transfer.
int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* actual_length, unsigned int timeout) {
    model::emulated_device& device = behaviour_of(handle);
    ++st().transfers;
    for (const auto& [n, signal] : st().raises) {
        if (n == st().transfers) send_stop(signal);
    }
    call c = start_call("bulk_transfer", handle->index);
    c.endpoint = endpoint;
    c.length = length;
    c.timeout = timeout;
    // The device learns the time-out before it is asked for data.
    device.transfer_timeout(timeout);
    if ((endpoint & LIBUSB_ENDPOINT_IN) != 0) {
        wait_for_transfer(device, c, data);
    } else {
        // The bytes sent are copied only while calls are being recorded.
        if (st().recording) c.bytes.assign(data, data + length);
        // OUT data is taken at once, or held like an IN transfer.
        const model::usb_status status = device.bulk_out(endpoint, data, length, c.at_ms);
        if (status == model::usb_status::pending) {
            wait_for_transfer(device, c, data);
        } else {
            c.result = to_libusb(status);
            // Data taken at once counts as fully sent on success and as nothing sent on failure.
            c.transferred = c.result == 0 ? length : 0;
        }
    }
    // actual_length may be null, as libusb allows.
    if (actual_length != nullptr) *actual_length = c.transferred;
    return end_call(std::move(c));
}

// Names each libusb error code; any other value gets "**UNKNOWN**".
const char* libusb_error_name(int errcode) {
    switch (errcode) {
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

}  // extern "C"
