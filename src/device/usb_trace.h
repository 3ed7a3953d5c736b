#pragma once

// Recording of a run's whole conversation with the device (--trace FILE).
//
// Every libusb call and every wait of the run goes through the traced_
// functions below. They call libusb (or sleep) exactly as the code would
// directly; only while a trace is being written do they also time the call
// and append it, with the bytes it moved, to the trace file. With no trace
// the cost is one test of a flag.

#include <libusb.h>

#include <cstddef>
#include <cstdint>

// Creates the trace file at `path` and writes its opening records: the
// format line, the tool's version and the run's arguments (argv[1] on,
// without the `skip_count` arguments from index `skip_first`, which name the
// trace itself). When the file cannot be created, the run goes on untraced
// and trace_finish says why.
void trace_start(const char* path, int argc, char** argv, int skip_first, int skip_count);

// Ends the trace: writes its end record and closes the file. Leaves in
// `problem` why the trace is incomplete ("trace incomplete: cannot write
// 'PATH': reason"), or "" when it is whole or none was started.
void trace_finish(char* problem, int size);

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
