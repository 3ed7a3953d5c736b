/*
 * Builds one command packet: the low byte of word, then command_tag, and in 8-byte packets the
 * argument's low byte at offset 4, with every other byte zero. It sends the packet to the command
 * endpoint of g_h, then reads and discards one reply.
 */
#include "device/command.h"

#include <libusb.h>

#include <algorithm>
#include <iterator>

#include "device/connection.h"
#include "device/protocol.h"
#include "device/usb_trace.h"

void sendcmd(std::uint32_t word, int argument, int length) {
    unsigned char packet[command_with_argument_length] = {};
    packet[0] = static_cast<unsigned char>(word & 0xFF);
    std::copy(std::begin(command_tag), std::end(command_tag), packet + 1);
    if (length == command_with_argument_length) {
        packet[4] = static_cast<unsigned char>(argument & 0xFF);
    }

    int transferred = 0;
    if (traced_bulk_transfer(g_h, command_endpoint, packet, length, &transferred,
                             command_timeout_ms) != 0) {
        // A failed send skips the reply read, so no time is spent waiting for an answer to a
        // command that never went out.
        return;
    }
    unsigned char reply[reply_buffer_size];
    traced_bulk_transfer(g_h, reply_endpoint, reply, sizeof reply, &transferred,
                         command_timeout_ms);
}
