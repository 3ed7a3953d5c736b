#pragma once

// The layout of a trace file (described for users in docs/trace-format.md).
//
// A trace starts with one line of text, "frame_stats trace <version>\n",
// followed by records. Every record is a fixed 32-byte head, all numbers
// little-endian, then `size` bytes of data:
//
//   offset  size  field
//   0       1     kind: one of the letters below
//   1       1     endpoint (bulk transfers, halt clearing), else 0
//   2       2     device: index in the device list, else 0xFFFF
//   4       4     start: milliseconds since the trace began (monotonic clock)
//   8       4     duration: milliseconds the call took
//   12      4     value: signed; what the call was asked (see the kinds)
//   16      4     result: signed; what the call answered
//   20      4     transferred: signed; bytes moved by a bulk transfer
//   24      4     timeout: milliseconds, for a bulk transfer
//   28      4     size: bytes of data that follow the head
//
// From version 2 on, every record ends with a checksum: 4 bytes, the CRC-32
// of every byte of the file before them (trace/trace_checksum.h), so that a
// changed, lost or reordered byte anywhere is found. The end record closes
// every trace that was written whole.
//
// trace_record is a record's head as the writer fills it and the reader
// gives it back; put_record_head and get_record_head are the one place that
// knows where each field stands.

#include <cstdint>

constexpr char trace_magic_line[] = "frame_stats trace ";
// The version the tool writes; readers also read version 1 (no checksums).
constexpr int trace_format_version = 2;
constexpr int trace_record_head_size = 32;
constexpr int trace_checksum_size = 4;
// No record carries more data than this (the largest are frame payloads and
// command-line arguments); a larger size field is a damaged trace.
constexpr std::uint32_t trace_max_record_data = 1U << 20;
constexpr std::uint16_t trace_no_device = 0xFFFF;

// Record kinds. Calls carry the result that libusb answered; `value` is the
// argument that tells one call from another.
namespace trace_kind {
constexpr char version = 'V';            // data: the tool's name and version
constexpr char argument = 'A';           // data: one command-line argument, in order
constexpr char init = 'I';               // libusb_init
constexpr char exit = 'X';               // libusb_exit
constexpr char device_list = 'L';        // libusb_get_device_list; result: count or error
constexpr char free_list = 'F';          // libusb_free_device_list; value: unref flag
constexpr char descriptor = 'D';         // libusb_get_device_descriptor; data: 18 descriptor bytes
constexpr char open = 'O';               // libusb_open
constexpr char bus_number = 'U';         // libusb_get_bus_number; result: the bus
constexpr char address = 'N';            // libusb_get_device_address; result: the address
constexpr char get_configuration = 'Q';  // libusb_get_configuration; transferred: the answer
constexpr char port_numbers = 'P';       // libusb_get_port_numbers; value: room, data: the ports
constexpr char string = 'G';             // libusb_get_string_descriptor_ascii; value: index,
                                         // result: length or error, data: the text
constexpr char close = 'C';              // libusb_close
constexpr char configuration = 'S';      // libusb_set_configuration; value: configuration
constexpr char auto_detach = 'K';        // libusb_set_auto_detach_kernel_driver; value: flag
constexpr char claim = 'M';              // libusb_claim_interface; value: interface
constexpr char clear_halt = 'H';         // libusb_clear_halt; endpoint
constexpr char bulk = 'B';               // libusb_bulk_transfer; value: bytes asked, data: bytes
                                         // sent (OUT) or received (IN)
constexpr char wait = 'W';               // a sleep; value: milliseconds asked
constexpr char stop = 'T';               // a stop signal arrived; value: the signal
constexpr char end = 'E';                // the run ended and the trace is whole
}  // namespace trace_kind

// A record's head. `device` is trace_no_device when the record names none.
struct trace_record {
    char kind = 0;  // a trace_kind letter
    std::uint8_t endpoint = 0;
    std::uint16_t device = trace_no_device;
    std::uint32_t start_ms = 0;
    std::uint32_t duration_ms = 0;
    std::int32_t value = 0;
    std::int32_t result = 0;
    std::int32_t transferred = 0;
    std::uint32_t timeout = 0;

    // A transfer from the device to the host.
    [[nodiscard]] bool is_in() const { return (endpoint & 0x80U) != 0; }
};

// The head of `r`, with `size` bytes of data to follow, into the
// trace_record_head_size bytes at `head`.
void put_record_head(const trace_record& r, std::uint32_t size, std::uint8_t* head);
// The record whose head is at `head`; `size` is set to the bytes of data
// that follow it.
trace_record get_record_head(const std::uint8_t* head, std::uint32_t& size);

// Numbers of `bytes` bytes (at most 4), little-endian.
void put_le(std::uint8_t* at, std::uint32_t value, int bytes);
std::uint32_t get_le(const std::uint8_t* at, int bytes);
