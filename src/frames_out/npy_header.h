#pragma once

// The NumPy format (.npy, version 1.0) header of an array of `frames` 120 x
// 160 little-endian uint16 frames. Its length is fixed, room included for
// the largest count, so that the header can be rewritten in place as frames
// are added; the pixel data always starts right after it.
constexpr int npy_header_size = 128;

void format_npy_header(char (&out)[npy_header_size], int frames);
