#pragma once

// The device's protocol: its USB identity and resources, the command words,
// the frame header and the synchronisation budget. The frame's pixel layout
// is in analysis/frame_geometry.h; the start-up sequence is the table in
// stream_control.cpp.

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
// fixed tag 0xB6 0xB6 0x6B that every command packet carries.
constexpr std::uint32_t cmd_6b = 0x6BB6B66B;
constexpr std::uint32_t cmd_6c = 0x6BB6B66C;
constexpr std::uint32_t cmd_6f = 0x6BB6B66F;
constexpr std::uint32_t cmd_72 = 0x6BB6B672;  // 8 bytes; argument 1 nudges the device to type 0
constexpr std::uint32_t cmd_73 = 0x6BB6B673;
constexpr std::uint32_t cmd_74 = 0x6BB6B674;  // stop

// Frame header: at least min_header_size bytes, opening with the magic. A
// payload of fewer than min_payload_size bytes is rejected.
constexpr int min_header_size = 28;
constexpr int min_payload_size = 38400;
constexpr std::uint32_t frame_magic = 0x1BB1B11B;

// Synchronisation: reads before giving up on a type-0 frame, and the
// accepted frame after which the device is nudged with command 0x72.
constexpr int sync_attempts = 120;
constexpr int sync_nudge_at = 10;
