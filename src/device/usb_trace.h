#pragma once

// Recording of a run's whole conversation with the device (--trace FILE).
//
// Every libusb call and every wait of the run goes through the traced_
// functions below. They call libusb (or sleep) exactly as the code would
// directly; only while a trace is being written do they also time the call
// and hand it, with the bytes it moved, to the trace writer
// (trace/trace_writer.h), which trace_start and trace_finish open and close.
// With no trace the cost is one test of a flag.

#include <libusb.h>

#include <cstddef>
#include <cstdint>

int traced_init(libusb_context** ctx);
void traced_exit(libusb_context* ctx);
ssize_t traced_get_device_list(libusb_context* ctx, libusb_device*** list);
void traced_free_device_list(libusb_device** list, int unref_devices);
int traced_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc);
int traced_open(libusb_device* dev, libusb_device_handle** handle);
std::uint8_t traced_get_bus_number(libusb_device* dev);
std::uint8_t traced_get_device_address(libusb_device* dev);
int traced_get_configuration(libusb_device_handle* handle, int* configuration);
int traced_get_port_numbers(libusb_device* dev, std::uint8_t* port_numbers, int length);
int traced_get_string_descriptor_ascii(libusb_device_handle* handle, std::uint8_t index,
                                       unsigned char* data, int length);
void traced_close(libusb_device_handle* handle);
int traced_set_configuration(libusb_device_handle* handle, int configuration);
int traced_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable);
int traced_claim_interface(libusb_device_handle* handle, int interface_number);
int traced_clear_halt(libusb_device_handle* handle, unsigned char endpoint);
int traced_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* transferred, unsigned int timeout);
// The run's millisecond waits.
void traced_sleep_ms(int ms);
