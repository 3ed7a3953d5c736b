#include "platform/access_hint.h"

#include <libusb.h>

#ifdef _WIN32
// libusb opens a device on Windows only through the WinUSB driver; with
// another driver or none it answers NOT_SUPPORTED, and ACCESS while another
// program holds the device.
bool open_was_refused(int libusb_error) {
    return libusb_error == LIBUSB_ERROR_ACCESS || libusb_error == LIBUSB_ERROR_NOT_SUPPORTED;
}

const char* access_denied_hint() {
    return "a device with vendor ID 0x833c is present but could not be opened; "
           "bind the WinUSB driver to it with a generic USB driver installer (see "
           "README-windows.txt) and close any other program that uses it";
}
#else
bool open_was_refused(int libusb_error) {
    return libusb_error == LIBUSB_ERROR_ACCESS;
}

const char* access_denied_hint() {
    return "a device with vendor ID 0x833c is present but access to it was denied; install "
           "the udev rule (see the README) or run as root";
}
#endif
