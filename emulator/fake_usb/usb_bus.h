#pragma once

// What answers the libusb calls of the tool under test: camera models (the
// model bus) or a recorded trace (the trace bus). The libusb entry points of
// the stand-in hand every call to the bus in use, on the stand-in's virtual
// clock.

#include <libusb.h>

#include <cstdint>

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

class usb_bus {
  public:
    usb_bus() = default;
    usb_bus(const usb_bus&) = delete;
    usb_bus& operator=(const usb_bus&) = delete;
    virtual ~usb_bus() = default;

    virtual int init(libusb_context** ctx) = 0;
    virtual void exit(libusb_context* ctx) = 0;
    virtual ssize_t get_device_list(libusb_device*** list) = 0;
    virtual void free_device_list(libusb_device** list, int unref_devices) = 0;
    virtual int get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) = 0;
    virtual int open(libusb_device* dev, libusb_device_handle** handle) = 0;
    virtual void close(libusb_device_handle* handle) = 0;
    virtual libusb_device* get_device(libusb_device_handle* handle) = 0;
    virtual std::uint8_t get_bus_number(libusb_device* dev) = 0;
    virtual std::uint8_t get_device_address(libusb_device* dev) = 0;
    virtual int get_port_numbers(libusb_device* dev, std::uint8_t* ports, int length) = 0;
    virtual int get_configuration(libusb_device_handle* handle, int* configuration) = 0;
    virtual int get_string_descriptor_ascii(libusb_device_handle* handle, std::uint8_t index,
                                            unsigned char* data, int length) = 0;
    virtual int set_configuration(libusb_device_handle* handle, int configuration) = 0;
    virtual int set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) = 0;
    virtual int claim_interface(libusb_device_handle* handle, int interface_number) = 0;
    virtual int clear_halt(libusb_device_handle* handle, unsigned char endpoint) = 0;
    virtual int bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                              unsigned char* data, int length, int* actual_length,
                              unsigned int timeout) = 0;
    // The tool's sleep on the virtual clock.
    virtual void sleep(int ms) = 0;

    // Handles and contexts opened and not yet released.
    virtual int open_handles() const = 0;
    virtual int live_contexts() const = 0;
};

// The bus that answers now: the trace bus during a replay, else the model bus.
usb_bus& current_bus();

}  // namespace fake_usb
