/*
 * Wraps each libusb call and each wait. With no trace being written, a wrapper calls straight
 * through. Otherwise it fills a trace_record of its kind (device index, endpoint, value, result,
 * bytes moved), makes the call between trace_begin and trace_end, and hands trace_end the bytes
 * the call carried. Devices are named by their index in the list from the last traced
 * traced_get_device_list, and handles by the index remembered when a traced open succeeded. A
 * device listed or opened only while no trace was written carries trace_no_device.
 */
#include "device/usb_trace.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/clock.h"
#include "trace/trace_writer.h"

namespace {
// The device list being walked and the devices behind the open handles, so
// that records can name a device by its index in the list. Both belong to
// the libusb context: traced_init starts them afresh and traced_exit ends
// them.
struct device_names {
    // Set only by a traced listing and cleared by a traced free; list_count can be a negative
    // libusb error, which device_index's loop treats as an empty list.
    libusb_device** list = nullptr;
    ssize_t list_count = 0;
    // The handles open at once: the run's own, and one a failure's
    // explanation may open to read a camera's serial number.
    struct open_handle {
        // A null handle marks a free slot; a filled one keeps the device and its list index from
        // the moment traced_open succeeded.
        const libusb_device_handle* handle = nullptr;
        const libusb_device* dev = nullptr;
        std::uint16_t index = trace_no_device;
    };
    // With all eight slots filled, a further handle is not remembered and its records carry
    // trace_no_device.
    open_handle handles[8];
};
device_names g_names;

// The index of the first open handle that `is` picks.
template <typename Pick>
std::uint16_t open_index(Pick is) {
    const auto* const end = std::cend(g_names.handles);
    // Only filled slots reach the predicate, so an empty slot's null dev never matches.
    const auto* const found = std::find_if(std::cbegin(g_names.handles), end, [&](const auto& h) {
        return h.handle != nullptr && is(h);
    });
    return found != end ? found->index : trace_no_device;
}

// The device's index in the list, also once the list is freed for the
// device of an open handle.
std::uint16_t device_index(const libusb_device* dev) {
    // Once the list is freed (null, count 0), a device is still named through an open handle's
    // slot. Example: device 3 is opened, the list is freed, then its bus number is asked for; the
    // slot yields 3.
    for (ssize_t i = 0; i < g_names.list_count && g_names.list != nullptr; ++i) {
        if (g_names.list[i] == dev) return static_cast<std::uint16_t>(i);
    }
    return open_index([dev](const auto& h) { return h.dev == dev; });
}

std::uint16_t handle_index(const libusb_device_handle* handle) {
    // Handles are not in the list, so only the slots can name them.
    return open_index([handle](const auto& h) { return h.handle == handle; });
}

void remember_handle(const libusb_device_handle* handle, const libusb_device* dev,
                     std::uint16_t index) {
    auto* const end = std::end(g_names.handles);
    auto* const free = std::find_if(std::begin(g_names.handles), end,
                                    [](const auto& h) { return h.handle == nullptr; });
    // The first free slot takes the handle; with none free, it is dropped without notice.
    if (free != end) *free = {handle, dev, index};
}

void forget_handle(const libusb_device_handle* handle) {
    // Every slot holding the handle becomes empty again, ready for the next open.
    std::replace_if(
        std::begin(g_names.handles), std::end(g_names.handles),
        [handle](const auto& h) { return h.handle == handle; }, device_names::open_handle{});
}

// The descriptor as the device sent it: 18 bytes, numbers little-endian.
void descriptor_bytes(const libusb_device_descriptor& d, unsigned char* out) {
    out[0] = d.bLength;
    out[1] = d.bDescriptorType;
    // Offsets follow the USB device descriptor; for example, vendor ID 0x833C goes out as 0x3C at
    // offset 8 and 0x83 at offset 9.
    put_le(out + 2, d.bcdUSB, 2);
    out[4] = d.bDeviceClass;
    out[5] = d.bDeviceSubClass;
    out[6] = d.bDeviceProtocol;
    out[7] = d.bMaxPacketSize0;
    put_le(out + 8, d.idVendor, 2);
    put_le(out + 10, d.idProduct, 2);
    put_le(out + 12, d.bcdDevice, 2);
    out[14] = d.iManufacturer;
    out[15] = d.iProduct;
    out[16] = d.iSerialNumber;
    out[17] = d.bNumConfigurations;
}
}  // namespace

int traced_init(libusb_context** ctx) {
    // Reset with or without a trace, so that nothing from an earlier context's list or handles can
    // be matched.
    g_names = device_names{};
    if (!trace_writing()) return libusb_init(ctx);
    trace_record r = trace_begin(trace_kind::init);
    r.result = libusb_init(ctx);
    trace_end(r);
    return r.result;
}

void traced_exit(libusb_context* ctx) {
    // Wiped because the context's devices and handles end with it.
    g_names = device_names{};
    if (!trace_writing()) {
        libusb_exit(ctx);
        return;
    }
    trace_record r = trace_begin(trace_kind::exit);
    libusb_exit(ctx);
    trace_end(r);
}

ssize_t traced_get_device_list(libusb_context* ctx, libusb_device*** list) {
    if (!trace_writing()) return libusb_get_device_list(ctx, list);
    trace_record r = trace_begin(trace_kind::device_list);
    const ssize_t count = libusb_get_device_list(ctx, list);
    // A failed listing leaves no list to search, but its negative count is still recorded as the
    // result.
    g_names.list = count >= 0 ? *list : nullptr;
    g_names.list_count = count;
    r.result = static_cast<std::int32_t>(count);
    trace_end(r);
    return count;
}

void traced_free_device_list(libusb_device** list, int unref_devices) {
    if (!trace_writing()) {
        libusb_free_device_list(list, unref_devices);
        return;
    }
    trace_record r = trace_begin(trace_kind::free_list);
    r.value = unref_devices;
    libusb_free_device_list(list, unref_devices);
    // Only the list is forgotten; the open handles' slots still name their devices.
    g_names.list = nullptr;
    g_names.list_count = 0;
    trace_end(r);
}

int traced_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    if (!trace_writing()) return libusb_get_device_descriptor(dev, desc);
    trace_record r = trace_begin(trace_kind::descriptor);
    r.device = device_index(dev);
    r.result = libusb_get_device_descriptor(dev, desc);
    unsigned char bytes[LIBUSB_DT_DEVICE_SIZE] = {};
    // The 18 bytes are attached only when libusb filled the descriptor.
    if (r.result == 0) descriptor_bytes(*desc, bytes);
    trace_end(r, bytes, r.result == 0 ? sizeof bytes : 0);
    return r.result;
}

int traced_open(libusb_device* dev, libusb_device_handle** handle) {
    if (!trace_writing()) return libusb_open(dev, handle);
    trace_record r = trace_begin(trace_kind::open);
    r.device = device_index(dev);
    r.result = libusb_open(dev, handle);
    if (r.result == 0) remember_handle(*handle, dev, r.device);
    trace_end(r);
    return r.result;
}

std::uint8_t traced_get_bus_number(libusb_device* dev) {
    if (!trace_writing()) return libusb_get_bus_number(dev);
    trace_record r = trace_begin(trace_kind::bus_number);
    r.device = device_index(dev);
    const std::uint8_t bus = libusb_get_bus_number(dev);
    r.result = bus;
    trace_end(r);
    return bus;
}

std::uint8_t traced_get_device_address(libusb_device* dev) {
    if (!trace_writing()) return libusb_get_device_address(dev);
    trace_record r = trace_begin(trace_kind::address);
    r.device = device_index(dev);
    const std::uint8_t address = libusb_get_device_address(dev);
    r.result = address;
    trace_end(r);
    return address;
}

int traced_get_configuration(libusb_device_handle* handle, int* configuration) {
    if (!trace_writing()) return libusb_get_configuration(handle, configuration);
    trace_record r = trace_begin(trace_kind::get_configuration);
    r.device = handle_index(handle);
    r.result = libusb_get_configuration(handle, configuration);
    // The transferred field carries the configuration read, or 0 when the call failed.
    r.transferred = r.result == 0 ? *configuration : 0;
    trace_end(r);
    return r.result;
}

int traced_get_port_numbers(libusb_device* dev, std::uint8_t* port_numbers, int length) {
    if (!trace_writing()) return libusb_get_port_numbers(dev, port_numbers, length);
    trace_record r = trace_begin(trace_kind::port_numbers);
    r.device = device_index(dev);
    r.value = length;
    r.result = libusb_get_port_numbers(dev, port_numbers, length);
    // Only the port numbers written (a positive result) are attached; an error attaches nothing.
    trace_end(r, port_numbers, r.result > 0 ? static_cast<std::size_t>(r.result) : 0);
    return r.result;
}

int traced_get_string_descriptor_ascii(libusb_device_handle* handle, std::uint8_t index,
                                       unsigned char* data, int length) {
    if (!trace_writing()) return libusb_get_string_descriptor_ascii(handle, index, data, length);
    trace_record r = trace_begin(trace_kind::string);
    r.device = handle_index(handle);
    r.value = index;
    r.transferred = length;  // room given
    r.result = libusb_get_string_descriptor_ascii(handle, index, data, length);
    trace_end(r, data, r.result > 0 ? static_cast<std::size_t>(r.result) : 0);
    return r.result;
}

void traced_close(libusb_device_handle* handle) {
    if (!trace_writing()) {
        libusb_close(handle);
        return;
    }
    trace_record r = trace_begin(trace_kind::close);
    // Looked up before the close and the slot freed after it, so the close record still names the
    // device.
    r.device = handle_index(handle);
    libusb_close(handle);
    forget_handle(handle);
    trace_end(r);
}

int traced_set_configuration(libusb_device_handle* handle, int configuration) {
    if (!trace_writing()) return libusb_set_configuration(handle, configuration);
    trace_record r = trace_begin(trace_kind::configuration);
    r.device = handle_index(handle);
    r.value = configuration;
    r.result = libusb_set_configuration(handle, configuration);
    trace_end(r);
    return r.result;
}

int traced_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    if (!trace_writing()) return libusb_set_auto_detach_kernel_driver(handle, enable);
    trace_record r = trace_begin(trace_kind::auto_detach);
    r.device = handle_index(handle);
    r.value = enable;
    r.result = libusb_set_auto_detach_kernel_driver(handle, enable);
    trace_end(r);
    return r.result;
}

int traced_claim_interface(libusb_device_handle* handle, int interface_number) {
    if (!trace_writing()) return libusb_claim_interface(handle, interface_number);
    trace_record r = trace_begin(trace_kind::claim);
    r.device = handle_index(handle);
    r.value = interface_number;
    r.result = libusb_claim_interface(handle, interface_number);
    trace_end(r);
    return r.result;
}

int traced_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
    if (!trace_writing()) return libusb_clear_halt(handle, endpoint);
    trace_record r = trace_begin(trace_kind::clear_halt);
    r.device = handle_index(handle);
    r.endpoint = endpoint;
    r.result = libusb_clear_halt(handle, endpoint);
    trace_end(r);
    return r.result;
}

int traced_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout) {
    if (!trace_writing()) {
        return libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout);
    }
    trace_record r = trace_begin(trace_kind::bulk);
    r.device = handle_index(handle);
    r.endpoint = endpoint;
    r.value = length;
    r.timeout = timeout;
    // A local count lets the record hold the bytes moved even when the caller passes no
    // transferred pointer.
    int moved = 0;
    r.result = libusb_bulk_transfer(handle, endpoint, data, length, &moved, timeout);
    if (transferred != nullptr) *transferred = moved;
    r.transferred = moved;
    // OUT: the packet as asked; IN: what arrived, whatever the status.
    const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    // Kept within 0 to length. Example: a 64-byte header read that timed out after 28 bytes
    // attaches 28; an 8-byte command attaches all 8.
    int size = in ? moved : length;
    if (size < 0) size = 0;
    if (size > length) size = length;
    trace_end(r, data, static_cast<std::size_t>(size));
    return r.result;
}

void traced_sleep_ms(int ms) {
    if (!trace_writing()) {
        sleep_ms(ms);
        return;
    }
    trace_record r = trace_begin(trace_kind::wait);
    r.value = ms;
    sleep_ms(ms);
    trace_end(r);
}
