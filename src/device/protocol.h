#pragma once

// The device's protocol: its USB identity and resources, the command words,
// the frame header, the buffers, the waits and the synchronisation budget.
// The frame's pixel layout is in analysis/frame_geometry.h; the start-up
// sequence is the table in stream_control.cpp.

#include <cstdint>

constexpr unsigned short device_vendor_id = 0x833C;
constexpr int first_configuration = 2;
constexpr int working_configuration = 1;
constexpr int device_interface = 0;

constexpr unsigned char command_endpoint = 0x03;  // bulk OUT: command packets
constexpr unsigned char reply_endpoint = 0x82;    // bulk IN: one reply per command
constexpr unsigned char frame_endpoint = 0x81;    // bulk IN: frame headers and payloads

constexpr unsigned int command_timeout_ms = 2000;
constexpr unsigned int frame_timeout_ms = 200;

// Command words: the low byte is the command code, the upper bytes are the
// fixed tag that every command packet carries in bytes 1 to 3. A packet is 4
// bytes, or 8 with the argument in byte 4.
constexpr unsigned char command_tag[] = {0xB6, 0xB6, 0x6B};
constexpr int command_length = 4;
constexpr int command_with_argument_length = 8;
// The start-up sequence's commands; what each one does inside the device is
// not known, so they keep their codes.
constexpr std::uint32_t cmd_6b = 0x6BB6B66B;
constexpr std::uint32_t cmd_6c = 0x6BB6B66C;
constexpr std::uint32_t cmd_6f = 0x6BB6B66F;
constexpr std::uint32_t cmd_72 = 0x6BB6B672;  // with an argument; start-up sends it with 0
constexpr std::uint32_t cmd_73 = 0x6BB6B673;
// cmd_72 with this argument nudges a device that streams other frames on to
// type 0 (sent once while synchronising).
constexpr std::uint32_t cmd_nudge = cmd_72;
constexpr int nudge_argument = 1;
constexpr std::uint32_t cmd_stop = 0x6BB6B674;  // ends the frame stream

// Buffers as large as the longest transfer the device sends on each
// endpoint, so that no transfer overflows.
constexpr int reply_buffer_size = 4096;     // a command's reply
constexpr int header_buffer_size = 64;      // a frame header
constexpr int payload_buffer_size = 40000;  // a frame payload

// Frame header: at least min_header_size bytes, opening with the magic. A
// payload of fewer than min_payload_size bytes is rejected.
constexpr int min_header_size = 28;
constexpr int min_payload_size = 38400;
constexpr std::uint32_t frame_magic = 0x1BB1B11B;
// The header's 32-bit sequence value, which tells a new frame from a repeated
// header, and its type byte (0: a frame to analyse).
constexpr int header_sequence_offset = 4;
constexpr int header_type_offset = 12;

// Waits, in milliseconds. The start-up sequence's pauses, which the device
// is given between its commands: before the second 0x72, before 0x73, and
// after it for the stream to start before the first frame read.
constexpr int startup_repeat_wait_ms = 100;
constexpr int startup_before_73_wait_ms = 300;
constexpr int startup_settle_ms = 700;
// After a read that brought no frame, so that a silent device is not asked
// again at once, over and over.
constexpr int empty_read_wait_ms = 10;
// After the nudge, so that the device has time to act on it before the next
// read.
constexpr int nudge_wait_ms = 200;
// Before the stop sequence: a pause after the last frame read before the
// halts are cleared and the device is told to stop.
constexpr int before_stop_wait_ms = 300;

// Synchronisation: reads before giving up on a type-0 frame, and the
// accepted frame after which the device is nudged.
constexpr int sync_attempts = 120;
constexpr int sync_nudge_at = 10;
