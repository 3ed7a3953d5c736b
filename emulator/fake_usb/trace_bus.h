#pragma once

// The stand-in's trace bus: serves every libusb call and wait from a
// recorded trace (see fake_libusb.h). The calls that change something come
// in the recorded order; those that only read what libusb already knows of
// a device are looked up.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake_usb/usb_bus.h"
#include "trace/trace_file.h"
#include "trace/trace_replay.h"

namespace fake_usb {

class trace_bus final : public usb_bus {
  public:
    // `now` is the stand-in's virtual clock, which the replay moves as the
    // recorded run's moved.
    trace_bus(trace::recording recording, std::int64_t& now);

    // Empty when the program made exactly the recorded calls, else its first
    // difference from the trace.
    std::string difference();

    int init(libusb_context** ctx) override;
    void exit(libusb_context* ctx) override;
    ssize_t get_device_list(libusb_device*** list) override;
    void free_device_list(libusb_device** list, int unref_devices) override;
    int get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) override;
    int open(libusb_device* dev, libusb_device_handle** handle) override;
    void close(libusb_device_handle* handle) override;
    libusb_device* get_device(libusb_device_handle* handle) override;
    std::uint8_t get_bus_number(libusb_device* dev) override;
    std::uint8_t get_device_address(libusb_device* dev) override;
    int get_port_numbers(libusb_device* dev, std::uint8_t* ports, int length) override;
    int get_configuration(libusb_device_handle* handle, int* configuration) override;
    int get_string_descriptor_ascii(libusb_device_handle* handle, std::uint8_t desc_index,
                                    unsigned char* data, int length) override;
    int set_configuration(libusb_device_handle* handle, int configuration) override;
    int set_auto_detach_kernel_driver(libusb_device_handle* handle, int enable) override;
    int claim_interface(libusb_device_handle* handle, int interface_number) override;
    int clear_halt(libusb_device_handle* handle, unsigned char endpoint) override;
    int bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                      int length, int* actual_length, unsigned int timeout) override;
    void sleep(int ms) override;
    int open_handles() const override { return handles_; }
    int live_contexts() const override { return contexts_; }

  private:
    const trace::entry* answer(const trace::request& q);
    const trace::entry* known(char kind, int device, std::int32_t value = 0);

    trace::recording recording_;
    trace::replay replay_;
    std::int64_t& now_;
    std::vector<std::unique_ptr<libusb_device>> devices_;
    int handles_ = 0;
    int contexts_ = 0;
};

}  // namespace fake_usb
