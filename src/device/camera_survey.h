#pragma once

#include <libusb.h>

#include "device/camera_identity.h"

// ok: opens; no_access: refused for lack of access rights; busy: another
// program has claimed its interface; error: refused for another reason
// (gone meanwhile, I/O error).
enum class camera_state { ok, no_access, busy, error };

struct camera_info {
    char path[port_path_size] = {};
    int bus = 0;
    int address = 0;
    char serial[serial_size] = {};  // "" when it has none or cannot be opened
    camera_state state = camera_state::ok;
    int open_error = 0;  // libusb's answer when it did not open
};

constexpr int max_listed_cameras = 32;

struct camera_survey {
    camera_info cameras[max_listed_cameras];
    int count = 0;       // cameras described
    int not_shown = 0;   // further cameras beyond the table
    int list_error = 0;  // libusb's error when the device list could not be had
};

// Describes the attached devices with the camera's vendor ID, sorted by bus
// and port path: the first max_listed_cameras of them in that order, the
// others counted. Each one described is opened to read its serial number and
// closed again; nothing is claimed and nothing but the string-descriptor
// requests reaches a camera.
void survey_cameras(libusb_context* ctx, camera_survey& out);

// "ok", "no-access", "busy", "error".
const char* state_name(camera_state state);

// A serial number as a listing shows it: quoted for a shell where needed,
// at most four bytes for each of its own.
constexpr int serial_quoted_size = 4 * serial_size + 4;

// One listing line without its line break: "1-4.2 001:007 serial=ABC ok",
// "serial='FS1 0042'", "serial='-'" for a serial number that is "-", and
// "serial=-" for none.
constexpr int camera_line_size = port_path_size + serial_quoted_size + 32;
void format_camera(const camera_info& camera, char* out, int size);
