#pragma once

#include <libusb.h>

// Room for "BUS-P1.P2...P7" with three digits each, and the terminator.
constexpr int port_path_size = 40;
constexpr int serial_size = 128;

// Whether the device carries the camera's vendor ID. A device whose
// descriptor cannot be read is not taken for one.
bool is_camera(libusb_device* device);

// The device's port path as Linux names it in sysfs: the bus number, then the
// chain of hub ports ("1-4.2"); "usbN" for a root hub, which has no port.
// The same name on every host, so a camera keeps it as long as it stays in
// the same socket.
void port_path(libusb_device* device, char* out, int size);

// The serial number string of the open device (one string-descriptor request
// on the control endpoint), or "" when it has none or it cannot be read.
// Kept as the camera gives it (libusb makes non-ASCII characters '?'), so
// that a selector compares with the real serial number.
void read_serial(libusb_device_handle* handle, char* out, int size);

// The open camera as the frames' record names it.
struct camera_identity {
    int vendor_id = 0;
    int product_id = 0;
    int bus = 0;
    char path[port_path_size] = {};
    char serial[serial_size] = {};  // "" when it has none or it cannot be read
};

// Reads the identity of the open device: its descriptor, bus, port path and
// serial number (one string-descriptor request).
void identify_camera(libusb_device_handle* handle, camera_identity& out);
