#!/usr/bin/env python3
"""Writes the seed headers of npy_header_fuzz.py into fuzz/npy_corpus/.

Each seed is a .npy header alone (the fuzzer reads a header that counts a
few frames also with those frames after it): the headers numpy and
frame_stats write, in each format version, and one for each field a crafted
header can get wrong.
"""

import os

HERE = os.path.dirname(os.path.abspath(__file__))


def header(text, major=1, minor=0, pad=True):
    """A header of the dict `text` as numpy lays it out: padded with spaces
    to a multiple of 64 bytes and ended by a line break."""
    body = text.encode("latin-1" if major < 3 else "utf-8")
    width = 2 if major == 1 else 4
    if pad:
        body += b" " * (-(8 + width + len(body) + 1) % 64)
    body += b"\n"
    return b"\x93NUMPY" + bytes([major, minor]) + len(body).to_bytes(width, "little") + body


def frames(count, descr="'<u2'", order="False", shape=None):
    shape = shape or f"({count}, 120, 160)"
    return "{" + f"'descr': {descr}, 'fortran_order': {order}, 'shape': {shape}, " + "}"


SEEDS = {
    # What frame_stats and numpy write.
    "frames_0": header(frames(0)),
    "frames_1": header(frames(1)),
    "frames_3": header(frames(3)),
    "version_2": header(frames(2), major=2),
    "version_3": header(frames(1), major=3),
    "pipe_u2": header(frames(1, descr="'|u2'")),
    "unpadded": header(frames(1), pad=False),
    # One field wrong each.
    "negative_count": header(frames(-5)),
    "huge_count": header(frames(2**70)),
    "bool_count": header(frames(True)),
    "float_count": header(frames(1.0)),
    "turned": header(frames(1, shape="(1, 160, 120)")),
    "two_dimensions": header(frames(1, shape="(120, 160)")),
    "list_shape": header(frames(1, shape="[1, 120, 160]")),
    "big_endian": header(frames(1, descr="'>u2'")),
    "float_samples": header(frames(1, descr="'<f4'")),
    "structured": header(frames(1, descr="[('a', '<u2')]")),
    "fortran": header(frames(1, order="True")),
    "order_zero": header(frames(1, order="0")),
    "extra_key": header("{'descr': '<u2', 'fortran_order': False, 'shape': (1, 120, 160), "
                        "'x': 1}"),
    "missing_key": header("{'descr': '<u2', 'shape': (1, 120, 160)}"),
    "not_a_dict": header("[1, 120, 160]"),
    "code": header("{'descr': __import__('os').getcwd(), 'fortran_order': False, "
                   "'shape': (1, 120, 160)}"),
    "version_0": header(frames(1), major=0),
    "minor_1": header(frames(1), minor=1),
    "length_past_end": header(frames(1))[:8] + b"\xff\x7f" + header(frames(1))[10:],
    "not_utf8": header(frames(1), major=3)[:12] + b"\xff" + header(frames(1), major=3)[13:],
}


def main():
    folder = os.path.join(HERE, "npy_corpus")
    os.makedirs(folder, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
