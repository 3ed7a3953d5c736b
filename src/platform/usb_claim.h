#pragma once

// Whether interface `number` of the device at `port_path` (as in sysfs,
// "1-4.2"), in its active configuration `configuration`, is claimed by a
// program through the kernel's usbfs, as another frame_stats holds a camera.
// Asks the host without opening or claiming anything. false where the host
// cannot tell.
bool interface_held_by_program(const char* port_path, int configuration, int number);
