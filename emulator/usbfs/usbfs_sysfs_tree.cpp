/*
 * Writes the root hub's and the interface's sysfs entries under a testbed root as plain files,
 * directories and relative symlinks, so each path is the real /sys path with root in front.
 * add_root_hub does its work once per bus and adds the driver and bus links the kernel shows.
 * show_interface swaps one interface directory and its bus link for another when given the old and
 * new configuration. Failures of mkdir, symlink and fopen are ignored, so repeated calls pass over
 * entries that already exist.
 */
#include "usbfs/usbfs_sysfs_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "usbfs/usbfs_sysfs.h"

namespace usbfs {

namespace {

using attributes = std::initializer_list<std::pair<const char*, std::string>>;

constexpr const char* host_controller = "/sys/devices/pci0000:00/0000:00:14.0";
constexpr const char* interface_names[] = {
    "bInterfaceNumber",   "bAlternateSetting",  "bNumEndpoints", "bInterfaceClass",
    "bInterfaceSubClass", "bInterfaceProtocol", "authorized"};

// Each attribute ends with a line break, as the kernel writes them.
void write_attributes(const std::string& dir, attributes values) {
    for (const auto& [name, value] : values) {
        std::FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
        // An attribute that cannot be created is skipped, and the rest are still written.
        if (f == nullptr) continue;
        std::fprintf(f, "%s\n", value.c_str());
        std::fclose(f);
    }
}

void make_dirs(const std::string& root, const std::string& path) {
    // Starts at the second slash: for /sys/bus/usb/devices it creates root/sys, root/sys/bus and
    // root/sys/bus/usb, then the full path. An existing directory only makes mkdir fail.
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir((root + path.substr(0, at)).c_str(), 0755);
    mkdir((root + path).c_str(), 0755);
}

// /sys/bus/usb/devices/NAME -> the entry's directory under /sys/devices.
void link_on_bus(const std::string& root, const std::string& name, const std::string& path) {
    make_dirs(root, "/sys/bus/usb/devices");
    // The link sits three levels below /sys, so ../../.. reaches /sys and the path follows without
    // /sys, e.g. ../../../devices/pci0000:00/0000:00:14.0/usb1.
    symlink(("../../.." + path.substr(4)).c_str(), (root + "/sys/bus/usb/devices/" + name).c_str());
}

}  // namespace

void add_root_hub(const std::string& root, int bus) {
    const std::string name = "usb" + std::to_string(bus);
    const std::string path = std::string(host_controller) + "/" + name;
    struct stat seen {};
    // An existing idVendor marks the hub as added, so calling again for the same bus does nothing.
    if (stat((root + path + "/idVendor").c_str(), &seen) == 0) return;
    make_dirs(root, path);
    // An xHCI controller's USB 2.0 root hub with 8 ports, bound as the
    // kernel binds it: the controller to xhci_hcd, the hub device to usb.
    write_attributes(root + path, {{"idVendor", "1d6b"},
                                   {"idProduct", "0002"},
                                   {"bcdDevice", "0601"},
                                   {"version", " 2.00"},
                                   {"bDeviceClass", "09"},
                                   {"bDeviceSubClass", "00"},
                                   {"bDeviceProtocol", "01"},
                                   {"bMaxPacketSize0", "64"},
                                   {"bConfigurationValue", "1"},
                                   {"bNumConfigurations", "1"},
                                   {"bNumInterfaces", " 1"},
                                   {"bmAttributes", "e0"},
                                   {"bMaxPower", "0mA"},
                                   {"configuration", ""},
                                   {"busnum", std::to_string(bus)},
                                   {"devnum", "1"},
                                   {"devpath", "0"},
                                   {"maxchild", "8"},
                                   {"speed", "480"},
                                   {"rx_lanes", "1"},
                                   {"tx_lanes", "1"},
                                   {"authorized", "1"},
                                   {"manufacturer", "frame_stats emulator xhci-hcd"},
                                   {"product", "xHCI Host Controller"},
                                   {"serial", "0000:00:14.0"}});
    // The driver directories are created first so the links below resolve.
    make_dirs(root, "/sys/bus/pci/drivers/xhci_hcd");
    make_dirs(root, "/sys/bus/usb/drivers/usb");
    // Each link is relative to its own directory: three levels up from the controller's directory
    // reaches /sys, and four from the hub's.
    symlink("../../../bus/pci/drivers/xhci_hcd", (root + host_controller + "/driver").c_str());
    symlink("../../../../bus/usb/drivers/usb", (root + path + "/driver").c_str());
    link_on_bus(root, name, path);
}

void show_interface(const std::string& root, const model::device_setup& device, int configuration,
                    int previous) {
    // rmdir needs an empty directory, so each attribute written below is unlinked first. Going
    // from configuration 1 to 2 removes 1-2:1.0 and its bus link. Equal values remove nothing, and
    // the attributes are rewritten in place.
    if (previous > 0 && previous != configuration) {
        const std::string dir = root + interface_sysfs_path(device, previous, 0);
        for (const char* name : interface_names) unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
        unlink((root + "/sys/bus/usb/devices/" + model::port_path(device) + ":" +
                std::to_string(previous) + ".0")
                   .c_str());
    }
    // Zero or less means unconfigured, so no interface is shown.
    if (configuration <= 0) return;
    const std::string path = interface_sysfs_path(device, configuration, 0);
    // Only the last level is created, so the device's own directory must already exist.
    mkdir((root + path).c_str(), 0755);
    write_attributes(root + path, {{"bInterfaceNumber", "00"},
                                   {"bAlternateSetting", " 0"},
                                   {"bNumEndpoints", "03"},
                                   {"bInterfaceClass", "ff"},
                                   {"bInterfaceSubClass", "00"},
                                   {"bInterfaceProtocol", "00"},
                                   {"authorized", "1"}});
    link_on_bus(root, model::port_path(device) + ":" + std::to_string(configuration) + ".0", path);
}

}  // namespace usbfs
