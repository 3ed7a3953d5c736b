"""Read a stack of recorded frames in bounded memory.

`frame_stats --frames FILE` writes the frames it analysed either as a NumPy
file (shape (frames, 120, 160), little-endian uint16) or as raw
little-endian 16-bit frames of 38,400 bytes with no header.  `read_stack`
reads either in chunks of a few frames and keeps only running sums per pixel
(exact integers held in float64, which is exact below 2**53: more than two
million frames of 16-bit squares), so its memory does not grow with the
number of frames.  What it keeps:

- per pixel: sum and sum of squares of the samples, lowest and highest
  sample; sum, sum of squares and lag-one products of the sample less its
  frame's mean (the frame's common level taken out);
- per frame: mean, lowest and highest sample, meandelta as frame_stats
  computes it.

A file that is not what its name or header says fails with `StackError`.
"""

import os
import stat
from dataclasses import dataclass

import numpy as np

from frame_stats_report import COLS, ROWS, Report

PIXELS = ROWS * COLS
FRAME_BYTES = PIXELS * 2
NPY_MAGIC = b"\x93NUMPY"
CHUNK_FRAMES = 32  # about 1.2 MB of samples; the float64 work arrays are 4 times that


class StackError(Exception):
    """A frames file that does not hold what it claims."""


@dataclass
class Stack:
    """What one pass over a frames file leaves."""

    frames: int
    report: Report             # the figures frame_stats would report, unrounded
    mean_frame: np.ndarray     # DN, (ROWS, COLS)
    sigma_map: np.ndarray      # DN, per-pixel temporal standard deviation (n - 1); None if 1 frame
    offset_free_var: float     # DN^2, temporal variance with each frame's mean taken out
    lag1: np.ndarray           # lag-one autocorrelation of each pixel, frame mean taken out
    low: np.ndarray            # lowest sample of each pixel
    high: np.ndarray           # highest sample of each pixel
    frame_mean: np.ndarray     # DN, unrounded mean of each frame
    uncounted: int = 0         # whole frames after those a NumPy header counts, not read


def is_npy(path):
    """True if `path` is a regular file that begins with the NumPy magic
    string.  Anything else (a pipe, a FIFO) is not looked into: what was
    read from it could not be read again."""
    if not stat.S_ISREG(os.stat(path).st_mode):
        return False
    with open(path, "rb") as f:
        return f.read(len(NPY_MAGIC)) == NPY_MAGIC


def _npy_frames(f, size):
    """(frames promised by a NumPy header, whole frames after them); leaves
    f at the first sample.  frame_stats brings the header up to date twice a
    second, so a capture still running, or one ended by a hard kill, leaves
    whole frames after those the header counts."""
    from numpy.lib import format as npformat
    try:
        version = npformat.read_magic(f)
        if version == (1, 0):
            shape, fortran, dtype = npformat.read_array_header_1_0(f)
        elif version in ((2, 0), (3, 0)):
            shape, fortran, dtype = npformat.read_array_header_2_0(f)
        else:
            raise ValueError(f"NumPy format version {version} is not known")
    except ValueError as err:
        raise StackError(f"not a readable NumPy header: {err}") from None
    if (dtype != np.dtype("<u2") or fortran or len(shape) != 3
            or tuple(shape[1:]) != (ROWS, COLS)):
        order = ", Fortran order" if fortran else ""
        raise StackError(f"holds {dtype.str} of shape {tuple(shape)}{order}: expected "
                         f"frames of shape (N, {ROWS}, {COLS}) '<u2' as frame_stats "
                         "writes them")
    frames = shape[0]
    have, need = size - f.tell(), frames * FRAME_BYTES
    if have < need:
        raise StackError(f"truncated: its header promises {frames} frames "
                         f"({need} bytes of samples), the file holds {have}")
    if (have - need) % FRAME_BYTES:
        raise StackError(f"{have - need} bytes after the {frames} frames its header "
                         f"promises, not whole {FRAME_BYTES}-byte frames: not a file "
                         "frame_stats wrote")
    return frames, (have - need) // FRAME_BYTES


def _raw_frames(f, size):
    head = f.read(16)
    f.seek(0)
    if head.startswith(b"FRAME ") or head.startswith(b"\nROW_PROFILE:") \
            or head.startswith(b"ROW_PROFILE:"):
        raise StackError("is a frame_stats report, not raw frames")
    if size % FRAME_BYTES:
        raise StackError(f"{size} bytes is not a whole number of {FRAME_BYTES}-byte frames "
                         f"({size // FRAME_BYTES} frames and {size % FRAME_BYTES} bytes: "
                         "truncated?)")
    return size // FRAME_BYTES


class _Sums:
    """Running sums over the frames, fed a chunk at a time."""

    def __init__(self):
        self.frames = 0
        self.sum = np.zeros(PIXELS)
        self.sumsq = np.zeros(PIXELS)
        self.low = np.full(PIXELS, 65535, dtype=np.uint16)
        self.high = np.zeros(PIXELS, dtype=np.uint16)
        self.rsum = np.zeros(PIXELS)
        self.rsumsq = np.zeros(PIXELS)
        self.rlag = np.zeros(PIXELS)
        self.rfirst = None
        self.prev_x = None
        self.prev_r = None
        self.means, self.mins, self.maxs, self.deltas = [], [], [], []

    def add(self, chunk):
        """chunk: uint16 array of shape (n, PIXELS)."""
        x = chunk.astype(np.float64)
        means = x.sum(axis=1) / PIXELS
        self.means.append(means)
        self.mins.append(chunk.min(axis=1))
        self.maxs.append(chunk.max(axis=1))
        self.sum += x.sum(axis=0)
        self.sumsq += np.einsum("ij,ij->j", x, x)
        np.minimum(self.low, chunk.min(axis=0), out=self.low)
        np.maximum(self.high, chunk.max(axis=0), out=self.high)
        # meandelta: mean absolute change from the previous frame, 0 for the first.
        first = 0.0 if self.prev_x is None else float(np.abs(x[0] - self.prev_x).mean())
        rest = np.abs(np.diff(x, axis=0)).mean(axis=1)
        self.deltas.append(np.concatenate(([first], rest)))
        self.prev_x = x[-1].copy()
        # The sample less its frame's mean: what stays when the whole frame's
        # level moves (drift, flicker), which leaves the spatial pattern alone.
        x -= means[:, None]
        self.rsum += x.sum(axis=0)
        self.rsumsq += np.einsum("ij,ij->j", x, x)
        self.rlag += np.einsum("ij,ij->j", x[1:], x[:-1])
        if self.prev_r is None:
            self.rfirst = x[0].copy()
        else:
            self.rlag += self.prev_r * x[0]
        self.prev_r = x[-1].copy()
        self.frames += len(chunk)

    def stack(self):
        n = self.frames
        mean = self.sum / n
        frame_mean = np.concatenate(self.means)
        deltas = np.concatenate(self.deltas)
        sigma = offset_free = lag1 = None
        if n >= 2:
            # n * sum(x^2) - sum(x)^2 in exact integers, then one division.
            s = self.sum.astype(np.int64).astype(object)
            q = self.sumsq.astype(np.int64).astype(object)
            numerator = np.array(n * q - s * s, dtype=float)
            sigma = np.sqrt(numerator / (n * (n - 1))).reshape(ROWS, COLS)
            rmean = self.rsum / n
            c0 = self.rsumsq - n * rmean * rmean
            # The frame's mean holds 1/PIXELS of the pixel's own noise.
            offset_free = float(np.mean(c0) / (n - 1)) * PIXELS / (PIXELS - 1)
            c1 = (self.rlag - rmean * (2 * self.rsum - self.rfirst - self.prev_r)
                  + (n - 1) * rmean * rmean)
            with np.errstate(invalid="ignore", divide="ignore"):
                lag1 = np.where(c0 > 1e-9 * n, c1 / np.where(c0 > 0, c0, 1), 0.0)
            lag1 = lag1.reshape(ROWS, COLS)
        frame = mean.reshape(ROWS, COLS)
        row_profile = frame.mean(axis=1)
        col_profile = frame.mean(axis=0)
        deviation = frame - row_profile[:, None] - col_profile[None, :] + frame.mean()
        report = Report(np.arange(n), frame_mean, np.concatenate(self.mins).astype(np.int64),
                        np.concatenate(self.maxs).astype(np.int64), deltas,
                        row_profile, col_profile, deviation)
        return Stack(n, report, frame, sigma, offset_free, lag1,
                     self.low.reshape(ROWS, COLS), self.high.reshape(ROWS, COLS), frame_mean)


def _read_chunks(f, frames, sums):
    """Feed `frames` frames to `sums`."""
    buffer = np.empty(CHUNK_FRAMES * PIXELS, dtype="<u2")
    view = memoryview(buffer).cast("B")
    left = frames
    while left > 0:
        want = min(CHUNK_FRAMES, left)
        got = 0
        while got < want * FRAME_BYTES:
            n = f.readinto(view[got:want * FRAME_BYTES])
            if not n:
                break
            got += n
        if got < want * FRAME_BYTES:
            raise StackError(f"ends inside frame {sums.frames + got // FRAME_BYTES}: "
                             "truncated while it was read")
        sums.add(buffer[:want * PIXELS].reshape(want, PIXELS))
        left -= want


def read_stack(path):
    """One pass over the frames file at `path`: a Stack; OSError or StackError."""
    with open(path, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise StackError("not a regular file: frames are read from a recorded file")
        size = os.fstat(f.fileno()).st_size
        npy = f.read(len(NPY_MAGIC)) == NPY_MAGIC
        f.seek(0)
        uncounted = 0
        if npy:
            frames, uncounted = _npy_frames(f, size)
        elif path.lower().endswith(".npy"):
            raise StackError("named .npy but has no NumPy header: not a NumPy file")
        else:
            frames = _raw_frames(f, size)
        if frames == 0:
            raise StackError("holds no frames")
        sums = _Sums()
        _read_chunks(f, frames, sums)
        f.seek(size)
        if f.read(1):
            raise StackError("grew while it was read: read a file whose capture has ended")
    stack = sums.stack()
    stack.uncounted = uncounted
    return stack
