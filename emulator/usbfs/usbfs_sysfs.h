#pragma once

// How an emulated camera appears in sysfs and /dev: its binary USB
// descriptors and the device record that the testbed turns into sysfs
// attributes, udev properties and a device node.

#include <cstdint>
#include <string>
#include <vector>

#include "model/scenarios.h"

namespace usbfs {

// Indices of the manufacturer and product strings, which every emulated
// device has, and of the serial number string, when the device has one.
constexpr std::uint8_t manufacturer_string_index = 1;
constexpr std::uint8_t product_string_index = 2;
constexpr std::uint8_t serial_string_index = 3;

// Device descriptor followed by configurations 1 and 2, each with interface 0
// and bulk endpoints 0x81 IN, 0x82 IN and 0x03 OUT, as the sysfs
// `descriptors` attribute holds them.
std::vector<std::uint8_t> usb_descriptors(std::uint16_t vendor, std::uint16_t product,
                                          bool has_serial);

// The text of string `index`; empty when the device has no such string.
std::string device_string(const model::device_setup& device, int index);

// String descriptor `index` as the device answers GET_DESCRIPTOR: 0 is the
// list of languages (US English only), the others their text in UTF-16LE.
// Empty when the device has no such string.
std::vector<std::uint8_t> string_descriptor(const model::device_setup& device, int index);

// The directory in sysfs of interface `number` in configuration
// `configuration` ("<device dir>/1-2:1.0"), where a claim shows as the
// interface's driver link.
std::string interface_sysfs_path(const model::device_setup& device, int configuration, int number);

// "/dev/bus/usb/BBB/DDD"
std::string device_node(const model::device_setup& device);

// The device's directory under /sys.
std::string sysfs_path(const model::device_setup& device);

// The device in umockdev's record format.
std::string device_record(const model::device_setup& device);

}  // namespace usbfs
