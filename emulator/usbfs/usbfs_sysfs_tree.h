#pragma once

// The sysfs entries around an emulated device that its umockdev record
// cannot hold: the root hub of its bus and the directory of its interface,
// each with the attributes the kernel shows and its link in
// /sys/bus/usb/devices. Tools that walk sysfs (lsusb -t) read them; libusb
// lists neither, so the devices a program sees through libusb stay the same.

#include <string>

#include "model/scenarios.h"

namespace usbfs {

// Adds the root hub of `bus` under the testbed directory `root`, unless it is
// there already.
void add_root_hub(const std::string& root, int bus);

// Shows interface 0 of `configuration` (none for 0) and removes that of
// `previous`, as the kernel does when the configuration changes.
void show_interface(const std::string& root, const model::device_setup& device, int configuration,
                    int previous);

}  // namespace usbfs
