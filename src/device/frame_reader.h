#pragma once

#include <cstdint>

#include "device/protocol.h"

// Tries to receive one new frame: a header, checked for the magic and for a
// sequence value other than the last accepted one, then the payload straight
// into `buffer` (payload_buffer_size bytes). Answers 1 and sets `type` to the
// header's type byte when a complete new frame arrived, 0 otherwise (`type`
// untouched; the buffer may hold part of a rejected payload).
int read_frame(unsigned char* buffer, int& type);

// libusb's answer to the last transfer read_frame made (0, or an error such as
// LIBUSB_ERROR_TIMEOUT or LIBUSB_ERROR_NO_DEVICE): why frames are missing.
int last_frame_transfer_status();
