#pragma once

// Whether libusb_open's answer means that a present camera was kept from
// this program (rather than being gone or broken), so that the user is told
// what the host needs: on Linux, access rights (LIBUSB_ERROR_ACCESS); on
// Windows also a device with no WinUSB driver (LIBUSB_ERROR_NOT_SUPPORTED).
bool open_was_refused(int libusb_error);

// That explanation, for the reason line (without "frame_stats: ").
const char* access_denied_hint();
