/*
 * Reads the facts that identify a USB device through the traced_ wrappers: whether it has the
 * camera's vendor ID, its sysfs-style port path and its serial number string. identify_camera puts
 * the descriptor IDs, bus, port path and serial number together into a camera_identity.
 */
#include "device/camera_identity.h"

#include <cstdint>
#include <cstdio>

#include "device/protocol.h"
#include "device/usb_trace.h"

bool is_camera(libusb_device* device) {
    libusb_device_descriptor descriptor{};
    return traced_get_device_descriptor(device, &descriptor) == 0 &&
           descriptor.idVendor == device_vendor_id;
}

void port_path(libusb_device* device, char* out, int size) {
    const auto length = static_cast<std::size_t>(size);
    const int bus = traced_get_bus_number(device);
    std::uint8_t ports[7];
    // A chain longer than seven ports makes the call fail. Both a failure and the root hub's empty
    // chain (count <= 0) give the "usbN" name.
    const int count = traced_get_port_numbers(device, ports, sizeof ports);
    if (count <= 0) {
        std::snprintf(out, length, "usb%d", bus);
        return;
    }
    int used = std::snprintf(out, length, "%d", bus);
    // The loop stops once snprintf reports cutting (used >= size), so length - used never wraps.
    // For example, bus 1 with ports {4, 2} builds "1", then "-4", then ".2", giving "1-4.2".
    for (int i = 0; i < count && used >= 0 && used < size; ++i) {
        used += std::snprintf(out + used, length - static_cast<std::size_t>(used), "%c%d",
                              i == 0 ? '-' : '.', ports[i]);
    }
}

void read_serial(libusb_device_handle* handle, char* out, int size) {
    out[0] = '\0';
    libusb_device_descriptor descriptor{};
    if (traced_get_device_descriptor(libusb_get_device(handle), &descriptor) != 0) return;
    if (descriptor.iSerialNumber == 0) return;
    auto* text = reinterpret_cast<unsigned char*>(out);
    // Asking for at most size - 1 bytes leaves room for the terminator written at out[length]. A
    // length of 0 or less (an error) leaves "".
    const int length =
        traced_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, size - 1);
    if (length <= 0) {
        out[0] = '\0';
        return;
    }
    out[length] = '\0';
}

void identify_camera(libusb_device_handle* handle, camera_identity& out) {
    // The reset keeps vendor and product at 0 when the descriptor cannot be read.
    out = camera_identity{};
    libusb_device* device = libusb_get_device(handle);
    libusb_device_descriptor descriptor{};
    if (traced_get_device_descriptor(device, &descriptor) == 0) {
        out.vendor_id = descriptor.idVendor;
        out.product_id = descriptor.idProduct;
    }
    out.bus = traced_get_bus_number(device);
    port_path(device, out.path, sizeof out.path);
    read_serial(handle, out.serial, sizeof out.serial);
}
