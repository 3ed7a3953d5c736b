/*
 * Plays a recorded trace back as device behaviour. trace_playback puts one trace_replay behind a
 * mutex and keeps a reason for difference that the route can set beside the replay's own. Each
 * replay_device turns a configuration, claim, halt clearing or bulk call into a request, serves it
 * from the shared playback and maps the recorded libusb result to a usb_status. Bulk answers are
 * held per endpoint until their recorded duration has passed on the caller's `now_ms` clock.
 * recorded_devices and make_replay_scenario rebuild the trace's device list as a model::scenario.
 */
#include "replay/replay_device.h"

#include "model/little_endian.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "trace/trace_format.h"

namespace replay {

namespace {

// Until the host gives up on a transfer that timed out when recorded, with
// this much to spare; a host that waits longer differs from the recorded one.
constexpr std::int64_t timeout_grace_ms = 2000;

// Only these four libusb codes keep a meaning of their own; any other result, positive ones
// included, becomes a plain error.
model::usb_status status_of(int libusb_result) {
    switch (libusb_result) {
        case LIBUSB_SUCCESS:
            return model::usb_status::ok;
        case LIBUSB_ERROR_TIMEOUT:
            return model::usb_status::timeout;
        case LIBUSB_ERROR_PIPE:
            return model::usb_status::stall;
        case LIBUSB_ERROR_NO_DEVICE:
            return model::usb_status::no_device;
        default:
            return model::usb_status::error;
    }
}

request request_of(char kind, int endpoint, int value) {
    request q;
    q.kind = kind;
    q.endpoint = endpoint;
    q.value = value;
    return q;
}

}  // namespace

trace_playback::trace_playback(const trace::recording& recording, void (*send_stop)(int signal),
                               const std::string& kinds)
    : replay_(recording, kinds), send_stop_(send_stop) {}

// Once the route has set its own difference, nothing more is served, so the first difference found
// stays the one reported.
const trace::entry* trace_playback::serve(const request& q) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!divergence_.empty()) return nullptr;
    const trace::entry* e = replay_.serve(q);
    // The recorded run was stopped while this call was under way.
    if (const int signal = replay_.stop_signal(); signal != 0) send_stop_(signal);
    return e;
}

// Only the first reason is kept, and none when the replay has already diverged by itself.
void trace_playback::diverge(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (divergence_.empty() && !replay_.diverged()) divergence_ = why;
}

void trace_playback::diverge_on(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (divergence_.empty()) replay_.diverge_on(what);
}

void trace_playback::program_ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (divergence_.empty()) replay_.program_ended();
}

// The route's reason comes first; empty only while neither has found a difference.
std::string trace_playback::divergence() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return divergence_.empty() ? replay_.divergence() : divergence_;
}

int trace_playback::served() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return replay_.served();
}

replay_device::replay_device(trace_playback& playback, bool recorded, std::string name,
                             int configuration)
    : playback_(playback),
      recorded_(recorded),
      name_(std::move(name)),
      configuration_(configuration) {}

// The time-out applies to the next bulk request alone: serve consumes it, and non-bulk requests
// leave it waiting.
void replay_device::transfer_timeout(unsigned timeout_ms) {
    timeout_known_ = true;
    timeout_ms_ = timeout_ms;
}

// After the first null answer the device stays gone and asks the playback nothing more.
const trace::entry* replay_device::serve(request q) {
    if (gone_) return nullptr;
    if (q.kind == trace_kind::bulk && timeout_known_) {
        q.timeout_known = true;
        q.timeout = timeout_ms_;
        timeout_known_ = false;
    }
    // The difference is set before asking, so the playback then answers null and this device goes
    // gone as well; served() + 1 numbers the call being made.
    if (!recorded_) {
        playback_.diverge("call " + std::to_string(playback_.served() + 1) +
                          " differs: the program used device " + name_ +
                          ", which the recorded run did not open");
    }
    const trace::entry* e = playback_.serve(q);
    if (e == nullptr) gone_ = true;  // nothing more is served: the device is gone
    return e;
}

model::usb_status replay_device::simple(char kind, int endpoint, int value) {
    const trace::entry* e = serve(request_of(kind, endpoint, value));
    // No answer reads as an unplugged device.
    return e != nullptr ? status_of(e->result) : model::usb_status::no_device;
}

model::usb_status replay_device::bulk_out(int endpoint, const std::uint8_t* data, int length,
                                          std::int64_t now_ms) {
    request q = request_of(trace_kind::bulk, endpoint, length);
    q.sent = data;
    const trace::entry* e = serve(q);
    if (e == nullptr) return model::usb_status::no_device;
    // A recorded answer that did not time out and took no time is given at once; anything else is
    // held as pending.
    if (e->result != LIBUSB_ERROR_TIMEOUT && e->duration_ms == 0) return status_of(e->result);
    // Replaces any transfer already held on this endpoint. Example: a 30 ms recorded write
    // submitted at 1000 is due at 1030; bulk_in on the same endpoint completes it.
    held_[endpoint] = {e, now_ms, now_ms + e->duration_ms};
    return model::usb_status::pending;
}

model::in_result replay_device::bulk_in(int endpoint, std::uint8_t* data, int max_length,
                                        std::int64_t now_ms) {
    model::in_result r;
    auto it = held_.find(endpoint);
    // The first call on an endpoint submits the read, with `max_length` as the value to match;
    // later calls only poll the held answer.
    if (it == held_.end()) {
        const trace::entry* e = serve(request_of(trace_kind::bulk, endpoint, max_length));
        if (e == nullptr) {
            r.status = model::usb_status::no_device;
            return r;
        }
        it = held_.emplace(endpoint, held_transfer{e, now_ms, now_ms + e->duration_ms}).first;
    }
    const held_transfer h = it->second;
    // A recorded time-out is expected to end in in_cancelled. Example: a read that timed out after
    // 1000 ms, submitted at 5000, is due at 6000; polls before 8000 are told to come back at 8000,
    // and a poll at 8000 or later is a difference.
    if (h.answer->result == LIBUSB_ERROR_TIMEOUT) {
        // Nothing came: the host gives up by its own time-out.
        if (now_ms < h.due_ms + timeout_grace_ms) {
            r.ready_at_ms = h.due_ms + timeout_grace_ms;
            return r;
        }
        playback_.diverge("the program waited " + std::to_string(now_ms - h.submitted_ms) +
                          " ms for " + trace::describe(*h.answer, false) +
                          ", which timed out after " + std::to_string(h.answer->duration_ms) +
                          " ms when recorded");
        held_.erase(it);
        gone_ = true;
        r.status = model::usb_status::no_device;
        return r;
    }
    // Not yet due: only `ready_at_ms` is filled, and the transfer stays held.
    if (now_ms < h.due_ms) {
        r.ready_at_ms = h.due_ms;
        return r;
    }
    held_.erase(it);
    // Only IN endpoints (bit 0x80 set) get bytes copied; a negative `max_length` counts as zero.
    if ((endpoint & 0x80) != 0) {
        const std::size_t size =
            std::min(h.answer->data.size(), static_cast<std::size_t>(std::max(max_length, 0)));
        if (size > 0) std::memcpy(data, h.answer->data.data(), size);
    }
    r.status = status_of(h.answer->result);
    // Never more than the buffer the program gave.
    r.length = std::min(h.answer->transferred, std::max(max_length, 0));
    return r;
}

int replay_device::in_cancelled(int endpoint, std::uint8_t* data, int max_length,
                                std::int64_t now_ms) {
    const auto it = held_.find(endpoint);
    // Nothing held on this endpoint: nothing to cancel.
    if (it == held_.end()) return 0;
    const held_transfer h = it->second;
    held_.erase(it);
    // Cancelling matches the recording only when the recorded read timed out; an answer that came
    // is a difference, because the program gave up on it.
    if (h.answer->result != LIBUSB_ERROR_TIMEOUT) {
        playback_.diverge("the program gave up after " + std::to_string(now_ms - h.submitted_ms) +
                          " ms on " + trace::describe(*h.answer) + ", which came after " +
                          std::to_string(h.answer->duration_ms) + " ms when recorded");
        gone_ = true;
        return 0;
    }
    if ((endpoint & 0x80) != 0) {
        const std::size_t size =
            std::min(h.answer->data.size(), static_cast<std::size_t>(std::max(max_length, 0)));
        if (size > 0) std::memcpy(data, h.answer->data.data(), size);
    }
    // The bytes that arrived before the recorded time-out, capped at the program's buffer.
    return std::min(h.answer->transferred, std::max(max_length, 0));
}

model::usb_status replay_device::clear_halt(int endpoint, std::int64_t /*now_ms*/) {
    return simple(trace_kind::clear_halt, endpoint, 0);
}

model::usb_status replay_device::set_configuration(int value, std::int64_t /*now_ms*/) {
    const model::usb_status status = simple(trace_kind::configuration, 0, value);
    // The configuration changes only when the recorded answer succeeded.
    if (status == model::usb_status::ok) configuration_ = value;
    return status;
}

model::usb_status replay_device::claim_interface(int number, std::int64_t /*now_ms*/) {
    const model::usb_status status = simple(trace_kind::claim, 0, number);
    // Stays claimed once any claim has succeeded, until the release.
    claimed_ = claimed_ || status == model::usb_status::ok;
    return status;
}

model::usb_status replay_device::release_interface(int /*number*/, std::int64_t /*now_ms*/) {
    // libusb releases a claimed interface when the handle is closed; the
    // trace holds the close, not this.
    claimed_ = false;
    // Answered without the trace: ok, or no_device once the device is gone.
    return gone_ ? model::usb_status::no_device : model::usb_status::ok;
}

namespace {

// What usbfs takes from a record of the device: its identity, a refusal for
// lack of access, its serial number.
void take_for_usbfs(const trace::entry& e, model::device_setup& d) {
    // idVendor and idProduct sit at offsets 8 and 10 of a USB device descriptor, so 12 bytes hold
    // both.
    if (e.kind == trace_kind::descriptor && e.result == 0 && e.data.size() >= 12) {
        d.vendor = model::get_le16(e.data, 8);
        d.product = model::get_le16(e.data, 10);
    }
    // Of the open results, only a refusal for lack of access carries over.
    if (e.kind == trace_kind::open && e.result == LIBUSB_ERROR_ACCESS) d.opens = false;
    if (e.kind == trace_kind::string && e.result > 0) d.serial.assign(e.data.begin(), e.data.end());
}

// What the host learnt of the device from the first record of its kind,
// answered again as it was.
void take_as_recorded(const trace::entry& e, model::device_setup& d) {
    // Each record is taken only when it is the first of its kind for the device; recorded_devices
    // keeps that rule.
    switch (e.kind) {
        case trace_kind::descriptor:
            if (e.result != 0) {
                d.descriptor_fails = true;
            } else if (e.data.size() >= LIBUSB_DT_DEVICE_SIZE) {
                d.vendor = model::get_le16(e.data, 8);
                d.product = model::get_le16(e.data, 10);
                // Byte 16 of the device descriptor is iSerialNumber.
                d.serial_index = e.data[16];
            }
            break;
        case trace_kind::open:
            d.opens = e.result == 0;
            d.open_error = e.result;
            break;
        case trace_kind::string:
            if (e.result > 0) d.serial.assign(e.data.begin(), e.data.end());
            if (e.result < 0) d.serial_error = e.result;
            break;
        case trace_kind::bus_number:
            d.bus = e.result;
            break;
        case trace_kind::address:
            d.address = e.result;
            break;
        case trace_kind::port_numbers:
            if (e.result >= 0) d.ports.assign(e.data.begin(), e.data.end());
            break;
        case trace_kind::get_configuration:
            // The configuration value is read from `transferred`, and only from a successful call.
            if (e.result == 0) d.settings.configuration = e.transferred;
            break;
        default:
            break;
    }
}

// Where the `added`-th device sits unless the trace says otherwise.
model::device_setup placed_device(int added) {
    model::device_setup d;
    // Eight devices per bus. Example: added 9 gives bus 2, address 3, port 2.
    d.bus = 1 + added / 8;
    d.address = 2 + added % 8;
    d.ports = {static_cast<std::uint8_t>(1 + added % 8)};
    // Identity stays zero until a record of the device gives one.
    d.vendor = 0;
    d.product = 0;
    return d;
}

}  // namespace

void recorded_devices(const trace::recording& recording, device_places places, model::scenario& out,
                      int& used) {
    out.devices.clear();
    used = -1;
    const auto list =
        std::find_if(recording.calls.begin(), recording.calls.end(),
                     [](const trace::entry& e) { return e.kind == trace_kind::device_list; });
    // The count comes from the first device-list record; a negative result or no list gives no
    // devices.
    const int count = list != recording.calls.end() ? std::max(list->result, 0) : 0;
    // The device the run used: the one its configuration, claim and
    // transfers went to (another may have been opened only to read its serial
    // number).
    int used_index = -1;
    // The first record of a device call that names a device decides which one was used.
    for (const trace::entry& e : recording.calls) {
        if (std::strchr(device_kinds, e.kind) != nullptr && e.device != trace_no_device) {
            used_index = e.device;
            break;
        }
    }
    // By index in the recorded list, which libusb lists in the reverse order
    // of addition; each learns from its records in one pass over the trace.
    std::vector<model::device_setup> listed;
    listed.reserve(static_cast<std::size_t>(count));
    // Index 0, listed first, is the last added. Example: with count 3, index 0 is placed as added
    // 2, index 2 as added 0.
    for (int index = 0; index < count; ++index) listed.push_back(placed_device(count - 1 - index));
    std::vector<std::uint32_t> kinds_seen(static_cast<std::size_t>(count), 0);
    for (const trace::entry& e : recording.calls) {
        if (e.device >= count) continue;  // trace_no_device among them
        const auto index = static_cast<std::size_t>(e.device);
        if (places == device_places::renumbered) {
            take_for_usbfs(e, listed[index]);
            continue;
        }
        // One bit per kind letter marks the kinds already taken for that device.
        const std::uint32_t kind_bit = 1U << ((e.kind - 'A') & 31);
        if ((kinds_seen[index] & kind_bit) == 0) take_as_recorded(e, listed[index]);
        kinds_seen[index] |= kind_bit;
    }
    // Walks the indices backwards so `out.devices` is in order of addition; `used` becomes the
    // added position of the used index.
    for (int added = 0; added < count; ++added) {
        const int index = count - 1 - added;
        if (index == used_index) used = added;
        out.devices.push_back(std::move(listed[static_cast<std::size_t>(index)]));
    }
}

bool make_replay_scenario(const trace::recording& recording, model::scenario& out, int& used,
                          std::string& error) {
    out.devices.clear();
    used = -1;
    const auto first = [&](char kind) {
        return std::find_if(recording.calls.begin(), recording.calls.end(),
                            [kind](const trace::entry& e) { return e.kind == kind; });
    };
    const auto init = first(trace_kind::init);
    // A run whose libusb start-up failed is refused; a trace with no init record goes on.
    if (init != recording.calls.end() && init->result != 0) {
        error = "the recorded run could not initialise libusb (" +
                trace::status_name(init->result) + "), which cannot be set up again";
        return false;
    }
    const auto list = first(trace_kind::device_list);
    const int count = list != recording.calls.end() ? std::max(list->result, 0) : 0;
    // Names that sort in the order the devices are added: bus 1 to 9, ports
    // 1 to 8.
    if (count > 72) {
        error = "the recorded run listed " + std::to_string(count) +
                " devices; a replay sets up at most 72";
        return false;
    }
    // usbfs names devices one after another, so the recorded places are not kept.
    recorded_devices(recording, device_places::renumbered, out, used);
    return true;
}

}  // namespace replay
