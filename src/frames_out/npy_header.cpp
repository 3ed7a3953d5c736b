#include "frames_out/npy_header.h"

#include <cstdio>
#include <cstring>

#include "analysis/frame_geometry.h"

void format_npy_header(char (&out)[npy_header_size], int frames) {
    // Magic, version 1.0, then the length of the text that follows (little
    // endian); the text is a Python dict padded with spaces and ended by a
    // line break, so that the data starts on a 64-byte boundary.
    constexpr int lead = 10;
    constexpr int text_length = npy_header_size - lead;
    std::memcpy(out, "\x93NUMPY\x01\x00", 8);
    out[8] = static_cast<char>(text_length & 0xff);
    out[9] = static_cast<char>(text_length >> 8);
    char text[text_length + 1];
    const int used = std::snprintf(
        text, sizeof text, "{'descr': '<u2', 'fortran_order': False, 'shape': (%d, %d, %d), }",
        frames, frame_height, frame_width);
    std::memset(out + lead, ' ', text_length);
    std::memcpy(out + lead, text, static_cast<std::size_t>(used));
    out[npy_header_size - 1] = '\n';
}
