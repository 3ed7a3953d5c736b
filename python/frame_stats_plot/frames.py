"""Read recorded frames: lazily, a chunk at a time, and in one bounded pass.

`frame_stats --frames FILE` writes the frames it analysed either as a NumPy
file (shape (frames, 120, 160), little-endian uint16) or as raw
little-endian 16-bit frames of 38,400 bytes with no header.  `read_frames`
checks such a file and gives a `FrameFile`, which reads its frames only when
asked, a chunk of a few frames at a time.  `read_stack` makes one pass over
the chunks and keeps only running sums per pixel (exact integers held in
float64, which is exact below 2**53: more than two million frames of 16-bit
squares), so its memory does not grow with the number of frames.  What it
keeps:

- per pixel: sum and sum of squares of the samples, lowest and highest
  sample; sum, sum of squares and lag-one products of the sample less its
  frame's mean (the frame's common level taken out);
- per row and per column: sum and sum of squares of its mean less its
  frame's mean, for the temporal row and column noise;
- per frame: mean, lowest and highest sample, meandelta as frame_stats
  computes it;
- over the stack: the two-frame temporal variance of each pair of
  consecutive frames (EMVA 1288's, summed), and how often each sample
  value occurs (for the clipping counts at any bit depth).

A file that is not what its name or header says fails with `StackError`.
A NumPy file is read as `numpy.load` reads it: the frames its header counts
at the moment it is checked.  What follows them, whole frames or part of
one (a capture still running, one ended by a hard kill), is left unread and
counted in `uncounted` and `trailing`.
"""

from __future__ import annotations

import os
import stat
from collections.abc import Iterator
from dataclasses import dataclass

import numpy as np

from .geometry import COLS, FRAME_BYTES, MAX_SAMPLE, PIXELS, ROWS, SAMPLE_DTYPE
from .npy import MAGIC, NpyError, count_text, has_npy_name, read_header
from .report import Report
from .spatial import plain_split

CHUNK_FRAMES = 32  # about 1.2 MB of samples; the float64 work arrays are 4 times that


class StackError(Exception):
    """A frames file that does not hold what it claims."""


_NOT_A_FILE = ("not a regular file (a FIFO, a device): frames are read from a recorded "
               "file; --live shows a stream")


@dataclass
class FrameFile:
    """A checked frames file whose frames are read when asked.

    Iterating gives the frames one at a time (arrays of ROWS x COLS samples);
    `chunks()` gives them a few at a time.  Each reading opens the file anew
    and reads the frames it held when it was checked: for a NumPy file, those
    its header counted then, whatever a capture still running adds.
    """

    path: str
    npy: bool            # a NumPy file (else raw frames)
    frames: int          # the frames read: for a NumPy file, those its header counts
    offset: int          # bytes before the first frame
    size: int            # bytes in the file when it was checked
    uncounted: int = 0   # whole frames after those a NumPy header counts, not read
    trailing: int = 0    # bytes after those: part of a frame, not read

    def __len__(self) -> int:
        return self.frames

    def __iter__(self) -> Iterator[np.ndarray]:
        for chunk in self.chunks():
            yield from chunk

    def chunks(self, size: int = CHUNK_FRAMES) -> Iterator[np.ndarray]:
        """The frames in capture order, as uint16 arrays of shape
        (n, ROWS, COLS) with n at most `size`.  StackError if the file
        changed meanwhile: cut shorter, or raw frames grown."""
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            done = 0
            while done < self.frames:
                want = min(size, self.frames - done)
                chunk = np.empty((want, ROWS, COLS), dtype=SAMPLE_DTYPE)
                view = memoryview(chunk).cast("B")
                got = 0
                while got < len(view):
                    n = f.readinto(view[got:])
                    if not n:
                        break
                    got += n
                if got < want * FRAME_BYTES:
                    raise StackError(f"ends inside frame {done + got // FRAME_BYTES}: "
                                     "truncated while it was read")
                done += want
                yield chunk
            # Raw frames say nothing of how many there are to be: more
            # than were checked means a capture still running.
            f.seek(self.size)
            if not self.npy and f.read(1):
                raise StackError("grew while it was read: read a file whose capture has ended")


def _npy_frames(f):
    """(frames a NumPy header counts, the file's size, offset of the first
    sample).  frame_stats brings the header up to date twice a second, so a
    capture still running, or one ended by a hard kill, leaves frames after
    those the header counts; they are left as numpy.load leaves them."""
    try:
        header = read_header(f)
    except NpyError as err:
        raise StackError(f"not a readable NumPy header: {err}") from None
    if not header.holds_frames:
        raise StackError(f"holds {header.contents()}: expected frames of shape "
                         f"(N, {ROWS}, {COLS}) '<u2' as frame_stats writes them")
    # The size after the header: the frames it counts were written before it.
    size = os.fstat(f.fileno()).st_size
    frames = header.frames
    have, need = size - header.offset, frames * FRAME_BYTES
    if have < need:
        raise StackError(f"truncated: its header promises {count_text(frames)} frames "
                         f"({count_text(need)} bytes of samples), the file holds {have}")
    return frames, size, header.offset


def _raw_frames(f, size):
    head = f.read(16)
    if head.startswith(b"FRAME ") or head.startswith(b"\nROW_PROFILE:") \
            or head.startswith(b"ROW_PROFILE:"):
        raise StackError("is a frame_stats report, not raw frames")
    if size % FRAME_BYTES:
        raise StackError(f"{size} bytes is not a whole number of {FRAME_BYTES}-byte frames "
                         f"({size // FRAME_BYTES} frames and {size % FRAME_BYTES} bytes: "
                         "truncated?)")
    return size // FRAME_BYTES


def unread_note(frames) -> str | None:
    """What a NumPy file (a FrameFile or a Stack) holds beyond the frames
    its header counts, as a note: "the file holds 3 whole frames and 100
    bytes beyond ..."; None when it holds nothing more."""
    parts = []
    if frames.uncounted:
        parts.append(f"{frames.uncounted} whole frame{'' if frames.uncounted == 1 else 's'}")
    if frames.trailing:
        parts.append(f"{frames.trailing:,} byte{'' if frames.trailing == 1 else 's'}")
    if not parts:
        return None
    return (f"the file holds {' and '.join(parts)} beyond the {frames.frames} frames its "
            "NumPy header counts (a capture still running, or ended by a hard kill): read "
            f"the {frames.frames}, as numpy.load does")


def read_frames(path) -> FrameFile:
    """The frames file at `path`, checked but not read: a NumPy file by its
    header, else raw frames.  OSError, or StackError if it does not hold
    whole frames as frame_stats writes them.  A FIFO is refused before it is
    opened, which would wait for a writer: frames are read from a file."""
    path = os.fspath(path)
    if stat.S_ISFIFO(os.stat(path).st_mode):
        raise StackError(_NOT_A_FILE)
    with open(path, "rb") as f:
        if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
            raise StackError(_NOT_A_FILE)
        npy = f.read(len(MAGIC)) == MAGIC
        f.seek(0)
        if npy:
            frames, size, offset = _npy_frames(f)
        elif has_npy_name(path):
            raise StackError("named .npy but has no NumPy header: not a NumPy file")
        else:
            size = os.fstat(f.fileno()).st_size
            frames, offset = _raw_frames(f, size), 0
    after = size - offset - frames * FRAME_BYTES
    if frames == 0 and after:
        raise StackError("holds no frames: its NumPy header counts none yet (a capture "
                         "just begun, or ended by a hard kill)")
    if frames == 0:
        raise StackError("holds no frames")
    return FrameFile(path, npy, frames, offset, size, after // FRAME_BYTES, after % FRAME_BYTES)


@dataclass
class Stack:
    """What one pass over a frames file leaves."""

    frames: int
    report: Report             # the figures frame_stats would report, unrounded
    mean_frame: np.ndarray     # DN, (ROWS, COLS)
    sigma_map: np.ndarray | None   # DN, per-pixel temporal standard deviation (n - 1);
    #                                None for one frame
    offset_free_var: float | None  # DN^2, temporal variance with each frame's mean taken out
    lag1: np.ndarray | None        # lag-one autocorrelation of each pixel, frame mean taken out
    low: np.ndarray            # lowest sample of each pixel
    high: np.ndarray           # highest sample of each pixel
    frame_mean: np.ndarray     # DN, unrounded mean of each frame
    uncounted: int = 0         # whole frames after those a NumPy header counts, not read
    trailing: int = 0          # bytes after those: part of a frame, not read
    # The rest is None for one frame.
    dark_var: float | None = None  # DN^2, EMVA 1288's two-frame temporal variance,
    #                                averaged over the pairs of consecutive frames
    row_var: float | None = None   # DN^2, temporal variance (n - 1) of a row's mean less
    #                                its frame's mean, averaged over the rows
    col_var: float | None = None   # the same of the columns
    histogram: np.ndarray | None = None  # samples of each value 0 .. MAX_SAMPLE
    file: FrameFile | None = None  # the file it was read from

    @property
    def stack_var(self) -> float | None:
        """DN^2: each pixel's variance over the frames (n - 1), averaged over
        the pixels; EMVA 1288's sigma^2_y.stack.  None for one frame."""
        return None if self.sigma_map is None else float(np.mean(self.sigma_map ** 2))


class _Sums:
    """Running sums over the frames, fed a chunk at a time."""

    def __init__(self):
        self.frames = 0
        self.sum = np.zeros(PIXELS)
        self.sumsq = np.zeros(PIXELS)
        self.low = np.full(PIXELS, MAX_SAMPLE, dtype=np.uint16)
        self.high = np.zeros(PIXELS, dtype=np.uint16)
        self.rsum = np.zeros(PIXELS)
        self.rsumsq = np.zeros(PIXELS)
        self.rlag = np.zeros(PIXELS)
        self.rfirst = None
        self.prev_x = None
        self.prev_r = None
        self.means, self.mins, self.maxs, self.deltas = [], [], [], []
        self.pair_sumsq = 0.0
        self.histogram = np.zeros(MAX_SAMPLE + 1, dtype=np.int64)
        # Row and column means less the frame's mean, shifted by the first
        # frame's (which keeps their sums of squares small and exact).
        self.line_shift = None
        self.line_sum = np.zeros(ROWS + COLS)
        self.line_sumsq = np.zeros(ROWS + COLS)

    def add(self, chunk: np.ndarray) -> None:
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
        self.histogram += np.bincount(chunk.ravel(), minlength=MAX_SAMPLE + 1)
        # The change from the previous frame: meandelta (its mean absolute
        # value, 0 for the first frame) and EMVA 1288's two-frame variance,
        # the change less its mean, squared, over each consecutive pair.
        first = self.prev_x is None
        steps = np.empty((len(x) - first, PIXELS))
        np.subtract(x[1:], x[:-1], out=steps[1 - first:])
        if not first:
            np.subtract(x[0], self.prev_x, out=steps[0])
        deltas = np.abs(steps).mean(axis=1)
        self.deltas.append(np.concatenate(([0.0], deltas)) if first else deltas)
        steps -= steps.mean(axis=1, keepdims=True)
        self.pair_sumsq += float(np.einsum("ij,ij->", steps, steps))
        del steps
        self.prev_x = x[-1].copy()
        # The sample less its frame's mean: what stays when the whole frame's
        # level moves (drift, flicker), which leaves the spatial pattern alone.
        x -= means[:, None]
        lines = x.reshape(len(x), ROWS, COLS)
        lines = np.hstack((lines.mean(axis=2), lines.mean(axis=1)))
        if self.line_shift is None:
            self.line_shift = lines[0].copy()
        lines -= self.line_shift
        self.line_sum += lines.sum(axis=0)
        self.line_sumsq += np.einsum("ij,ij->j", lines, lines)
        self.rsum += x.sum(axis=0)
        self.rsumsq += np.einsum("ij,ij->j", x, x)
        self.rlag += np.einsum("ij,ij->j", x[1:], x[:-1])
        if self.prev_r is None:
            self.rfirst = x[0].copy()
        else:
            self.rlag += self.prev_r * x[0]
        self.prev_r = x[-1].copy()
        self.frames += len(chunk)

    def stack(self) -> Stack:
        n = self.frames
        mean = self.sum / n
        frame_mean = np.concatenate(self.means)
        deltas = np.concatenate(self.deltas)
        sigma = offset_free = lag1 = dark = row_var = col_var = None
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
            dark = self.pair_sumsq / (2 * PIXELS * (n - 1))
            lines = (self.line_sumsq - self.line_sum ** 2 / n) / (n - 1)
            row_var, col_var = float(np.mean(lines[:ROWS])), float(np.mean(lines[ROWS:]))
        frame = mean.reshape(ROWS, COLS)
        row_profile, col_profile, deviation = plain_split(frame)
        report = Report(np.arange(n), frame_mean, np.concatenate(self.mins).astype(np.int64),
                        np.concatenate(self.maxs).astype(np.int64), deltas,
                        row_profile, col_profile, deviation)
        return Stack(n, report, frame, sigma, offset_free, lag1,
                     self.low.reshape(ROWS, COLS), self.high.reshape(ROWS, COLS), frame_mean,
                     dark_var=dark, row_var=row_var, col_var=col_var,
                     histogram=self.histogram)


def read_stack(source) -> Stack:
    """One pass over a frames file (a path or a FrameFile): a Stack;
    OSError or StackError."""
    frames = source if isinstance(source, FrameFile) else read_frames(source)
    sums = _Sums()
    for chunk in frames.chunks():
        sums.add(chunk.reshape(len(chunk), PIXELS))
    stack = sums.stack()
    stack.uncounted, stack.trailing = frames.uncounted, frames.trailing
    stack.file = frames
    return stack
