"""The header of a NumPy (.npy) file of frames.

`frame_stats --frames NAME.npy` writes a header, then the frames as they are
captured, and brings the header's frame count up to date as it goes.  The
header is read here from its bytes alone, so that the same reading serves a
recorded file and a stream that is still arriving (where the header may not
be whole yet).  The samples are taken as `numpy.load` would take them.
"""

from __future__ import annotations

import ast
import os
import stat
from dataclasses import dataclass

import numpy as np

from .geometry import COLS, ROWS, SAMPLE_DTYPE

MAGIC = b"\x93NUMPY"
MAX_HEADER = 65536  # bytes; a frame file's header is a short dict


class NpyError(ValueError):
    """The header cannot be read: not a .npy file, or a damaged one."""


@dataclass(frozen=True)
class NpyHeader:
    """What a .npy header says."""

    offset: int            # bytes before the first sample
    descr: object          # the sample type as written, e.g. '<u2'
    fortran_order: object
    shape: object

    @property
    def holds_frames(self) -> bool:
        """True for frames as frame_stats writes them: little-endian 16-bit
        samples, C order, shape (frames, ROWS, COLS)."""
        shape = self.shape
        return (_is_sample_type(self.descr) and self.fortran_order is False
                and isinstance(shape, tuple) and len(shape) == 3
                and all(isinstance(n, int) and n >= 0 for n in shape)
                and shape[1:] == (ROWS, COLS))

    @property
    def frames(self) -> int:
        """The frames the header counts (only when it holds frames)."""
        return self.shape[0]

    def type_text(self) -> str:
        """The sample type as numpy names it ('>u2', '<f4'), for messages."""
        try:
            return np.dtype(self.descr).str
        except (TypeError, ValueError):
            return repr(self.descr)


def _is_sample_type(descr) -> bool:
    try:
        return isinstance(descr, str) and np.dtype(descr) == np.dtype(SAMPLE_DTYPE)
    except (TypeError, ValueError):
        return False


def parse_header(head: bytes) -> NpyHeader | None:
    """The header at the start of `head`, or None while `head` is too short
    to hold all of it.  NpyError if it is not a .npy header."""
    if len(head) < 10:
        if MAGIC.startswith(head[:len(MAGIC)]):
            return None
        raise NpyError("no .npy header")
    if head[:len(MAGIC)] != MAGIC:
        raise NpyError("no .npy header")
    major = head[6]
    if major == 1:
        size, start = int.from_bytes(head[8:10], "little"), 10
    elif major in (2, 3):
        if len(head) < 12:
            return None
        size, start = int.from_bytes(head[8:12], "little"), 12
    else:
        raise NpyError(f".npy version {major} is not known")
    if size > MAX_HEADER:
        raise NpyError(f"a header of {size:,} bytes")
    if len(head) < start + size:
        return None
    try:
        header = ast.literal_eval(head[start:start + size].decode("latin-1"))
        fields = header["descr"], header["fortran_order"], header["shape"]
    except (ValueError, SyntaxError, KeyError, TypeError, MemoryError, RecursionError):
        raise NpyError("its .npy header cannot be read") from None
    return NpyHeader(start + size, *fields)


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
