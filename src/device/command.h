#pragma once

#include <cstdint>

// Sends one command packet of `length` bytes (4 or 8; the argument's low byte
// goes out only in 8-byte packets) and, if the send succeeded, drains one
// reply. Neither outcome is reported.
void sendcmd(std::uint32_t word, int argument, int length);
