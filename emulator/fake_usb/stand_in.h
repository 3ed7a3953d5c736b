#pragma once

// The stand-in's own state, shared by its control functions (fake_libusb.cpp)
// and the libusb functions (libusb_entry_points.cpp): the attached devices,
// each a description of how the host sees it and a source of device
// behaviour, the calls made, and the virtual clock.

#include <libusb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fake_usb/fake_libusb.h"
#include "model/camera_model.h"
#include "model/device_setup.h"
#include "model/emulated_device.h"

// The library's opaque types, defined here since the stand-in replaces it.
struct libusb_context {
    int unused = 0;
};
struct libusb_device {
    int index = 0;
};
struct libusb_device_handle {
    int index = 0;
};

namespace fake_usb {

struct device_slot {
    model::device_setup entry;
    std::unique_ptr<model::emulated_device> behaviour;
    model::camera_model* camera = nullptr;  // the behaviour, when it is a camera model
    libusb_device device;
};

// Sees every call of the program as it ends, including those that only read
// what libusb knows of a device and are not recorded. A replayed trace checks
// there the calls that no device sees (a device sees the configuration, the
// claim, halt clearing and transfers), in their recorded order.
class call_check {
  public:
    call_check() = default;
    call_check(const call_check&) = delete;
    call_check& operator=(const call_check&) = delete;
    virtual ~call_check() = default;

    virtual void ended(const call& c) = 0;
    // After the run: empty when the calls were as expected, else the first
    // difference.
    virtual std::string difference() = 0;
};

struct state {
    // Declared first, so that the devices, which may play its trace, go first.
    std::unique_ptr<call_check> check;
    std::vector<std::unique_ptr<device_slot>> devices;
    std::vector<call> calls;
    std::int64_t now = 0;
    int init_result = 0;
    int list_error = 0;
    int handles = 0;
    int contexts = 0;
    bool recording = true;
    int transfers = 0;
    // Signals to raise, each with the number of the transfer it arrives in.
    std::vector<std::pair<int, int>> raises;
};

state& st();
device_slot& slot_of(int index);

// Attaches a device with its behaviour at the end of the library's list;
// answers its index.
int attach(const model::device_setup& entry, std::unique_ptr<model::emulated_device> behaviour);

}  // namespace fake_usb
