#include "device/camera_survey.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device/protocol.h"
#include "device/usb_trace.h"
#include "platform/usb_claim.h"
#include "text/escape.h"

namespace {
// Completes `camera`, whose port path and bus are already known: its address,
// serial number and state.
void describe(libusb_device* device, camera_info& camera) {
    camera.address = traced_get_device_address(device);
    libusb_device_handle* handle = nullptr;
    camera.open_error = traced_open(device, &handle);
    if (camera.open_error != 0) {
        camera.state = camera.open_error == LIBUSB_ERROR_ACCESS ? camera_state::no_access
                                                                : camera_state::error;
        return;
    }
    read_serial(handle, camera.serial, sizeof camera.serial);
    int configuration = 0;
    if (traced_get_configuration(handle, &configuration) == 0 && configuration > 0 &&
        interface_held_by_program(camera.path, configuration, device_interface)) {
        camera.state = camera_state::busy;
    }
    traced_close(handle);
}

// The hub ports of a port path ("1-4.2": 4, 2) in `ports`; answers how many.
// A root hub's name ("usb1") has none.
int ports_of(const char* path, long* ports, int room) {
    const char* at = std::strchr(path, '-');
    int count = 0;
    while (at != nullptr && count < room) {
        char* end = nullptr;
        ports[count++] = std::strtol(at + 1, &end, 10);
        at = *end == '.' ? end : nullptr;
    }
    return count;
}

// By bus, then by the chain of hub ports number by number, as lsusb lists
// them: 1-2 before 1-10, 1-4 before 1-4.2 before 1-5.
bool listed_before(const camera_info& a, const camera_info& b) {
    if (a.bus != b.bus) return a.bus < b.bus;
    long a_ports[8] = {};
    long b_ports[8] = {};
    const int a_count = ports_of(a.path, a_ports, 8);
    const int b_count = ports_of(b.path, b_ports, 8);
    return std::lexicographical_compare(a_ports, a_ports + a_count, b_ports, b_ports + b_count);
}
}  // namespace

void survey_cameras(libusb_context* ctx, camera_survey& out) {
    out.count = 0;
    out.not_shown = 0;
    out.list_error = 0;
    libusb_device** list = nullptr;
    const ssize_t count = traced_get_device_list(ctx, &list);
    if (count < 0) out.list_error = static_cast<int>(count);
    // The first cameras by bus and port path are kept, in that order, from
    // where each sits alone; only those are then opened and described.
    libusb_device* kept[max_listed_cameras] = {};
    for (ssize_t i = 0; i < count; ++i) {
        if (!is_camera(list[i])) continue;
        camera_info place;
        port_path(list[i], place.path, sizeof place.path);
        place.bus = traced_get_bus_number(list[i]);
        int at = out.count;
        while (at > 0 && listed_before(place, out.cameras[at - 1])) --at;
        if (out.count == max_listed_cameras) {
            ++out.not_shown;
            if (at == out.count) continue;  // after every one kept
            --out.count;                    // the last one kept makes room
        }
        for (int k = out.count; k > at; --k) {
            out.cameras[k] = out.cameras[k - 1];
            kept[k] = kept[k - 1];
        }
        out.cameras[at] = place;
        kept[at] = list[i];
        ++out.count;
    }
    for (int k = 0; k < out.count; ++k) describe(kept[k], out.cameras[k]);
    traced_free_device_list(list, 1);
}

const char* state_name(camera_state state) {
    switch (state) {
        case camera_state::ok:
            return "ok";
        case camera_state::no_access:
            return "no-access";
        case camera_state::busy:
            return "busy";
        case camera_state::error:
            break;
    }
    return "error";
}

void format_camera(const camera_info& camera, char* out, int size) {
    char serial[serial_quoted_size];
    if (camera.serial[0] != '\0') {
        quote_word(camera.serial, serial, sizeof serial);
    } else {
        std::snprintf(serial, sizeof serial, "%s", "-");
    }
    std::snprintf(out, static_cast<std::size_t>(size), "%s %03d:%03d serial=%s %s", camera.path,
                  camera.bus, camera.address, serial, state_name(camera.state));
}
