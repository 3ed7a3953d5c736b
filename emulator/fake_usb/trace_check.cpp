#include "fake_usb/trace_check.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "model/scenarios.h"
#include "replay/replay_device.h"
#include "trace/trace_format.h"

namespace fake_usb {
namespace {

// Every call the stand-in sees is in the trace, waits included, and is
// played in the recorded order: the devices' calls and these.
constexpr char played_kinds[] = "IXLFOGCSKMHBW";

// What the trace calls each libusb function (and the tool's sleep) that no
// device sees; `looked_up` for those read from what libusb knows.
// (cppcheck does not see the members read through the lookup in ended().)
struct host_call {
    const char* function;
    // cppcheck-suppress unusedStructMember
    char kind;
    // cppcheck-suppress unusedStructMember
    bool looked_up;
};
constexpr host_call host_calls[] = {
    {"init", trace_kind::init, false},
    {"exit", trace_kind::exit, false},
    {"get_device_list", trace_kind::device_list, false},
    {"free_device_list", trace_kind::free_list, false},
    {"open", trace_kind::open, false},
    {"close", trace_kind::close, false},
    {"get_string_descriptor_ascii", trace_kind::string, false},
    {"set_auto_detach_kernel_driver", trace_kind::auto_detach, false},
    {"sleep", trace_kind::wait, false},
    {"get_device_descriptor", trace_kind::descriptor, true},
    {"get_bus_number", trace_kind::bus_number, true},
    {"get_device_address", trace_kind::address, true},
    {"get_port_numbers", trace_kind::port_numbers, true},
    {"get_configuration", trace_kind::get_configuration, true},
};

class trace_check final : public call_check {
  public:
    explicit trace_check(trace::recording recording)
        : recording_(std::move(recording)), playback_(recording_, send_stop, played_kinds) {}

    replay::trace_playback& playback() { return playback_; }
    const trace::recording& recording() const { return recording_; }

    void ended(const call& c) override {
        const auto* const found =
            std::find_if(std::begin(host_calls), std::end(host_calls),
                         [&c](const host_call& h) { return c.function == h.function; });
        if (found == std::end(host_calls)) return;  // a device's call: the device played it
        if (found->looked_up) {
            look_up(found->kind, c);
            return;
        }
        replay::request q;
        q.kind = found->kind;
        q.device = c.device;
        // A wait's milliseconds are its length; the others carry a value.
        q.value = found->kind == trace_kind::wait ? c.length : c.value;
        // The clock moves on to where the recorded run was after the call.
        if (const trace::entry* e = playback_.serve(q)) {
            st().now = std::max(st().now, std::int64_t{e->start_ms} + e->duration_ms);
        }
    }

    std::string difference() override {
        playback_.program_ended();
        return playback_.divergence();
    }

  private:
    // What libusb knew of a device when recorded must be in the trace (for
    // the ports, asked with the same room).
    void look_up(char kind, const call& c) {
        const int device = c.device >= 0 ? c.device : trace_no_device;
        const bool held =
            std::any_of(recording_.calls.begin(), recording_.calls.end(), [&](const auto& e) {
                return e.kind == kind && e.device == device &&
                       (kind != trace_kind::port_numbers || e.value == c.length);
            });
        if (!held) {
            playback_.diverge_on(std::string(trace::kind_name(kind)) + " of device " +
                                 std::to_string(c.device) + ", which the trace does not hold");
        }
    }

    trace::recording recording_;
    replay::trace_playback playback_;
};

}  // namespace

std::unique_ptr<call_check> plug_in_trace(const trace::recording& recording) {
    auto check = std::make_unique<trace_check>(recording);
    const trace::recording& kept = check->recording();
    model::scenario devices;
    int used = -1;
    replay::recorded_devices(kept, replay::device_places::as_recorded, devices, used);
    // libusb_init and the device list fail as recorded.
    for (const trace::entry& e : kept.calls) {
        if (e.kind == trace_kind::init) {
            st().init_result = e.result;
            break;
        }
    }
    for (const trace::entry& e : kept.calls) {
        if (e.kind == trace_kind::device_list) {
            st().list_error = std::min(e.result, 0);
            break;
        }
    }
    // recorded_devices lists them in the order of their addition, which
    // libusb reverses.
    for (std::size_t i = devices.devices.size(); i-- > 0;) {
        const model::device_setup& setup = devices.devices[i];
        attach(setup, std::make_unique<replay::replay_device>(
                          check->playback(), static_cast<int>(i) == used, model::port_path(setup),
                          setup.settings.configuration));
    }
    return check;
}

}  // namespace fake_usb
