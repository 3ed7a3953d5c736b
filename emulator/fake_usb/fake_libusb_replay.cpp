#include "fake_usb/fake_libusb_replay.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "device/usb_trace_format.h"
#include "fake_usb/fake_libusb.h"
#include "trace/trace_replay.h"

namespace fake_usb::replayed {

namespace {

// Every call the stand-in sees is in the trace, waits included. These come
// in the recorded order; the ones that only read what libusb already knows
// of a device (its descriptor, bus, address, ports, configuration) are
// looked up instead, so that a tool that asks for them more or less often
// still replays.
constexpr char served_kinds[] = "IXLFOGCSKMHBW";

// `recording` is declared before `replay`, so it is destroyed after it, and the replay, built on
// `*recording`, never outlives it. `devices` only grows, so a `libusb_device` pointer handed out
// by one list stays valid in the next.
struct replay_state {
    std::unique_ptr<trace::recording> recording;
    std::unique_ptr<trace::replay> replay;
    std::vector<std::unique_ptr<libusb_device>> devices;
    int handles = 0;
    int contexts = 0;
};

replay_state& rs() {
    static replay_state s;
    return s;
}

// The recorded answer to `q`, with the clock moved to the end of the
// recorded call; null once the replay has diverged, when the device is
// answered as gone.
const trace::entry* answer(std::int64_t& now, const trace::request& q) {
    const trace::entry* e = rs().replay->serve(q);
    // The clock never moves back: with `now` 100 and a record starting at 120 for 5 ms, `now`
    // becomes 125; with `now` 130 it becomes 135.
    if (e != nullptr) now = std::max(now, e->start_ms) + e->duration_ms;
    // The recorded run was stopped during this call: so is the program.
    if (const int signal = rs().replay->stop_signal(); signal != 0) send_stop(signal);
    return e;
}

// What libusb knew of a device when recorded: the first record of `kind`
// for `device` (and, for the ports, the same room); null when the trace
// holds none, which ends the replay.
const trace::entry* known(char kind, int device, std::int32_t value = 0) {
    for (const trace::entry& e : rs().recording->calls) {
        // Port records must also match the buffer length asked for, which `get_port_numbers`
        // passes as `value`.
        if (e.kind == kind && e.device == device &&
            (kind != trace_kind::port_numbers || e.value == value)) {
            // A record found after the replay has diverged is still withheld, so the device reads
            // as gone.
            return rs().replay->diverged() ? nullptr : &e;
        }
    }
    // A missing record ends the replay, with this text as its divergence.
    rs().replay->diverge_on(std::string(trace::kind_name(kind)) + " of device " +
                            std::to_string(device) + ", which the trace does not hold");
    return nullptr;
}

trace::request call(char kind, int device = -1, std::int32_t value = 0) {
    trace::request q;
    q.kind = kind;
    q.device = device;
    q.value = value;
    return q;
}

// A null entry means the replay has diverged or ended, answered as an unplugged device.
int result_or_gone(const trace::entry* e) {
    return e != nullptr ? e->result : LIBUSB_ERROR_NO_DEVICE;
}

std::uint16_t le16(const std::vector<std::uint8_t>& b, std::size_t at) {
    // Little-endian: bytes 0x34, 0x12 give 0x1234.
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

}  // namespace

void start(const trace::recording& recording) {
    // Clears any earlier replay first, so its devices and counts do not carry over.
    stop();
    rs().recording = std::make_unique<trace::recording>(recording);
    rs().replay = std::make_unique<trace::replay>(*rs().recording, served_kinds);
}

void stop() {
    rs() = replay_state{};
}

bool active() {
    return rs().replay != nullptr;
}

std::string difference() {
    if (!active()) return {};
    // The replay is told the program has ended before its divergence is read.
    rs().replay->program_ended();
    return rs().replay->divergence();
}

int open_handles() {
    return rs().handles;
}

int live_contexts() {
    return rs().contexts;
}

int init(std::int64_t& now, libusb_context** ctx) {
    const int result = result_or_gone(answer(now, call(trace_kind::init)));
    if (result != 0) return result;
    *ctx = new libusb_context;
    ++rs().contexts;
    return 0;
}

void exit(std::int64_t& now, libusb_context* ctx) {
    answer(now, call(trace_kind::exit));
    if (ctx != nullptr) --rs().contexts;
    delete ctx;
}

ssize_t get_device_list(std::int64_t& now, libusb_device*** list) {
    const int count = result_or_gone(answer(now, call(trace_kind::device_list)));
    if (count < 0) return count;
    auto& devices = rs().devices;
    // The list grows to the recorded count; with two devices known and a count of 3, one device
    // with index 2 is added.
    while (static_cast<int>(devices.size()) < count) {
        devices.push_back(std::make_unique<libusb_device>());
        devices.back()->index = static_cast<int>(devices.size()) - 1;
    }
    // One extra slot holds the null that ends the list, as libusb lists end.
    auto** pointers = new libusb_device*[static_cast<std::size_t>(count) + 1];
    for (int i = 0; i < count; ++i) pointers[i] = devices[static_cast<std::size_t>(i)].get();
    pointers[count] = nullptr;
    *list = pointers;
    return count;
}

void free_device_list(std::int64_t& now, libusb_device** list, int unref_devices) {
    answer(now, call(trace_kind::free_list, -1, unref_devices));
    delete[] list;
}

int get_device_descriptor(std::int64_t& /*now*/, libusb_device* dev,
                          libusb_device_descriptor* desc) {
    const trace::entry* e = known(trace_kind::descriptor, dev->index);
    const int result = result_or_gone(e);
    if (result != 0) return result;
    const std::vector<std::uint8_t>& b = e->data;
    // A recorded descriptor shorter than a device descriptor fails with an I/O error rather than
    // reading past the bytes.
    if (b.size() < LIBUSB_DT_DEVICE_SIZE) return LIBUSB_ERROR_IO;
    *desc = libusb_device_descriptor{};
    desc->bLength = b[0];
    desc->bDescriptorType = b[1];
    desc->bcdUSB = le16(b, 2);
    desc->bDeviceClass = b[4];
    desc->bDeviceSubClass = b[5];
    desc->bDeviceProtocol = b[6];
    desc->bMaxPacketSize0 = b[7];
    desc->idVendor = le16(b, 8);
    desc->idProduct = le16(b, 10);
    desc->bcdDevice = le16(b, 12);
    desc->iManufacturer = b[14];
    desc->iProduct = b[15];
    desc->iSerialNumber = b[16];
    desc->bNumConfigurations = b[17];
    return 0;
}

int open(std::int64_t& now, libusb_device* dev, libusb_device_handle** handle) {
    const int result = result_or_gone(answer(now, call(trace_kind::open, dev->index)));
    if (result != 0) return result;
    *handle = new libusb_device_handle{dev->index};
    ++rs().handles;
    return 0;
}

void close(std::int64_t& now, libusb_device_handle* handle) {
    answer(now, call(trace_kind::close, handle->index));
    --rs().handles;
    delete handle;
}

libusb_device* get_device(libusb_device_handle* handle) {
    return rs().devices.at(static_cast<std::size_t>(handle->index)).get();
}

std::uint8_t get_bus_number(std::int64_t& /*now*/, libusb_device* dev) {
    const trace::entry* e = known(trace_kind::bus_number, dev->index);
    // Answers 0 once the trace lacks the record or the replay has diverged.
    return static_cast<std::uint8_t>(e != nullptr ? e->result : 0);
}

std::uint8_t get_device_address(std::int64_t& /*now*/, libusb_device* dev) {
    const trace::entry* e = known(trace_kind::address, dev->index);
    return static_cast<std::uint8_t>(e != nullptr ? e->result : 0);
}

int get_configuration(std::int64_t& /*now*/, libusb_device_handle* handle, int* configuration) {
    const trace::entry* e = known(trace_kind::get_configuration, handle->index);
    const int result = result_or_gone(e);
    // The recorded configuration number is kept in the entry's `transferred` field.
    if (result == 0) *configuration = e->transferred;
    return result;
}

int get_port_numbers(std::int64_t& /*now*/, libusb_device* dev, std::uint8_t* ports, int length) {
    const trace::entry* e = known(trace_kind::port_numbers, dev->index, length);
    const int result = result_or_gone(e);
    // Errors and an empty answer return without copying; the copy is capped at the caller's length
    // while the recorded result still says how many ports there were.
    if (result <= 0) return result;
    const std::size_t size = std::min(e->data.size(), static_cast<std::size_t>(length));
    if (size > 0) std::memcpy(ports, e->data.data(), size);
    return result;
}

int get_string_descriptor_ascii(std::int64_t& now, libusb_device_handle* handle, std::uint8_t index,
                                unsigned char* data, int length) {
    const trace::entry* e = answer(now, call(trace_kind::string, handle->index, index));
    const int result = result_or_gone(e);
    if (result <= 0) return result;
    const std::size_t size = std::min(e->data.size(), static_cast<std::size_t>(length));
    if (size > 0) std::memcpy(data, e->data.data(), size);
    return result;
}

int set_configuration(std::int64_t& now, libusb_device_handle* handle, int configuration) {
    return result_or_gone(
        answer(now, call(trace_kind::configuration, handle->index, configuration)));
}

int set_auto_detach_kernel_driver(std::int64_t& now, libusb_device_handle* handle, int enable) {
    return result_or_gone(answer(now, call(trace_kind::auto_detach, handle->index, enable)));
}

int claim_interface(std::int64_t& now, libusb_device_handle* handle, int interface_number) {
    return result_or_gone(answer(now, call(trace_kind::claim, handle->index, interface_number)));
}

int clear_halt(std::int64_t& now, libusb_device_handle* handle, unsigned char endpoint) {
    trace::request q = call(trace_kind::clear_halt, handle->index);
    q.endpoint = endpoint;
    return result_or_gone(answer(now, q));
}

int bulk_transfer(std::int64_t& now, libusb_device_handle* handle, unsigned char endpoint,
                  unsigned char* data, int length, int* actual_length, unsigned int timeout) {
    // The requested length, time-out and, for OUT, the sent bytes go into the request, so the
    // replay can compare them with the recorded call.
    trace::request q = call(trace_kind::bulk, handle->index, length);
    q.endpoint = endpoint;
    q.timeout_known = true;
    q.timeout = timeout;
    const bool in = (endpoint & LIBUSB_ENDPOINT_IN) != 0;
    if (!in) q.sent = data;
    const trace::entry* e = answer(now, q);
    int moved = 0;
    if (e != nullptr) {
        // `actual_length` reports the recorded count even when the copy is cut short: with
        // `length` 512 and 1,024 recorded bytes, 512 are copied and 1,024 reported.
        moved = e->transferred;
        if (in) {
            const std::size_t size =
                std::min(e->data.size(), static_cast<std::size_t>(std::max(length, 0)));
            if (size > 0) std::memcpy(data, e->data.data(), size);
        }
    }
    if (actual_length != nullptr) *actual_length = moved;
    return result_or_gone(e);
}

void sleep(std::int64_t& now, int ms) {
    // Once the replay has diverged, a wait still advances the clock by its length, so a program
    // polling in a loop still sees time pass.
    if (answer(now, call(trace_kind::wait, -1, ms)) == nullptr) now += ms;
}

}  // namespace fake_usb::replayed
