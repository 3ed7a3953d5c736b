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
  frames_check.py figures FRAMES FIGURES...
      FIGURES are frame_stats_plot --summary outputs (--json arrays or
      "name value" text) holding two sets of figures: first those of the
      frames file FRAMES (.npy, else raw), then those of its capture's
      report. Both count the frames FRAMES holds; the report's corrected
      DSNU figures equal the frames' within their statistical error; the
      report's temporal noise estimate (from meandelta) relates to the
      frames' temporal noise of the stack as stated: equal for Gaussian
      noise once the variance of the frames' common level is taken out,
      never above it; and so does the frames' EMVA 1288 dark noise, which
      takes the common level out itself.
  frames_check.py record NPY STATE STATUS SERIAL RATE [--hard]
      NPY.json, read with the json module, is frame_stats' provenance record
      of NPY: its keys in order, the state STATE, the exit status STATUS
      ("null" while running), the camera's serial number SERIAL ("-": none),
      its counts those of NPY's header, times in UTC, and a frame rate no
      faster than the emulated camera's RATE frames a second, nor slower than
      a quarter of it. With --hard (a run ended by SIGKILL) it may count up
      to one flush (half a second) of frames fewer than the header.
  frames_check.py dark FIGURES SIGMA [SERIAL]
      FIGURES is a frame_stats_plot --summary --json output of one capture
      of the emulated camera with dark noise SIGMA DN: its temporal_noise
      (EMVA 1288's dark noise) is within 1 % of the model's, rounding to
      whole DN included: sqrt(SIGMA^2 + 1/12). With SERIAL, its provenance
      record names the camera with that serial number.
  frames_check.py series DESCRIPTOR [GAIN]
      DESCRIPTOR is a well-formed EMVA 1288 descriptor whose every capture
      is one .npy stack of 160 x 120 frames beside it. With GAIN, the
      photon transfer relation of its bright captures (temporal variance
      against mean, each less its exposure's dark) has that slope within 2 %.

Exits 0 when they agree; otherwise prints why and exits 1.
"""

import glob
import json
import math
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


# The report holds its profiles, deviations and meandelta to 0.1 DN.
REPORT_STEP = 0.1
# Each corrected DSNU part: the values its spread is taken over, and how many
# pixels each averages (the temporal noise left in a value is sigma^2 / (L k)).
DSNU_PARTS = {"dsnu": (19200, 1), "dsnu_pixel": (119 * 159, 1),
              "dsnu_row": (119, 160), "dsnu_col": (159, 120)}


def read_figures(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if text.lstrip().startswith("["):
        return json.loads(text)
    figures = {}
    for line in text.splitlines():
        name, value = line.split()
        figures[name] = None if value == "n/a" else float(value)
    return [figures]


def check_figures(frames_path, figure_paths):
    sets = [f for path in figure_paths for f in read_figures(path)]
    if len(sets) != 2:
        return "%d sets of figures, expected the frames' and the report's" % len(sets)
    frames_fig, report_fig = sets
    if frames_path.endswith(".npy"):
        frames = numpy.load(frames_path)
    else:
        frames = numpy.fromfile(frames_path, "<u2").reshape(-1, 120, 160)
    count = len(frames)
    if frames_fig["frames"] != count or report_fig["frames"] != count:
        return "%s holds %d frames; its figures count %s, the report's %s" % (
            frames_path, count, frames_fig["frames"], report_fig["frames"])
    if count < 50:
        return "%d frames are too few to compare the noise figures" % count

    sigma = frames_fig["temporal_noise_stack"]
    for name, (values, per_value) in DSNU_PARTS.items():
        a, b = frames_fig[name], report_fig[name]
        if a is None or b is None or a <= 0:
            return "%s: %s from the frames, %s from the report" % (name, a, b)
        # Standard error of a spread's square whose values each hold `leak`
        # of temporal noise, plus what the report's rounding may add.
        leak = sigma * sigma / (count * per_value)
        error = math.sqrt((4 * a * a * leak + 2 * leak * leak) / values)
        allowed = 4 * error + 3 * REPORT_STEP ** 2 / 12
        if abs(a * a - b * b) > allowed:
            return "%s: %.4f from the frames, %.4f from the report: their squares differ " \
                   "by more than %.4f" % (name, a, b, allowed)

    # The level common to a frame moves (drift) without changing meandelta;
    # the frames' temporal noise holds its variance.
    level_var = float(frames.reshape(count, -1).mean(axis=1).var(ddof=1))
    offset_free = math.sqrt(max(sigma * sigma - level_var, 0.0))
    estimate = report_fig["temporal_noise_estimate"]
    # Each meandelta is rounded to 0.1 DN; the estimate is its mean times
    # sqrt(pi) / 2. The statistical errors: of sigma over (L - 1) * 19200
    # degrees, of the mean |difference| over as many pairs (relative
    # variance pi / 2 - 1 each).
    samples = (count - 1) * 19200
    error = sigma * math.sqrt(1 / (2 * samples) + (math.pi / 2 - 1) / samples)
    allowed = REPORT_STEP / 2 * math.sqrt(math.pi) / 2 + 4 * error
    if estimate > sigma + allowed or abs(offset_free - estimate) > allowed:
        return "temporal noise %.4f (%.4f without the level's variance %.4f), the " \
               "report's estimate %.4f: more than %.4f apart" % (
                   sigma, offset_free, level_var, estimate, allowed)
    dark = frames_fig["temporal_noise"]
    if abs(dark - offset_free) > 4 * sigma * math.sqrt(2 / samples):
        return "EMVA 1288 dark noise %.4f, the stack's without the level's variance %.4f" % (
            dark, offset_free)
    print("%d frames: figures agree with the report (temporal noise %.4f, without the "
          "level %.4f, EMVA 1288 dark noise %.4f, estimate %.4f within %.4f)" % (
              count, sigma, offset_free, dark, estimate, allowed))
    return None


def check_dark(figure_path, sigma, serial):
    figures = read_figures(figure_path)[0]
    expected = math.sqrt(sigma * sigma + 1 / 12)
    got = figures["temporal_noise"]
    if got is None or abs(got - expected) > 0.01 * expected:
        return "temporal noise %s DN, the model's %.4f DN" % (got, expected)
    if serial is not None:
        record = figures.get("provenance") or {}
        found = (record.get("camera") or {}).get("serial")
        if found != serial:
            return "provenance record names serial %r, not %r" % (found, serial)
    print("temporal noise %.4f DN, the model's %.4f DN%s" % (
        got, expected, "" if serial is None else ", camera " + serial))
    return None


def read_descriptor(path):
    """The captures a descriptor lists: (kind, exposure, photons, frames)."""
    lines = []
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            if line.strip() and not line.startswith("#"):
                lines.append((number, line.split()))
    heads = [words for _, words in lines[:2]]
    if [w[0] for w in heads] != ["v", "n"] or heads[1][2:] != ["160", "120"]:
        raise ValueError("%s: does not begin with a v line and an n line for 160 x 120" % path)
    captures = []
    blocks = lines[2:]
    for at in range(0, len(blocks), 2):
        number, head = blocks[at]
        image = blocks[at + 1][1] if at + 1 < len(blocks) else []
        if {"d": 2, "b": 3}.get(head[0]) != len(head) or image[:1] != ["i"] or len(image) != 2:
            raise ValueError("%s:%d: not a b or d line followed by its i line" % (path, number))
        exposure = float(head[1])
        photons = None if head[0] == "d" or head[2] == "-" else float(head[2])
        frames = numpy.load(os.path.join(os.path.dirname(path), image[1]))
        if frames.dtype != numpy.dtype("<u2") or frames.shape[1:] != (120, 160) or len(frames) < 2:
            raise ValueError("%s: %s %s" % (image[1], frames.shape, frames.dtype))
        captures.append((head[0], exposure, photons, frames))
    return captures


def mean_and_temporal_variance(frames):
    """EMVA 1288's: the mean, and half the variance of the difference of two
    frames less their mean difference, averaged over consecutive pairs."""
    wide = frames.astype(numpy.float64)
    pairs = wide[0:len(wide) // 2 * 2:2] - wide[1:len(wide) // 2 * 2:2]
    pairs -= pairs.mean(axis=(1, 2), keepdims=True)
    return wide.mean(), float((pairs ** 2).mean()) / 2


def check_series(descriptor, gain):
    try:
        captures = read_descriptor(descriptor)
    except (OSError, ValueError) as e:
        return str(e)
    darks = {exposure: mean_and_temporal_variance(frames)
             for kind, exposure, _, frames in captures if kind == "d"}
    bright = [c for c in captures if c[0] == "b"]
    if not bright or any(exposure not in darks for _, exposure, _, _ in bright):
        return "%s: %d bright captures, darks at %s" % (descriptor, len(bright), sorted(darks))
    if gain is None:
        print("%d captures listed" % len(captures))
        return None
    signal, variance = [], []
    for _, exposure, _, frames in bright:
        mean, var = mean_and_temporal_variance(frames)
        signal.append(mean - darks[exposure][0])
        variance.append(var - darks[exposure][1])
    signal, variance = numpy.array(signal), numpy.array(variance)
    slope = float((signal * variance).sum() / (signal * signal).sum())
    if abs(slope - gain) > 0.02 * gain:
        return "photon transfer slope %.4f DN/e-, the camera's gain %.4f" % (slope, gain)
    print("photon transfer slope %.4f DN/e- for a gain of %.4f" % (slope, gain))
    return None


RECORD_KEYS = ["format", "version", "state", "tool", "camera", "frames", "report",
               "started_utc", "ended_utc", "frames_written", "type0_frames",
               "type1_frames", "frame_rate_hz", "exit_status"]
UTC_TIME = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
FLUSH_INTERVAL_S = 0.5


def check_record(npy, state, status, serial, camera_rate, hard):
    def no_constant(name):
        raise ValueError("%s is not JSON" % name)

    with open(npy + ".json", "rb") as f:
        text = f.read().decode("utf-8")
    record = json.loads(text, parse_constant=no_constant)
    if list(record) != RECORD_KEYS or not text.endswith("}\n"):
        return "keys %s, not %s" % (list(record), RECORD_KEYS)
    expected = {
        "format": "frame_stats provenance", "version": 1, "state": state,
        "exit_status": None if status == "null" else int(status),
        "report": "r.txt",
        "frames": {"file": os.path.basename(npy), "format": "npy", "width": 160,
                   "height": 120, "dtype": "<u2"},
    }
    for key, value in expected.items():
        if record[key] != value:
            return "%s is %r, not %r" % (key, record[key], value)
    camera = record["camera"]
    if (camera["vendor_id"], camera["serial"], camera["bus"]) != (
            "0x833c", None if serial == "-" else serial, 1):
        return "camera %r" % camera
    if record["tool"]["name"] != "frame_stats" or not record["tool"]["os"]:
        return "tool %r" % record["tool"]
    ended = record["ended_utc"]
    if not UTC_TIME.match(record["started_utc"]) or (
            (ended is None) != (state == "running")
            or (ended is not None and not (UTC_TIME.match(ended)
                                           and ended >= record["started_utc"]))):
        return "started %r, ended %r" % (record["started_utc"], ended)
    counted = numpy.load(npy, mmap_mode="r").shape[0]
    written = record["frames_written"]
    behind = counted - written
    # The frames of one flush, twice over for a slow machine.
    if behind < 0 or behind > (2 * FLUSH_INTERVAL_S * camera_rate if hard else 0):
        return "%d frames written, the header counts %d" % (written, counted)
    if record["type0_frames"] < written:
        return "%d type-0 frames, %d written" % (record["type0_frames"], written)
    rate = record["frame_rate_hz"]
    if record["type0_frames"] >= 10 and not camera_rate / 4 <= rate <= camera_rate * 1.1:
        return "frame rate %r, the camera sends %g frames a second" % (rate, camera_rate)
    return None


def main(args):
    if len(args) >= 3 and args[0] == "stats":
        problem = check_stats(args[1], args[2], "--upto-last-second" in args[3:])
    elif len(args) == 3 and args[0] == "pngs":
        problem = check_pngs(args[1], args[2])
    elif len(args) >= 3 and args[0] == "figures":
        problem = check_figures(args[1], args[2:])
    elif len(args) in (6, 7) and args[0] == "record":
        problem = check_record(args[1], args[2], args[3], args[4], float(args[5]),
                               "--hard" in args[6:])
    elif len(args) in (3, 4) and args[0] == "dark":
        problem = check_dark(args[1], float(args[2]), args[3] if len(args) == 4 else None)
    elif len(args) in (2, 3) and args[0] == "series":
        problem = check_series(args[1], float(args[2]) if len(args) == 3 else None)
    else:
        print(__doc__, file=sys.stderr)
        return 64
    if problem:
        print("frames_check: " + problem, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
