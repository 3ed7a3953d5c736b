#pragma once

// What the emulated devices saw, one event per line, for tests to read:
//
//   <ms> <device> <event> [<field>...]
//
// <ms> is the time in milliseconds since the emulator started, <device> the
// sysfs name of the device (e.g. 1-1) or "host" for the command itself. Endpoints are two hex
// digits, packet bytes one run of hex digits. Events:
//
//   open                                  the host opens the device node (also
//                                         logged when the open is then refused)
//   set_configuration <value> <result>    result: ok, busy, invalid, no_device
//   claim <interface> <result>            result: ok, busy (another open file holds
//                                         it), failed, no_device
//   release <interface> <result>          result: ok, invalid (not this file's),
//                                         no_device
//   get_string <index> <result>           a string-descriptor request on the control
//                                         endpoint; result: ok, stall (no such string)
//   control <setup> stall                 any other control request
//   clear_halt <endpoint> <result>        result: ok, no_device
//   command <endpoint> <bytes> <result>   an OUT transfer; result: ok, stall, no_device
//   in <endpoint> <requested> <delivered> <result>
//                                         an IN transfer as it ended; result: ok,
//                                         timeout (the host gave up), error, stall,
//                                         no_device
//   ioctl <request> unsupported           a request the emulation does not serve
//
// The last line is "<ms> host exit <status>": the command ended with that
// status. When the host closes the node is not logged: it can come after
// the exit line.

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace usbfs {

class device_log {
  public:
    void add(std::int64_t at_ms, const std::string& device, const std::string& event);
    // Writes every line to `file` and closes it; false when that fails.
    bool write(std::FILE* file) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

}  // namespace usbfs
