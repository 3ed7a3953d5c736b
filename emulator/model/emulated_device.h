#pragma once

// What answers the host's requests to one emulated device: the camera model,
// or a recorded trace played back. Each route to the tool (the usbfs
// emulation, the link-time libusb stand-in) hands every request over with the
// current time and moves the bytes.

#include <cstdint>

namespace model {

// Outcome of a request as the device reports it to a transport.
enum class usb_status { ok, pending, timeout, error, stall, no_device };

struct in_result {
    usb_status status = usb_status::pending;
    int length = 0;  // bytes written into the host's buffer
    // For pending: the time from which asking again may complete the
    // transfer; -1 when nothing will arrive unless the host acts.
    std::int64_t ready_at_ms = -1;
};

class emulated_device {
  public:
    emulated_device() = default;
    emulated_device(const emulated_device&) = delete;
    emulated_device& operator=(const emulated_device&) = delete;
    virtual ~emulated_device() = default;

    // Host to device. A device may also answer pending: the transfer then
    // stays in flight and is asked about through bulk_in like an IN one.
    virtual usb_status bulk_out(int endpoint, const std::uint8_t* data, int length,
                                std::int64_t now_ms) = 0;
    // Completes a transfer in flight of at most `max_length` bytes now (for
    // IN, writing them into `data`), or answers pending.
    virtual in_result bulk_in(int endpoint, std::uint8_t* data, int max_length,
                              std::int64_t now_ms) = 0;
    // The host gave up on a pending transfer (its time-out). Writes what had
    // arrived before that into `data` and answers its length.
    virtual int in_cancelled(int endpoint, std::uint8_t* data, int max_length,
                             std::int64_t now_ms) = 0;

    // The host's time-out for the transfer it starts next, where the transport
    // shows it: the libusb stand-in does; on usbfs libusb keeps it to itself.
    virtual void transfer_timeout(unsigned /*timeout_ms*/) {}

    virtual usb_status clear_halt(int endpoint, std::int64_t now_ms) = 0;
    virtual usb_status set_configuration(int value, std::int64_t now_ms) = 0;
    virtual usb_status claim_interface(int number, std::int64_t now_ms) = 0;
    virtual usb_status release_interface(int number, std::int64_t now_ms) = 0;

    virtual bool unplugged() const = 0;
    virtual bool claimed() const = 0;
    virtual int configuration() const = 0;
};

}  // namespace model
