#pragma once

// The libusb stand-in's replay of a recorded trace (see fake_libusb.h): each
// libusb function of the stand-in hands its call here while a replay is
// active. `now` is the stand-in's virtual clock.

#include <libusb.h>

#include <cstdint>
#include <string>

#include "trace/trace_file.h"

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

namespace fake_usb::replayed {

void start(const trace::recording& recording);
void stop();
bool active();
std::string difference();
int open_handles();
int live_contexts();

int init(std::int64_t& now, libusb_context** ctx);
void exit(std::int64_t& now, libusb_context* ctx);
ssize_t get_device_list(std::int64_t& now, libusb_device*** list);
void free_device_list(std::int64_t& now, libusb_device** list, int unref_devices);
int get_device_descriptor(std::int64_t& now, libusb_device* dev, libusb_device_descriptor* desc);
int open(std::int64_t& now, libusb_device* dev, libusb_device_handle** handle);
void close(std::int64_t& now, libusb_device_handle* handle);
libusb_device* get_device(libusb_device_handle* handle);
std::uint8_t get_bus_number(std::int64_t& now, libusb_device* dev);
std::uint8_t get_device_address(std::int64_t& now, libusb_device* dev);
int get_configuration(std::int64_t& now, libusb_device_handle* handle, int* configuration);
int get_port_numbers(std::int64_t& now, libusb_device* dev, std::uint8_t* ports, int length);
int get_string_descriptor_ascii(std::int64_t& now, libusb_device_handle* handle, std::uint8_t index,
                                unsigned char* data, int length);
int set_configuration(std::int64_t& now, libusb_device_handle* handle, int configuration);
int set_auto_detach_kernel_driver(std::int64_t& now, libusb_device_handle* handle, int enable);
int claim_interface(std::int64_t& now, libusb_device_handle* handle, int interface_number);
int clear_halt(std::int64_t& now, libusb_device_handle* handle, unsigned char endpoint);
int bulk_transfer(std::int64_t& now, libusb_device_handle* handle, unsigned char endpoint,
                  unsigned char* data, int length, int* actual_length, unsigned int timeout);
void sleep(std::int64_t& now, int ms);

}  // namespace fake_usb::replayed
