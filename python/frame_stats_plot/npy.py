"""The header of a NumPy (.npy) file of frames.

`frame_stats --frames NAME.npy` writes a header, then the frames as they are
captured, and brings the header's frame count up to date as it goes.  The
header is read here from its bytes alone, so that the same reading serves a
recorded file and a stream that is still arriving (where the header may not
be whole yet).  Every field is checked at least as strictly as `numpy.load`
checks it (magic string, version, header length, a dict of exactly its three
keys read as a Python literal, never run as code, a boolean fortran_order,
a shape of whole numbers of at least 0), so that anything else fails with
one `NpyError` whose message stays short whatever the header holds.  The
samples are taken as `numpy.load` would take them.
"""

from __future__ import annotations

import ast
import os
import stat
from dataclasses import dataclass

import numpy as np

from .geometry import COLS, ROWS, SAMPLE_DTYPE
from .names import name_bytes

MAGIC = b"\x93NUMPY"
MAX_HEADER = 65536  # bytes; a frame file's header is a short dict
VERSIONS = {1: 2, 2: 4, 3: 4}  # major version (minor 0) -> bytes of its header length
KEYS = {"descr", "fortran_order", "shape"}
SHOWN = 40  # characters of a header's value quoted in a message


class NpyError(ValueError):
    """The header cannot be read: not a .npy file, or a damaged one."""


def has_npy_name(path: str | bytes | os.PathLike) -> bool:
    """True for a name ending in .npy, in any case (NAME.NPY as Windows users
    type it): the rule frame_stats uses to choose a NumPy file over raw
    frames, letters A to Z only."""
    return name_bytes(path)[-4:].lower() == b".npy"


def quoted(value: object) -> str:
    """A header's value as a message quotes it: at most SHOWN characters."""
    try:
        text = repr(value)
    except ValueError:  # Python shows no integer of more than 4,300 digits
        return "(a number too long to show)"
    return text if len(text) <= SHOWN else text[:SHOWN - 3] + "..."


def count_text(n: int) -> str:
    """A count from a header, as a message shows it: a number past 2**64
    (more than any file holds) would be thousands of digits long."""
    return str(n) if n.bit_length() <= 64 else "more than 2**64"


@dataclass(frozen=True)
class NpyHeader:
    """What a well-formed .npy header says."""

    offset: int            # bytes before the first sample
    descr: object          # the sample type as written, e.g. '<u2'
    fortran_order: bool
    shape: tuple[int, ...]

    @property
    def holds_frames(self) -> bool:
        """True for frames as frame_stats writes them: little-endian 16-bit
        samples, C order, shape (frames, ROWS, COLS)."""
        return (_is_sample_type(self.descr) and not self.fortran_order
                and len(self.shape) == 3 and self.shape[1:] == (ROWS, COLS))

    def contents(self) -> str:
        """What the array holds, for messages: ">u2 of shape (3, 160, 120)",
        with ", Fortran order" where it is so."""
        order = ", Fortran order" if self.fortran_order else ""
        return f"{self.type_text()} of shape {quoted(self.shape)}{order}"

    @property
    def frames(self) -> int:
        """The frames the header counts (only when it holds frames)."""
        return self.shape[0]

    def type_text(self) -> str:
        """The sample type as numpy names it ('>u2', '<f4'), for messages."""
        if isinstance(self.descr, str):
            try:
                return np.dtype(self.descr).str
            except Exception:  # numpy parses the text; any failure: not a type it knows
                pass
        return quoted(self.descr)


def _is_sample_type(descr) -> bool:
    if not isinstance(descr, str):
        return False  # a structured type is a list or a dict
    try:
        return np.dtype(descr) == np.dtype(SAMPLE_DTYPE)
    except Exception:  # numpy parses the text; any failure: not a type it knows
        return False


def _fields(text: str) -> tuple[object, bool, tuple[int, ...]]:
    """descr, fortran_order and shape from the header's dict; NpyError."""
    try:
        header = ast.literal_eval(text)
    except (ValueError, SyntaxError, TypeError, MemoryError, RecursionError):
        raise NpyError("its header is not a Python literal") from None
    if not isinstance(header, dict):
        raise NpyError(f"its header is a {type(header).__name__}, not a dict")
    if set(header) != KEYS:
        raise NpyError("its header's keys are not 'descr', 'fortran_order' and 'shape'")
    descr, order, shape = header["descr"], header["fortran_order"], header["shape"]
    if not isinstance(descr, (str, list, dict)):
        raise NpyError(f"its header's descr {quoted(descr)} is not a type")
    if not isinstance(order, bool):
        raise NpyError(f"its header's fortran_order {quoted(order)} is not True or False")
    if not (isinstance(shape, tuple)
            and all(isinstance(n, int) and not isinstance(n, bool) for n in shape)):
        raise NpyError(f"its header's shape {quoted(shape)} is not a tuple of whole numbers")
    for n in shape:
        if n < 0:
            raise NpyError(f"its header's shape {quoted(shape)} holds a length below 0")
    return descr, order, shape


def parse_header(head: bytes) -> NpyHeader | None:
    """The header at the start of `head`, or None while `head` is too short
    to hold all of it.  NpyError if it is not a well-formed .npy header."""
    if head[:len(MAGIC)] != MAGIC[:len(head)]:
        raise NpyError("no .npy header")
    if len(head) < 8:
        return None
    major, minor = head[6], head[7]
    if major not in VERSIONS or minor != 0:
        raise NpyError(f".npy version {major}.{minor} is not known")
    start = 8 + VERSIONS[major]
    if len(head) < start:
        return None
    size = int.from_bytes(head[8:start], "little")
    if size > MAX_HEADER:
        raise NpyError(f"a header of {size:,} bytes (more than {MAX_HEADER:,})")
    if len(head) < start + size:
        return None
    data = head[start:start + size]
    try:
        text = data.decode("utf-8" if major == 3 else "latin-1")
    except UnicodeDecodeError:
        raise NpyError("its version 3 header is not UTF-8") from None
    return NpyHeader(start + size, *_fields(text))


def read_header(f) -> NpyHeader:
    """The header of the open binary file `f`, which is left at its first
    sample.  NpyError if it cannot be read, or if the file ends inside it."""
    head = f.read(12 + MAX_HEADER)
    header = parse_header(head)
    if header is None:
        raise NpyError("the file ends inside its .npy header")
    f.seek(header.offset)
    return header


def is_npy(path) -> bool:
    """True if `path` is a regular file that begins with the NumPy magic
    string.  Anything else (a pipe, a FIFO) is not looked into: what was
    read from it could not be read again."""
    if not stat.S_ISREG(os.stat(path).st_mode):
        return False
    with open(path, "rb") as f:
        return f.read(len(MAGIC)) == MAGIC
