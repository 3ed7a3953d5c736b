#pragma once

#include <libusb.h>

#include "device/camera_identity.h"

// The run's private USB library context and the one open device handle.
// Both are null whenever no connection is open.
extern libusb_context* g_ctx;
extern libusb_device_handle* g_h;

// no_access: no device opened, and at least one with the vendor ID refused
// for lack of access rights. no_match: a camera was asked for by port path or
// serial number and none of the attached ones has it.
enum class open_result { ready, no_library, no_device, no_access, not_claimed, no_match };

// What the failing step met, for the reason a person is told.
struct open_details {
    int error = 0;                   // libusb's answer to the step that failed (0: none failed)
    int cameras = 0;                 // attached devices with the vendor ID
    char path[port_path_size] = {};  // port path of the camera opened or refused
};

// Finds the first device with the vendor ID that opens and whose interface 0
// can be claimed (one that another program holds is passed over) or, with a
// selector, the camera whose port path or serial number equals it; selects
// configuration 2 then 1 and claims interface 0.
open_result open_connection(const char* selector, open_details& details);

// Closes the handle (if one was opened) and the library context (if one was
// created) and forgets both. Sends nothing to the device.
void close_connection();
