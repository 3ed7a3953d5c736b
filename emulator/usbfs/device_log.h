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

namespace usbfs {

// Each line goes to the file as it comes (through the stream's buffer), so
// that nothing accumulates however long the run: a live view may run for
// hours. Without a file nothing is kept at all.
class device_log {
  public:
    // `file`: where the lines go, or null for nowhere.
    explicit device_log(std::FILE* file) : file_(file) {}
    device_log(const device_log&) = delete;
    device_log& operator=(const device_log&) = delete;
    ~device_log();

    void add(std::int64_t at_ms, const std::string& device, const std::string& event);
    // Closes the file; false when a line could not be written or the close
    // failed.
    bool finish();

  private:
    std::mutex mutex_;
    std::FILE* file_;
};

}  // namespace usbfs
