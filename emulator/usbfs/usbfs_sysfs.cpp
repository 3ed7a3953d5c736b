/*
 * Builds the emulated device's identity in the forms the host reads: raw descriptor bytes, the
 * strings behind their indices, the /dev node, sysfs paths and a umockdev record. device_record
 * ties these together. It puts the node and path into the P, N and E lines, turns each
 * kernel-style attribute into an escaped A line, and appends the hex of usb_descriptors as the H
 * line, so attributes, strings and descriptors all come from the same device_setup.
 */
#include "usbfs/usbfs_sysfs.h"

#include "model/little_endian.h"

#include <cstdio>
#include <utility>

#include "device/protocol.h"

namespace usbfs {

namespace {

void add_configuration(std::vector<std::uint8_t>& out, std::uint8_t value) {
    // Configuration, interface and three endpoint descriptors make 9 + 9 + 21 = 39 bytes, which
    // fits the low byte of wTotalLength with the high byte 0.
    const std::uint8_t total = 9 + 9 + 3 * 7;
    // bmAttributes 0x80 means bus-powered with no remote wakeup, and bMaxPower counts 2 mA units,
    // so 50 is the 100mA that device_record reports.
    const std::uint8_t configuration[] = {9, 0x02, total, 0, 1, value, 0, 0x80, 50};
    const std::uint8_t interface[] = {9, 0x04, 0, 0, 3, 0xFF, 0, 0, 0};
    out.insert(out.end(), std::begin(configuration), std::end(configuration));
    out.insert(out.end(), std::begin(interface), std::end(interface));
    for (const std::uint8_t endpoint : {0x81, 0x82, 0x03}) {
        // Bulk, 512-byte packets (high speed).
        const std::uint8_t descriptor[] = {7, 0x05, endpoint, 0x02, 0x00, 0x02, 0};
        out.insert(out.end(), std::begin(descriptor), std::end(descriptor));
    }
}

// "A: name=value" with the line break the kernel ends every attribute with,
// in the record's C escapes: a backslash, control characters and bytes
// beyond ASCII as octal.
std::string attribute(const char* name, const std::string& value) {
    std::string line = std::string("A: ") + name + "=";
    char escaped[8];
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        // For example, a tab (0x09) becomes \011, a backslash \134 and 0xE9 \351; escaped holds
        // those four characters and the terminator.
        if (byte < 0x20 || byte >= 0x7F || c == '\\') {
            std::snprintf(escaped, sizeof escaped, "\\%03o", byte);
            line += escaped;
        } else {
            line += c;
        }
    }
    // The literal backslash-n is the escaped trailing line break of the value, and the real
    // newline ends the record line.
    return line + "\\n\n";
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    char digits[3];
    for (const std::uint8_t b : bytes) {
        // Lowercase, two digits per byte with no separator, so the 96 descriptor bytes give 192
        // characters.
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}
}  // namespace

std::vector<std::uint8_t> usb_descriptors(std::uint16_t vendor, std::uint16_t product,
                                          bool has_serial) {
    std::vector<std::uint8_t> out = {18, 0x01};
    model::append_le16(out, 0x0200);  // USB 2.0
    // Vendor-specific class 0xFF, subclass and protocol 0, and 64-byte control packets; these
    // match bDeviceClass and bMaxPacketSize0 in device_record.
    out.insert(out.end(), {0xFF, 0x00, 0x00, 64});
    model::append_le16(out, vendor);
    model::append_le16(out, product);
    model::append_le16(out, 0x0100);
    // Manufacturer and product strings, the serial number where there is one;
    // two configurations.
    out.insert(out.end(), {manufacturer_string_index, product_string_index,
                           has_serial ? serial_string_index : std::uint8_t{0}, 2});
    // Two 39-byte configurations after the 18-byte device descriptor make 96 bytes; without a
    // serial, its index is 0, which in USB means no string.
    add_configuration(out, 1);
    add_configuration(out, 2);
    return out;
}

std::string device_string(const model::device_setup& device, int index) {
    switch (index) {
        case manufacturer_string_index:
            return "frame_stats emulator";
        case product_string_index:
            // Only the camera's vendor ID gets the camera name; every other vendor gets the
            // generic one.
            return device.vendor == device_vendor_id ? "Emulated camera" : "Emulated USB device";
        case serial_string_index:
            return device.serial;
        default:
            return {};
    }
}

std::vector<std::uint8_t> string_descriptor(const model::device_setup& device, int index) {
    if (index == 0) return {4, 0x03, 0x09, 0x04};
    const std::string text = device_string(device, index);
    if (text.empty()) return {};
    // Each character becomes one 16-bit unit with a zero high byte, so "Emulated camera" (15
    // characters) gives bLength 2 + 30 = 32.
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
    for (const char c : text) model::append_le16(out, static_cast<unsigned char>(c));
    return out;
}

std::string interface_sysfs_path(const model::device_setup& device, int configuration, int number) {
    return sysfs_path(device) + "/" + model::port_path(device) + ":" +
           std::to_string(configuration) + "." + std::to_string(number);
}

std::string device_node(const model::device_setup& device) {
    char node[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", device.bus, device.address);
    return node;
}

std::string sysfs_path(const model::device_setup& device) {
    return "/sys/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(device.bus) + "/" +
           model::port_path(device);
}

std::string device_record(const model::device_setup& d) {
    char text[32];
    // Allows 128 minors per bus: bus 1, address 5 gives 4, and bus 2, address 1 gives 128.
    const int minor = (d.bus - 1) * 128 + d.address - 1;
    const std::string node = device_node(d);
    std::string record = "P: " + sysfs_path(d).substr(4) + "\n";  // without "/sys"
    record += "N: " + node.substr(5) + "\n";
    record += "E: DEVNAME=" + node + "\n";
    record += "E: DEVTYPE=usb_device\nE: DRIVER=usb\nE: SUBSYSTEM=usb\n";
    std::snprintf(text, sizeof text, "E: BUSNUM=%03d\nE: DEVNUM=%03d\n", d.bus, d.address);
    record += text;
    record += "E: MAJOR=189\nE: MINOR=" + std::to_string(minor) + "\n";
    // Unpadded hex: vendor 0x1234 and product 0x0abc give 1234/abc/100.
    std::snprintf(text, sizeof text, "E: PRODUCT=%x/%x/100\n", d.vendor, d.product);
    record += text;
    // The attributes as the kernel formats them, lsusb -t's among them.
    std::snprintf(text, sizeof text, "%04x", d.vendor);
    const std::string vendor = text;
    // The buffer is reused, so vendor was copied out first; text keeps the product's hex until the
    // array below takes it as idProduct.
    std::snprintf(text, sizeof text, "%04x", d.product);
    // devpath is the port path after its first '-', so 1-2 gives 2.
    const std::string path = model::port_path(d);
    const std::pair<const char*, std::string> attributes[] = {
        {"busnum", std::to_string(d.bus)},
        {"devnum", std::to_string(d.address)},
        {"devpath", path.substr(path.find('-') + 1)},
        {"dev", "189:" + std::to_string(minor)},
        {"idVendor", vendor},
        {"idProduct", text},
        {"bcdDevice", "0100"},
        {"version", " 2.00"},
        {"bDeviceClass", "ff"},
        {"bDeviceSubClass", "00"},
        {"bDeviceProtocol", "00"},
        {"bMaxPacketSize0", "64"},
        {"bConfigurationValue", std::to_string(d.settings.configuration)},
        {"bNumConfigurations", "2"},
        {"bNumInterfaces", " 1"},
        {"bmAttributes", "80"},
        {"bMaxPower", "100mA"},
        {"configuration", ""},
        {"maxchild", "0"},
        {"speed", "480"},
        {"rx_lanes", "1"},
        {"tx_lanes", "1"},
        {"removable", "removable"},
        {"authorized", "1"},
        {"manufacturer", device_string(d, manufacturer_string_index)},
        {"product", device_string(d, product_string_index)},
    };
    for (const auto& [name, value] : attributes) record += attribute(name, value);
    // serial appears only when the device has one, matching the zero serial index in the H line's
    // descriptors.
    if (!d.serial.empty()) record += attribute("serial", d.serial);
    record +=
        "H: descriptors=" + hex(usb_descriptors(d.vendor, d.product, !d.serial.empty())) + "\n";
    return record;
}

}  // namespace usbfs
