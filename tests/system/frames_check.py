#!/usr/bin/env python3
"""Checks frames written by frame_stats --frames with readers of their own.

  frames_check.py stats NPY REPORT [--upto-last-second]
      numpy.load(NPY) holds one frame per FRAME line of REPORT, and each
      frame's mean, min, max and meandelta, recomputed here, are the line's.
      With --upto-last-second (a run ended by a hard kill) the file and the
      report may each lack their last frames; the frames both hold must agree.
  frames_check.py pngs NPY DIR
      The 16-bit grayscale PNG images in DIR (sorted by name) hold exactly the
      pixels of the frames in NPY, in order.

Exits 0 when they agree; otherwise prints why and exits 1.
"""

import glob
import os
import re
import struct
import sys
import zlib

import numpy

FRAME_LINE = re.compile(
    r"FRAME (\d+) type0 mean=(\S+) min=(\d+) max=(\d+) meandelta=(\S+)$")


def frame_lines(report):
    lines = []
    with open(report, encoding="ascii") as f:
        for line in f:
            m = FRAME_LINE.match(line.rstrip("\n"))
            if m:
                lines.append(m.groups()[1:])
    return lines


def recomputed(frame, previous):
    wide = frame.astype(numpy.int64)
    delta = 0.0
    if previous is not None:
        delta = float(numpy.abs(wide - previous.astype(numpy.int64)).sum()) / 19200.0
    # Python formats floats correctly rounded, ties to even, as the report must.
    return ("%.0f" % (int(wide.sum()) / 19200.0), str(int(frame.min())),
            str(int(frame.max())), "%.1f" % delta)


def check_stats(npy, report, upto_last_second):
    frames = numpy.load(npy)
    if frames.dtype != numpy.dtype("<u2") or frames.shape[1:] != (120, 160):
        return "%s: %s %s, not (N, 120, 160) <u2" % (npy, frames.shape, frames.dtype)
    lines = frame_lines(report)
    if upto_last_second:
        if len(frames) == 0 or len(lines) == 0:
            return "%d frames and %d lines: nothing survived" % (len(frames), len(lines))
        count = min(len(frames), len(lines))
    else:
        count = len(frames)
        if len(lines) != count:
            return "%d frames in %s, %d frame lines in %s" % (count, npy, len(lines), report)
    previous = None
    for i in range(count):
        mine = recomputed(frames[i], previous)
        if mine != tuple(lines[i]):
            return "frame %d: recomputed %s, the report says %s" % (i, mine, lines[i])
        previous = frames[i]
    print("%d frames agree with the report" % count)
    return None


def read_png16(path):
    """The pixels of a 16-bit grayscale PNG, as a 2-D uint16 array."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("%s: not a PNG" % path)
    at, idat, header = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 16 or colour != 0 or interlace != 0:
        raise ValueError("%s: not 16-bit grayscale without interlace" % path)
    raw = zlib.decompress(idat)
    stride, bpp = 2 * width, 2
    rows = numpy.zeros((height, stride), numpy.uint8)
    prior = numpy.zeros(stride, numpy.int32)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = numpy.frombuffer(raw, numpy.uint8, stride, y * (stride + 1) + 1).astype(numpy.int32)
        out = numpy.zeros(stride, numpy.int32)
        if kind == 0:
            out = line
        elif kind == 2:
            out = (line + prior) & 0xFF
        else:
            for x in range(stride):
                left = out[x - bpp] if x >= bpp else 0
                up = prior[x]
                corner = prior[x - bpp] if x >= bpp else 0
                if kind == 1:
                    predicted = left
                elif kind == 3:
                    predicted = (left + up) // 2
                elif kind == 4:
                    p = left + up - corner
                    pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                    predicted = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                else:
                    raise ValueError("%s: unknown row filter %d" % (path, kind))
                out[x] = (line[x] + predicted) & 0xFF
        rows[y] = out
        prior = out
    return rows.view(">u2").reshape(height, width).astype(numpy.uint16)


def check_pngs(npy, directory):
    frames = numpy.load(npy)
    images = sorted(glob.glob(os.path.join(directory, "*.png")))
    if len(images) != len(frames):
        return "%d images in %s, %d frames in %s" % (len(images), directory, len(frames), npy)
    for i, image in enumerate(images):
        pixels = read_png16(image)
        if pixels.shape != (120, 160):
            return "%s: %s pixels" % (image, pixels.shape)
        if not numpy.array_equal(pixels, frames[i]):
            where = numpy.argwhere(pixels != frames[i])[0]
            return "%s: pixel %s is %d, frame %d holds %d" % (
                image, tuple(where), pixels[tuple(where)], i, frames[i][tuple(where)])
    print("%d images equal the frames" % len(images))
    return None


def main(args):
    if len(args) >= 3 and args[0] == "stats":
        problem = check_stats(args[1], args[2], "--upto-last-second" in args[3:])
    elif len(args) == 3 and args[0] == "pngs":
        problem = check_pngs(args[1], args[2])
    else:
        print(__doc__, file=sys.stderr)
        return 64
    if problem:
        print("frames_check: " + problem, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
