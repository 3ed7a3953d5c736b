#pragma once

// One attached USB device as the host sees it: its identity, where it sits on
// the bus, how it answers the host's first requests, and the camera behind
// it. Both routes (the link-time libusb stand-in and the usbfs emulation)
// attach devices from this description.

#include <cstdint>
#include <string>
#include <vector>

#include "model/camera_model.h"

namespace model {

struct device_setup {
    std::uint16_t vendor = 0x833C;
    std::uint16_t product = 0x0100;
    bool opens = true;              // the host may open it
    int open_error = -3;            // what opening answers otherwise (LIBUSB_ERROR_ACCESS)
    bool descriptor_fails = false;  // reading the device descriptor fails (stand-in only)
    std::string serial{};           // serial number string; empty: the device has none
    int serial_error = 0;           // what reading the serial number answers instead (< 0;
                                    // stand-in only)
    std::uint8_t serial_index = 3;  // its string's index (stand-in only; usbfs numbers its own)
    int bus = 1;
    int address = 0;                    // 0: 2 + the device's index in the list
    std::vector<std::uint8_t> ports{};  // hub ports from the root; empty: {1 + index}
    // Another program has claimed interface 0: claims and configuration
    // changes answer LIBUSB_ERROR_BUSY, and the host reports the claim
    // (stand-in only; on usbfs another program claims it for real).
    bool held_elsewhere = false;
    model_settings settings;
};

// Gives a device without an address or ports those of position `index` in
// the list of attached devices.
void place_device(device_setup& device, int index);

// The port path of a device as the host names it ("1-4.2"), which is also
// its name in sysfs.
std::string port_path(const device_setup& device);

}  // namespace model
