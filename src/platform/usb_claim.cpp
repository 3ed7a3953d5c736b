#include "platform/usb_claim.h"

#ifdef __linux__
#include <unistd.h>

#include <cstdio>
#include <cstring>

// A claim through usbfs binds the interface to the "usbfs" driver, which
// sysfs shows as the interface's driver link (a kernel driver shows its own
// name there; an unbound interface has no link).
bool interface_held_by_program(const char* port_path, int configuration, int number) {
    char link[160];
    std::snprintf(link, sizeof link, "/sys/bus/usb/devices/%s/%s:%d.%d/driver", port_path,
                  port_path, configuration, number);
    char target[256];
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) return false;
    target[length] = '\0';
    const char* slash = std::strrchr(target, '/');
    return std::strcmp(slash != nullptr ? slash + 1 : target, "usbfs") == 0;
}
#else
bool interface_held_by_program(const char* /*port_path*/, int /*configuration*/, int /*number*/) {
    return false;
}
#endif
