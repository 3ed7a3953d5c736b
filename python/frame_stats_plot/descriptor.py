"""The descriptor file of an EMVA 1288 measurement: which captures make a
light series, at what exposure and light.

A plain text file, one item a line, as the standard's Releases 3.0, 3.1 and
4.0 write it:

    # a comment
    v 4.0                    the release the measurement follows
    n 12 640 480             bits per pixel, width, height of every image
    b 40000.0 120.0          a bright capture: exposure time (ns), photons per pixel
    i images\\b_000_1.tif     an image of the capture above, relative to the file
    i images\\b_000_2.tif
    d 40000.0                a dark capture: exposure time (ns)
    i images\\d_000_1.tif
    l InterfaceType GigE     information for a written report (kept, not used)

An unknown photon count is written `-` or left out.  Paths are relative to
the descriptor, with either slash.  Our extension: an `i` line naming a
`.npy` or `.raw` stack that `frame_stats --frames` recorded stands for all
its frames.  `read_descriptor` checks the file's form; `captures` (in
`images`) checks what each `i` line names.
"""

from __future__ import annotations

import math
import os
import re
from dataclasses import dataclass, field

from .names import shown

MAX_DESCRIPTOR_BYTES = 16 << 20  # tens of thousands of lines; more is not a descriptor
KNOWN_VERSIONS = ("3.0", "3.1", "4.0")
STACK_TYPES = (".npy", ".raw")

_NUMBER_RE = re.compile(r"[-+]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]+)?")
# The first line of a descriptor: a comment or one of its items.
_FIRST_LINE_RE = re.compile(rb"(#|[vnbdil](?:[ \t]|$))")


class DescriptorError(Exception):
    """A descriptor, or a capture it names, that cannot be read as a light
    series; `line` is 1-based, or None for the file as a whole."""

    def __init__(self, line: int | None, message: str):
        super().__init__(message if line is None else f"line {line}: {message}")
        self.line = line


@dataclass
class Source:
    """One `i` line: an image, or a stack of frames."""

    text: str    # the path as written
    path: str    # the path to open
    line: int

    @property
    def shown(self) -> str:
        """The path as messages show it: control characters escaped."""
        return shown(self.text)

    @property
    def stack(self) -> bool:
        return os.path.splitext(self.path)[1].lower() in STACK_TYPES


@dataclass
class Capture:
    """A `b` or `d` line and the images or stacks that follow it."""

    bright: bool
    exposure_ns: float
    photons: float | None    # per pixel during the exposure; None: unknown; dark: 0
    line: int
    sources: list[Source] = field(default_factory=list)

    @property
    def exposure_s(self) -> float:
        return self.exposure_ns * 1e-9

    def same_level(self, other: Capture) -> bool:
        """The same kind, exposure and known photon count: a level that
        comes twice."""
        return (self.bright == other.bright and self.exposure_ns == other.exposure_ns
                and self.photons == other.photons
                and (not self.bright or self.photons is not None))


@dataclass
class Descriptor:
    path: str
    version: str | None
    bits: int
    width: int
    height: int
    n_line: int
    captures: list[Capture]
    info: dict[str, str]     # the l lines

    @property
    def top_code(self) -> int:
        return (1 << self.bits) - 1


def is_descriptor(path) -> bool:
    """True if `path` is a regular file whose first line (after a byte order
    mark and blank lines) is a comment or a descriptor item.  frame_stats
    reports begin with "FRAME" or "ROW_PROFILE:", and frames are binary."""
    try:
        if not os.path.isfile(path):
            return False
        with open(path, "rb") as f:
            head = f.read(4096)
    except OSError:
        return False
    if head.startswith(b"\xef\xbb\xbf"):
        head = head[3:]
    first = head.lstrip(b" \t\r\n").split(b"\n", 1)[0].rstrip(b"\r")
    return bool(first) and first.isascii() and bool(_FIRST_LINE_RE.match(first))


def _number(text: str, line: int, what: str) -> float:
    value = float(text) if _NUMBER_RE.fullmatch(text) else math.nan
    if not math.isfinite(value):
        raise DescriptorError(line, f"{what} '{shown(text)}' is not a number")
    if value < 0:
        raise DescriptorError(line, f"{what} {text} is negative")
    return value


def _whole(text: str, line: int, what: str, low: int, high: int) -> int:
    if not re.fullmatch(r"[0-9]+", text) or not low <= int(text) <= high:
        raise DescriptorError(line, f"{what} '{shown(text)}' is not a whole number from {low} "
                              f"to {high}")
    return int(text)


def _source(directory: str, text: str, line: int) -> Source:
    # Written on Windows with backslashes, read anywhere.
    native = text.replace("\\", "/").replace("/", os.sep)
    return Source(text, native if os.path.isabs(native) else os.path.join(directory, native),
                  line)


def parse_descriptor(data: bytes, path: str = "descriptor.txt") -> Descriptor:
    """A Descriptor from the bytes of a descriptor file at `path` (image
    paths are relative to its directory); DescriptorError if it does not
    fit."""
    if len(data) > MAX_DESCRIPTOR_BYTES:
        raise DescriptorError(None, f"larger than {MAX_DESCRIPTOR_BYTES >> 20} MB: not a "
                              "descriptor file")
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    directory = os.path.dirname(os.fspath(path))
    version = geometry = None
    n_line = 0
    captures: list[Capture] = []
    info: dict[str, str] = {}
    for number, raw in enumerate(data.split(b"\n"), start=1):
        try:
            text = raw.decode("utf-8").rstrip("\r")
        except UnicodeDecodeError:
            raise DescriptorError(number, "not UTF-8 text") from None
        words = text.split()
        if not words or words[0].startswith("#"):
            continue
        key, values = words[0], words[1:]
        if key == "i":
            if not captures:
                raise DescriptorError(number, "an i line before any b or d line: whose "
                                      "image is it?")
            if not values:
                raise DescriptorError(number, "an i line without a path")
            captures[-1].sources.append(_source(directory, text.strip()[1:].strip(), number))
        elif key in ("b", "d"):
            if geometry is None:
                raise DescriptorError(number, f"a {key} line before the n line: the n line "
                                      "(bits, width, height) comes first")
            _end_capture(captures)
            bright = key == "b"
            most = 2 if bright else 1
            if not 1 <= len(values) <= most:
                form = "b EXPOSURE_NS PHOTONS" if bright else "d EXPOSURE_NS"
                raise DescriptorError(number, f"expected '{form}', found '{shown(text.strip())}'")
            exposure = _number(values[0], number, "exposure time")
            photons: float | None = 0.0
            if bright:
                photons = None
                if len(values) == 2 and values[1] != "-":
                    photons = _number(values[1], number, "photon count")
            captures.append(Capture(bright, exposure, photons, number))
        elif key == "n":
            if geometry is not None:
                raise DescriptorError(number, f"a second n line (the first is line {n_line})")
            if len(values) != 3:
                raise DescriptorError(number, "expected 'n BITS WIDTH HEIGHT', found "
                                      f"'{shown(text.strip())}'")
            geometry = (_whole(values[0], number, "bits per pixel", 1, 16),
                        _whole(values[1], number, "width", 1, 1 << 16),
                        _whole(values[2], number, "height", 1, 1 << 16))
            n_line = number
        elif key == "v":
            if len(values) != 1:
                raise DescriptorError(number, "expected 'v VERSION', found "
                                      f"'{shown(text.strip())}'")
            if values[0] not in KNOWN_VERSIONS:
                raise DescriptorError(number, f"release '{shown(values[0])}' of the standard is "
                                      "not "
                                      f"one this reader knows ({', '.join(KNOWN_VERSIONS)})")
            version = values[0]
        elif key == "l":
            info[values[0] if values else ""] = " ".join(values[1:])
        else:
            raise DescriptorError(number, f"'{shown(key)}' does not begin a descriptor line "
                                  "(v, n, "
                                  "b, d, i, l or # for a comment)")
    _end_capture(captures)
    if geometry is None:
        raise DescriptorError(None, "no n line (bits, width, height): not a descriptor file")
    if not any(not c.bright for c in captures):
        raise DescriptorError(None, "no dark capture (a d line): the dark level and noise "
                              "of every figure come from one")
    if not any(c.bright for c in captures):
        raise DescriptorError(None, "no bright capture (a b line): nothing was lit")
    return Descriptor(os.fspath(path), version, *geometry, n_line, captures, info)


def _end_capture(captures: list[Capture]) -> None:
    if captures and not captures[-1].sources:
        raise DescriptorError(captures[-1].line, "a capture without images (no i line "
                              "follows it)")


def read_descriptor(path) -> Descriptor:
    """The descriptor file at `path`; OSError or DescriptorError."""
    with open(path, "rb") as f:
        return parse_descriptor(f.read(MAX_DESCRIPTOR_BYTES + 1), os.fspath(path))
