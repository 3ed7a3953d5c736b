"""Frame streams as frame_stats --frames writes them, read as they come.

A raw stream is little-endian 16-bit frames of 160 x 120 pixels, 38,400
bytes each, with no header; a .npy file holds the same frames after its
header.  `FrameSource` reads one in a thread of its own, as fast as it
comes, and keeps only the newest two whole frames: whoever looks at them
takes the newest and never holds up the writer.
"""

from __future__ import annotations

import os
import stat
import threading
import time

from .geometry import COLS, FRAME_BYTES, ROWS
from .npy import NpyError, has_npy_name, parse_header

READ_CHUNK = 4 * FRAME_BYTES
FOLLOW_POLL = 0.05       # s between looks at a file that has not grown
STILL_AFTER = 1.0        # s without growth before a partial frame at a file's end is told


class StreamError(Exception):
    """The input is not a frame stream, or it ended inside a frame."""


def thousands(n):
    return f"{n:,}"


class FrameCutter:
    """Cuts bytes into frames, keeping only the newest two whole ones."""

    def __init__(self, first_index=0):
        self.count = first_index    # whole frames seen, counting any skipped at the start
        self.newest = None          # bytes of frame count - 1
        self.previous = None        # bytes of frame count - 2, if it was seen
        self.tail = b""             # the start of the next frame

    def feed(self, data):
        buf = self.tail + data if self.tail else data
        whole = len(buf) // FRAME_BYTES
        if whole:
            end = whole * FRAME_BYTES
            self.previous = (bytes(buf[end - 2 * FRAME_BYTES:end - FRAME_BYTES])
                             if whole >= 2 else self.newest)
            self.newest = bytes(buf[end - FRAME_BYTES:end])
            self.count += whole
            buf = buf[end:]
        self.tail = bytes(buf)


def parse_npy_header(head: bytes) -> int | None:
    """Offset of the data in a .npy file of frames, from its first bytes;
    None while the header is not yet whole.  StreamError if it is not such
    a file: little-endian uint16, C order, shape (frames, 120, 160)."""
    try:
        header = parse_header(head)
    except NpyError as err:
        _not_npy(str(err))
    if header is None:
        return None
    if not header.holds_frames:
        _not_npy(f"it holds {header.contents()}")
    return header.offset


def _inside_frame(what, count, tail):
    return (f"the {what} ends inside frame {count}: {thousands(tail)} of "
            f"{thousands(FRAME_BYTES)} bytes")


def _not_npy(why):
    raise StreamError(f"not a .npy of {ROWS} x {COLS} uint16 frames: {why}")


class FrameSource:
    """Reads a frame stream in a thread of its own.

    A pipe, a FIFO or a terminal is read until its writer closes it; a
    regular file is followed as it grows (from its last whole frames, and
    from its start again if it is cut shorter).  `snapshot()` gives the
    newest state to the drawing thread.
    """

    def __init__(self, path, npy=None):
        self.path = path
        self.npy = has_npy_name(path) if npy is None else npy
        self.fd = None
        self._lock = threading.Lock()
        self._cutter = FrameCutter()
        self._ended = False      # the writer closed the stream
        self._error = None       # StreamError or OSError that ended the reading
        self._stalled_tail = 0   # bytes of a partial frame at a file's end that stopped growing
        self._thread = None
        self._stopping = threading.Event()
        if path == "-":
            self.fd, self.follow = 0, stat.S_ISREG(os.fstat(0).st_mode)
        else:
            mode = os.stat(path).st_mode
            self.follow = stat.S_ISREG(mode)
            if not stat.S_ISFIFO(mode):
                # A FIFO's open waits for its writer: the reader thread does that.
                self.fd = os.open(path, os.O_RDONLY)
                if stat.S_ISDIR(os.fstat(self.fd).st_mode):
                    os.close(self.fd)
                    raise IsADirectoryError(21, "Is a directory", path)

    def start(self):
        self._thread = threading.Thread(target=self._run, name="frame reader", daemon=True)
        self._thread.start()

    def wait(self, timeout=None):
        """Wait for the reading to end (a closed stream or an error)."""
        self._thread.join(timeout)

    def stop(self):
        """Stop following a file, and wait for that.  (A pipe is read until
        its writer closes it.)  A followed file whose last frame is partial
        and has not grown for STILL_AFTER seconds then ends as a stream that
        ends inside a frame does: with a StreamError."""
        self._stopping.set()
        if self.follow and self._thread is not None:
            self._thread.join()
            with self._lock:
                tail, count = self._stalled_tail, self._cutter.count
                if tail and self._error is None:
                    self._error = StreamError(_inside_frame("file", count, tail))

    def snapshot(self):
        """(count, newest, previous, ended, error, stalled tail bytes)."""
        with self._lock:
            c = self._cutter
            return (c.count, c.newest, c.previous, self._ended, self._error,
                    self._stalled_tail)

    def _run(self):
        try:
            if self.fd is None:
                self.fd = os.open(self.path, os.O_RDONLY)
            if self.follow:
                self._follow()
            else:
                self._read_to_end()
        except (OSError, StreamError) as err:
            with self._lock:
                self._error = err
        finally:
            if self.path != "-" and self.fd is not None:
                os.close(self.fd)

    def _read_header(self, wait):
        """Read a .npy header: (its length, the bytes read after it), or None
        if the stream ends first."""
        head = b""
        while True:
            offset = parse_npy_header(head)
            if offset is not None:
                return offset, head[offset:]
            data = os.read(self.fd, 4096 if len(head) < 4096 else len(head))
            if not data:
                if not wait or self._stopping.wait(FOLLOW_POLL):
                    return None
                continue
            head += data

    def _feed(self, data):
        with self._lock:
            self._cutter.feed(data)
            self._stalled_tail = 0

    def _read_to_end(self):
        if self.npy:
            header = self._read_header(wait=False)
            if header is None:
                raise StreamError("the stream ends inside its .npy header")
            self._feed(header[1])
        while True:
            data = os.read(self.fd, READ_CHUNK)
            if not data:
                break
            self._feed(data)
        with self._lock:
            self._ended = True
            tail, count = len(self._cutter.tail), self._cutter.count
        if tail:
            raise StreamError(_inside_frame("stream", count, tail))

    def _follow(self):
        while True:
            start = 0
            if self.npy:
                header = self._read_header(wait=True)
                if header is None:
                    return
                start = header[0]
            # Skip to the last two whole frames: only those are shown.
            size = os.fstat(self.fd).st_size
            skip = max(0, (size - start) // FRAME_BYTES - 2)
            position = os.lseek(self.fd, start + skip * FRAME_BYTES, os.SEEK_SET)
            with self._lock:
                self._cutter = FrameCutter(skip)
            still_since = None
            while True:
                data = os.read(self.fd, READ_CHUNK)
                if data:
                    position += len(data)
                    self._feed(data)
                    still_since = None
                    continue
                if os.fstat(self.fd).st_size < position:
                    break  # cut shorter, as by a new capture into the same file: start again
                now = time.monotonic()
                still_since = still_since or now
                if now - still_since >= STILL_AFTER:
                    with self._lock:
                        self._stalled_tail = len(self._cutter.tail)
                if self._stopping.wait(FOLLOW_POLL):
                    return
            os.lseek(self.fd, 0, os.SEEK_SET)
