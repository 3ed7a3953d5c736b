// The libusb-1.0 functions the tool calls, each handed to the bus in use
// (camera models or a recorded trace), and the host's sleep on the virtual
// clock.

#include <libusb.h>

#include "fake_usb/usb_bus.h"
#include "platform/clock.h"

using fake_usb::current_bus;

void sleep_ms(int ms) {
    current_bus().sleep(ms);
}

extern "C" {

int libusb_init(libusb_context** ctx) {
    return current_bus().init(ctx);
}

void libusb_exit(libusb_context* ctx) {
    current_bus().exit(ctx);
}

ssize_t libusb_get_device_list(libusb_context* /*ctx*/, libusb_device*** list) {
    return current_bus().get_device_list(list);
}

void libusb_free_device_list(libusb_device** list, int unref_devices) {
    current_bus().free_device_list(list, unref_devices);
}

int libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
    return current_bus().get_device_descriptor(dev, desc);
}

int libusb_open(libusb_device* dev, libusb_device_handle** handle) {
    return current_bus().open(dev, handle);
}

void libusb_close(libusb_device_handle* handle) {
    current_bus().close(handle);
}

libusb_device* libusb_get_device(libusb_device_handle* handle) {
    return current_bus().get_device(handle);
}

uint8_t libusb_get_bus_number(libusb_device* dev) {
    return current_bus().get_bus_number(dev);
}

uint8_t libusb_get_device_address(libusb_device* dev) {
    return current_bus().get_device_address(dev);
}

int libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
    return current_bus().get_port_numbers(dev, port_numbers, port_numbers_len);
}

int libusb_get_configuration(libusb_device_handle* dev, int* config) {
    return current_bus().get_configuration(dev, config);
}

int libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t desc_index,
                                       unsigned char* data, int length) {
    return current_bus().get_string_descriptor_ascii(handle, desc_index, data, length);
}

int libusb_set_configuration(libusb_device_handle* handle, int configuration) {
    return current_bus().set_configuration(handle, configuration);
}

int libusb_set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) {
    return current_bus().set_auto_detach_kernel_driver(handle, enable);
}

int libusb_claim_interface(libusb_device_handle* handle, int interface_number) {
    return current_bus().claim_interface(handle, interface_number);
}

int libusb_clear_halt(libusb_device_handle* handle, unsigned char endpoint) {
    return current_bus().clear_halt(handle, endpoint);
}

int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                         int length, int* actual_length, unsigned int timeout) {
    return current_bus().bulk_transfer(handle, endpoint, data, length, actual_length, timeout);
}

const char* libusb_error_name(int errcode) {
    switch (errcode) {
        case LIBUSB_SUCCESS:
            return "LIBUSB_SUCCESS";
        case LIBUSB_ERROR_IO:
            return "LIBUSB_ERROR_IO";
        case LIBUSB_ERROR_INVALID_PARAM:
            return "LIBUSB_ERROR_INVALID_PARAM";
        case LIBUSB_ERROR_ACCESS:
            return "LIBUSB_ERROR_ACCESS";
        case LIBUSB_ERROR_NO_DEVICE:
            return "LIBUSB_ERROR_NO_DEVICE";
        case LIBUSB_ERROR_NOT_FOUND:
            return "LIBUSB_ERROR_NOT_FOUND";
        case LIBUSB_ERROR_BUSY:
            return "LIBUSB_ERROR_BUSY";
        case LIBUSB_ERROR_TIMEOUT:
            return "LIBUSB_ERROR_TIMEOUT";
        case LIBUSB_ERROR_OVERFLOW:
            return "LIBUSB_ERROR_OVERFLOW";
        case LIBUSB_ERROR_PIPE:
            return "LIBUSB_ERROR_PIPE";
        case LIBUSB_ERROR_INTERRUPTED:
            return "LIBUSB_ERROR_INTERRUPTED";
        case LIBUSB_ERROR_NO_MEM:
            return "LIBUSB_ERROR_NO_MEM";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            return "LIBUSB_ERROR_NOT_SUPPORTED";
        case LIBUSB_ERROR_OTHER:
            return "LIBUSB_ERROR_OTHER";
        default:
            return "**UNKNOWN**";
    }
}

}  // extern "C"
