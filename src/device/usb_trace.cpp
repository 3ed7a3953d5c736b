#include "device/usb_trace.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "console/console_text.h"
#include "platform/clock.h"
#include "platform/output_file.h"
#include "platform/output_write.h"
#include "platform/stop_signal.h"
#include "trace/trace_checksum.h"
#include "trace/trace_format.h"

namespace {
struct trace_state {
    std::FILE* file = nullptr;
    const char* path = nullptr;
    bool on = false;  // records are being written
    int create_error = 0;
    int write_error = 0;
    std::int64_t origin_ms = 0;
    std::uint32_t crc = 0;    // of every byte written so far
    bool stop_noted = false;  // the stop signal has its record
    // The device list being walked and the device behind the open handle,
    // so that records can name a device by its index in the list.
    libusb_device** list = nullptr;
    ssize_t list_count = 0;
    // The handles open at once: the run's own, and one a failure's
    // explanation may open to read a camera's serial number.
    struct open_handle {
        const libusb_device_handle* handle = nullptr;
        const libusb_device* dev = nullptr;
        std::uint16_t index = trace_no_device;
    };
    open_handle handles[8];
};
trace_state g_trace;

// Records are written through this fixed buffer; payloads larger than it go
// straight to the file.
char g_write_buffer[1 << 16];

struct record {
    char kind = 0;
    unsigned char endpoint = 0;
    std::uint16_t device = trace_no_device;
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::int32_t value = 0;
    std::int32_t result = 0;
    std::int32_t transferred = 0;
    std::uint32_t timeout = 0;
};

void put_le(unsigned char* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

void put(const void* bytes, std::size_t size) {
    if (!g_trace.on || size == 0) return;
    g_trace.crc = crc32_update(g_trace.crc, bytes, size);
    if (std::fwrite(bytes, 1, size, g_trace.file) != size) {
        // Nothing more is written; the run goes on and the end says why.
        g_trace.write_error = errno != 0 ? errno : EIO;
        g_trace.on = false;
    }
}

void write_record(const record& r, const void* data = nullptr, std::size_t size = 0) {
    unsigned char head[trace_record_head_size];
    head[0] = static_cast<unsigned char>(r.kind);
    head[1] = r.endpoint;
    put_le(head + 2, r.device, 2);
    put_le(head + 4, static_cast<std::uint32_t>(r.start_ms), 4);
    put_le(head + 8, static_cast<std::uint32_t>(r.end_ms - r.start_ms), 4);
    put_le(head + 12, static_cast<std::uint32_t>(r.value), 4);
    put_le(head + 16, static_cast<std::uint32_t>(r.result), 4);
    put_le(head + 20, static_cast<std::uint32_t>(r.transferred), 4);
    put_le(head + 24, r.timeout, 4);
    put_le(head + 28, static_cast<std::uint32_t>(size), 4);
    put(head, sizeof head);
    put(data, size);
    unsigned char checksum[trace_checksum_size];
    put_le(checksum, g_trace.crc, trace_checksum_size);
    put(checksum, sizeof checksum);
}

std::int64_t trace_ms();

// A stop signal goes into the conversation where the run first sees it:
// after the call it arrived in, or before the next one, so that a replay
// can deliver it at the same place.
void note_stop() {
    const int signal = stop_requested();
    if (signal == 0 || g_trace.stop_noted) return;
    g_trace.stop_noted = true;
    record r;
    r.kind = trace_kind::stop;
    r.start_ms = trace_ms();
    r.end_ms = r.start_ms;
    r.value = signal;
    write_record(r);
}

std::int64_t trace_ms() {
    return monotonic_ms() - g_trace.origin_ms;
}

// A record of `kind` that starts now.
record begin(char kind) {
    note_stop();
    record r;
    r.kind = kind;
    r.start_ms = trace_ms();
    return r;
}

void finish(record& r, const void* data = nullptr, std::size_t size = 0) {
    r.end_ms = trace_ms();
    write_record(r, data, size);
    note_stop();
}

// The index of the first open handle that `is` picks.
template <typename Pick>
std::uint16_t open_index(Pick is) {
    const auto* const end = std::cend(g_trace.handles);
    const auto* const found = std::find_if(std::cbegin(g_trace.handles), end, [&](const auto& h) {
        return h.handle != nullptr && is(h);
    });
    return found != end ? found->index : trace_no_device;
}

// The device's index in the list, also once the list is freed for the
// device of an open handle.
std::uint16_t device_index(const libusb_device* dev) {
    for (ssize_t i = 0; i < g_trace.list_count && g_trace.list != nullptr; ++i) {
        if (g_trace.list[i] == dev) return static_cast<std::uint16_t>(i);
    }
    return open_index([dev](const auto& h) { return h.dev == dev; });
}

std::uint16_t handle_index(const libusb_device_handle* handle) {
    return open_index([handle](const auto& h) { return h.handle == handle; });
}

void remember_handle(const libusb_device_handle* handle, const libusb_device* dev,
                     std::uint16_t index) {
    auto* const end = std::end(g_trace.handles);
    auto* const free = std::find_if(std::begin(g_trace.handles), end,
                                    [](const auto& h) { return h.handle == nullptr; });
    if (free != end) *free = {handle, dev, index};
}

void forget_handle(const libusb_device_handle* handle) {
    std::replace_if(
        std::begin(g_trace.handles), std::end(g_trace.handles),
        [handle](const auto& h) { return h.handle == handle; }, trace_state::open_handle{});
}

// The descriptor as the device sent it: 18 bytes, numbers little-endian.
void descriptor_bytes(const libusb_device_descriptor& d, unsigned char* out) {
    out[0] = d.bLength;
    out[1] = d.bDescriptorType;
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

void write_text_record(char kind, const char* text) {
    record r;
    r.kind = kind;
    write_record(r, text, std::min<std::size_t>(std::strlen(text), trace_max_record_data));
}
}  // namespace

void trace_start(const char* path, int argc, char** argv, int skip_first, int skip_count) {
    g_trace = trace_state{};
    g_trace.path = path;
    g_trace.file = open_output_file(path, output_kind::binary);
    if (g_trace.file == nullptr) {
        // A stop signal ended the wait for a FIFO's reader: the run ends.
        if (errno == EINTR && stop_requested() != 0) return;
        g_trace.create_error = errno != 0 ? errno : EIO;
        return;
    }
    std::setvbuf(g_trace.file, g_write_buffer, _IOFBF, sizeof g_write_buffer);
    g_trace.on = true;
    g_trace.origin_ms = monotonic_ms();
    char line[32];
    const int length =
        std::snprintf(line, sizeof line, "%s%d\n", trace_magic_line, trace_format_version);
    put(line, static_cast<std::size_t>(length));
    write_text_record(trace_kind::version, "frame_stats " FRAME_STATS_VERSION);
    for (int i = 1; i < argc; ++i) {
        if (i >= skip_first && i < skip_first + skip_count) continue;
        write_text_record(trace_kind::argument, argv[i]);
    }
}

void trace_finish(char* problem, int size) {
    problem[0] = '\0';
    if (g_trace.file != nullptr) {
        write_record(begin(trace_kind::end));  // after the stop signal, if one came
        if (g_trace.on && std::fflush(g_trace.file) != 0) g_trace.write_error = errno;
        if (output_write_error(g_trace.file) != 0) {
            g_trace.write_error = output_write_error(g_trace.file);
        }
        if (std::fclose(g_trace.file) != 0 && g_trace.write_error == 0) {
            g_trace.write_error = errno;
        }
    }
    const int error = g_trace.create_error != 0 ? g_trace.create_error : g_trace.write_error;
    if (error != 0) {
        char path[1024];
        escape_for_message(g_trace.path, path, sizeof path, 200);
        std::snprintf(problem, static_cast<std::size_t>(size),
                      "trace incomplete: cannot %s '%s': %s",
                      g_trace.create_error != 0 ? "create" : "write", path,
                      g_trace.create_error != 0 ? std::strerror(error) : write_failure_text(error));
    }
    g_trace = trace_state{};
}

int traced_init(libusb_context** ctx) {
    if (!g_trace.on) return libusb_init(ctx);
    record r = begin(trace_kind::init);
    r.result = libusb_init(ctx);
    finish(r);
    return r.result;
}

void traced_exit(libusb_context* ctx) {
    if (!g_trace.on) {
        libusb_exit(ctx);
        return;
    }
    record r = begin(trace_kind::exit);
    libusb_exit(ctx);
    finish(r);
}

ssize_t traced_get_device_list(libusb_context* ctx, libusb_device*** list) {
    if (!g_trace.on) return libusb_get_device_list(ctx, list);
    record r = begin(trace_kind::device_list);
    const ssize_t count = libusb_get_device_list(ctx, list);
    g_trace.list = count >= 0 ? *list : nullptr;
    g_trace.list_count = count;
    r.result = static_cast<std::int32_t>(count);
    finish(r);
    return count;
}

void traced_free_device_list(libusb_device** list, int unref_devices) {
    if (!g_trace.on) {
        libusb_free_device_list(list, unref_devices);
        return;
    }
    record r = begin(trace_kind::free_list);
    r.value = unref_devices;
    libusb_free_device_list(list, unref_devices);
    g_trace.list = nullptr;
    g_trace.list_count = 0;
    finish(r);
}

int traced_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    if (!g_trace.on) return libusb_get_device_descriptor(dev, desc);
    record r = begin(trace_kind::descriptor);
    r.device = device_index(dev);
    r.result = libusb_get_device_descriptor(dev, desc);
    unsigned char bytes[LIBUSB_DT_DEVICE_SIZE] = {};
    if (r.result == 0) descriptor_bytes(*desc, bytes);
    finish(r, bytes, r.result == 0 ? sizeof bytes : 0);
    return r.result;
}

int traced_open(libusb_device* dev, libusb_device_handle** handle) {
    if (!g_trace.on) return libusb_open(dev, handle);
    record r = begin(trace_kind::open);
    r.device = device_index(dev);
    r.result = libusb_open(dev, handle);
    if (r.result == 0) remember_handle(*handle, dev, r.device);
    finish(r);
    return r.result;
}

std::uint8_t traced_get_bus_number(libusb_device* dev) {
    if (!g_trace.on) return libusb_get_bus_number(dev);
    record r = begin(trace_kind::bus_number);
    r.device = device_index(dev);
    const std::uint8_t bus = libusb_get_bus_number(dev);
    r.result = bus;
    finish(r);
    return bus;
}

std::uint8_t traced_get_device_address(libusb_device* dev) {
    if (!g_trace.on) return libusb_get_device_address(dev);
    record r = begin(trace_kind::address);
    r.device = device_index(dev);
    const std::uint8_t address = libusb_get_device_address(dev);
    r.result = address;
    finish(r);
    return address;
}

int traced_get_configuration(libusb_device_handle* handle, int* configuration) {
    if (!g_trace.on) return libusb_get_configuration(handle, configuration);
    record r = begin(trace_kind::get_configuration);
    r.device = handle_index(handle);
    r.result = libusb_get_configuration(handle, configuration);
    r.transferred = r.result == 0 ? *configuration : 0;
    finish(r);
    return r.result;
}

int traced_get_port_numbers(libusb_device* dev, std::uint8_t* port_numbers, int length) {
    if (!g_trace.on) return libusb_get_port_numbers(dev, port_numbers, length);
    record r = begin(trace_kind::port_numbers);
    r.device = device_index(dev);
    r.value = length;
    r.result = libusb_get_port_numbers(dev, port_numbers, length);
    finish(r, port_numbers, r.result > 0 ? static_cast<std::size_t>(r.result) : 0);
    return r.result;
}

int traced_get_string_descriptor_ascii(libusb_device_handle* handle, std::uint8_t index,
                                       unsigned char* data, int length) {
    if (!g_trace.on) return libusb_get_string_descriptor_ascii(handle, index, data, length);
    record r = begin(trace_kind::string);
    r.device = handle_index(handle);
    r.value = index;
    r.transferred = length;  // room given
    r.result = libusb_get_string_descriptor_ascii(handle, index, data, length);
    finish(r, data, r.result > 0 ? static_cast<std::size_t>(r.result) : 0);
    return r.result;
}

void traced_close(libusb_device_handle* handle) {
    if (!g_trace.on) {
        libusb_close(handle);
        return;
    }
    record r = begin(trace_kind::close);
    r.device = handle_index(handle);
    libusb_close(handle);
    forget_handle(handle);
    finish(r);
}

int traced_set_configuration(libusb_device_handle* handle, int configuration) {
    if (!g_trace.on) return libusb_set_configuration(handle, configuration);
    record r = begin(trace_kind::configuration);
    r.device = handle_index(handle);
    r.value = configuration;
    r.result = libusb_set_configuration(handle, configuration);
    finish(r);
    return r.result;
}

int traced_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    if (!g_trace.on) return libusb_set_auto_detach_kernel_driver(handle, enable);
    record r = begin(trace_kind::auto_detach);
    r.device = handle_index(handle);
    r.value = enable;
    r.result = libusb_set_auto_detach_kernel_driver(handle, enable);
    finish(r);
    return r.result;
}

int traced_claim_interface(libusb_device_handle* handle, int interface_number) {
    if (!g_trace.on) return libusb_claim_interface(handle, interface_number);
    record r = begin(trace_kind::claim);
    r.device = handle_index(handle);
    r.value = interface_number;
    r.result = libusb_claim_interface(handle, interface_number);
    finish(r);
    return r.result;
}

int traced_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
    if (!g_trace.on) return libusb_clear_halt(handle, endpoint);
    record r = begin(trace_kind::clear_halt);
    r.device = handle_index(handle);
    r.endpoint = endpoint;
    r.result = libusb_clear_halt(handle, endpoint);
    finish(r);
    return r.result;
}

int traced_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout) {
    if (!g_trace.on) {
        return libusb_bulk_transfer(handle, endpoint, data, length, transferred, timeout);
    }
    record r = begin(trace_kind::bulk);
    r.device = handle_index(handle);
    r.endpoint = endpoint;
    r.value = length;
    r.timeout = timeout;
    int moved = 0;
    r.result = libusb_bulk_transfer(handle, endpoint, data, length, &moved, timeout);
    if (transferred != nullptr) *transferred = moved;
    r.transferred = moved;
    // OUT: the packet as asked; IN: what arrived, whatever the status.
    const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    int size = in ? moved : length;
    if (size < 0) size = 0;
    if (size > length) size = length;
    finish(r, data, static_cast<std::size_t>(size));
    return r.result;
}

void traced_sleep_ms(int ms) {
    if (!g_trace.on) {
        sleep_ms(ms);
        return;
    }
    record r = begin(trace_kind::wait);
    r.value = ms;
    sleep_ms(ms);
    finish(r);
}
