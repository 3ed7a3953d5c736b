#pragma once

// A recorded trace plugged into the stand-in (fake_usb::replay): the devices
// of its device list are attached as recorded, each served by a
// replay::replay_device, and the calls that no device sees (libusb's set-up,
// the device list, opening and closing, string reads, the tool's waits) are
// checked in their recorded order, beside the devices' own. What only reads
// what libusb already knows of a device (its descriptor, bus, address, ports
// and configuration) is looked up instead: the trace must hold it, but not
// in any order. This is stricter than usbfs, which does not see those calls.

#include <memory>

#include "fake_usb/stand_in.h"
#include "trace/trace_reader.h"

namespace fake_usb {

// Attaches the trace's devices (the stand-in must be reset, with none
// attached) and answers the check that watches the calls.
std::unique_ptr<call_check> plug_in_trace(const trace::recording& recording);

}  // namespace fake_usb
