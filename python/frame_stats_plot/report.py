"""Read a frame_stats report.

The report is the plain-text file written by frame_stats: one line per
analysed (type-0) frame, then the row profile, the column profile and the
per-pixel deviation table of the mean frame.  `read_report` reads it as a
stream, line by line, with a bound on the length of a line, so that no input
(a device file, a runaway file) can make it read without end.  Every line is
checked against what frame_stats can write; the first one that does not fit
raises `ReportError` with its number.
"""

from __future__ import annotations

import io
import os
import re
from dataclasses import dataclass

import numpy as np

from .geometry import COLS, MAX_SAMPLE, ROWS

ROW_HEADING = "ROW_PROFILE:"
COL_HEADING = "COL_PROFILE:"
DEV_HEADING = "PIXEL_DEVIATION (mean - row - col + global):"

# Profiles and deviations are written with this many decimals of a DN.
DECIMALS = 1

# The longest line frame_stats writes is a frame line with a 10-digit index,
# about 71 characters; anything longer than this is not from frame_stats.
MAX_LINE = 80  # characters, not counting the line break

# Ranges of what frame_stats can write.  The frame index counts frames in a
# C int; samples, their means and the profiles are 16-bit values; a deviation
# (mean - row - col + global) of such values lies within +-2 * 65535.
MAX_INDEX = 2**31 - 1
MAX_DEVIATION = 2.0 * MAX_SAMPLE

# Numbers as printf writes them: "%d"/"%u" never have leading zeros or a plus
# sign, "%.1f" has exactly one decimal and may be negative (even "-0.0").
_UINT = r"(0|[1-9][0-9]*)"
_FIX1 = r"(-?(?:0|[1-9][0-9]*)\.[0-9])"
_UFIX1 = r"((?:0|[1-9][0-9]*)\.[0-9])"

_FRAME_RE = re.compile(
    rf"FRAME {_UINT} type0 mean={_UINT} min={_UINT} max={_UINT} meandelta={_UFIX1}")
_PROFILE_RE = re.compile(rf"{_UINT} {_FIX1}")
_DEV_RE = re.compile(rf"{_UINT} {_UINT} {_FIX1}")

# The same lines as raw bytes with their line break, and with no more digits
# than the ranges above allow: most lines match these, and only the others
# are decoded and looked at closely, which keeps long reports quick to read.
_FRAME_FAST = re.compile(
    rb"FRAME (0|[1-9][0-9]{0,9}) type0 mean=(0|[1-9][0-9]{0,4}) min=(0|[1-9][0-9]{0,4}) "
    rb"max=(0|[1-9][0-9]{0,4}) meandelta=((?:0|[1-9][0-9]{0,4})\.[0-9])\r?\n")
_PROFILE_FAST = re.compile(rb"(0|[1-9][0-9]{0,2}) ((?:0|[1-9][0-9]{0,4})\.[0-9])\r?\n")
_DEV_FAST = re.compile(rb"(0|[1-9][0-9]{0,2}) (0|[1-9][0-9]{0,2}) "
                       rb"(-?(?:0|[1-9][0-9]{0,5})\.[0-9])\r?\n")

_FRAME_SHAPE = '"FRAME <index> type0 mean=<n> min=<n> max=<n> meandelta=<x.x>"'
_ALL_ZERO = "0.0 (a report without frame lines holds only 0.0 values)"


# Characters no text line holds (a tab may).
_BINARY_RE = re.compile("[\x00-\x08\x0b-\x1f\x7f]")


class ReportError(Exception):
    """A report line that does not fit; `line` is 1-based.  `binary`: the
    line is no text at all (too long, not ASCII, or control characters)."""

    def __init__(self, line, message, binary=False):
        super().__init__(f"line {line}: {message}")
        self.line = line
        self.message = message
        self.binary = binary


@dataclass
class Report:
    """A report's numbers: the frame lines, the profiles and the deviation map."""

    frame_index: np.ndarray   # int, strictly increasing
    frame_mean: np.ndarray    # int, DN (rounded to whole DN by frame_stats)
    frame_min: np.ndarray     # int, DN
    frame_max: np.ndarray     # int, DN
    meandelta: np.ndarray     # float, DN; 0.0 for the first frame
    row_profile: np.ndarray   # float, shape (ROWS,)
    col_profile: np.ndarray   # float, shape (COLS,)
    deviation: np.ndarray     # float, shape (ROWS, COLS), indexed [row, col]

    @property
    def frames(self) -> int:
        """Number of frame lines (type-0 frames)."""
        return len(self.frame_index)


def _shown(line, limit=60):
    """A line as quoted in an error message, shortened if long."""
    if len(line) > limit:
        line = line[:limit] + "..."
    return '"' + line.encode("unicode_escape").decode("ascii") + '"'


class _Lines:
    """Reads report lines one at a time from a binary stream.

    Never holds more than one line: a line longer than MAX_LINE is an error
    as soon as its first LIMIT bytes have been read.
    """

    LIMIT = MAX_LINE + 2  # room for a CR LF line break

    def __init__(self, stream):
        self.readline = stream.readline
        self.number = 0            # 1-based number of the line most recently taken
        self.unterminated = False  # that line ended with the file, not a line break

    def take(self, expected):
        """The next line as text; ReportError if the file ends or it is bad."""
        return self.text(self.readline(self.LIMIT), expected)

    def text(self, raw, expected):
        """A line read as `raw` bytes, as text; ReportError if it is bad."""
        if not raw:
            if self.number == 0:
                raise ReportError(1, f"report is empty: expected {expected}")
            raise ReportError(self.number + 1, f"report ends early: expected {expected}")
        self.number += 1
        if raw.endswith(b"\n"):
            raw = raw[:-1]
        elif len(raw) == self.LIMIT:
            raw = raw + b"?"  # longer still; only its length counts below
        else:
            self.unterminated = True
        if raw.endswith(b"\r"):
            raw = raw[:-1]
        if len(raw) > MAX_LINE:
            raise ReportError(self.number, f"expected {expected}, found a line longer "
                              f"than {MAX_LINE} characters (frame_stats writes none)",
                              binary=True)
        try:
            return raw.decode("ascii")
        except UnicodeDecodeError:
            raise ReportError(self.number, "not plain ASCII text", binary=True) from None

    def fail(self, expected, line):
        message = f"expected {expected}, found {_shown(line)}"
        if self.unterminated:
            message += " (the file ends inside this line: truncated?)"
        raise ReportError(self.number, message, binary=_BINARY_RE.search(line) is not None)


def _check_frame(lines, line, previous, i, mn, lo, hi, d):
    if i <= previous:
        lines.fail(f"a frame index above {previous} (indices only increase)", line)
    if i > MAX_INDEX:
        lines.fail(f"a frame index of at most {MAX_INDEX}", line)
    if not lo <= mn <= hi <= MAX_SAMPLE:
        lines.fail(f"min <= mean <= max <= {MAX_SAMPLE}", line)
    if d > MAX_SAMPLE:
        lines.fail(f"a meandelta of at most {MAX_SAMPLE}.0", line)


def _frame_table(raws):
    """Frame lines that match _FRAME_FAST as rows of index, mean, min, max,
    meandelta: the words and "=" are dropped and the numbers read at once."""
    numbers = b"".join(raws).replace(b" type0 mean=", b" ").translate(None, b"FRAMEinaxmdelt=\r")
    return np.fromstring(numbers, dtype=float, sep=" ").reshape(-1, 5)


def _check_frame_table(lines, raws, table, previous):
    """Checks every row of a table read from the frame lines `raws`, which
    end at the line most recently taken."""
    index, mean, low, high, delta = table.T
    before = np.concatenate(([previous], index[:-1]))
    bad = ((index <= before) | (index > MAX_INDEX) | (low > mean) | (mean > high)
           | (high > MAX_SAMPLE) | (delta > MAX_SAMPLE))
    if bad.any():
        k = int(np.argmax(bad))
        lines.number -= len(raws) - 1 - k
        i, mn, lo, hi = (int(v) for v in table[k, :4])
        _check_frame(lines, raws[k].decode("ascii").rstrip("\r\n"), int(before[k]),
                     i, mn, lo, hi, float(delta[k]))


def _read_frames(lines):
    readline, limit, match = lines.readline, lines.LIMIT, _FRAME_FAST.fullmatch
    expected = f'a frame line {_FRAME_SHAPE} or the empty line before "{ROW_HEADING}"'
    tables = [np.empty((0, 5))]
    previous = -1
    while True:
        # Well-formed lines are gathered and checked a batch at a time.
        raws = []
        while len(raws) < 65536:
            raw = readline(limit)
            if match(raw) is None:
                break
            raws.append(raw)
        if raws:
            lines.number += len(raws)
            table = _frame_table(raws)
            _check_frame_table(lines, raws, table, previous)
            tables.append(table)
            previous = int(table[-1, 0])
            if len(raws) == 65536:
                continue
        line = lines.text(raw, expected)
        if line == "":
            break
        # A frame line that only the loose pattern takes: a number too long
        # for its range, or a last line without its line break.
        m = _FRAME_RE.fullmatch(line)
        if m is None:
            lines.fail(expected, line)
        i, mn, lo, hi, d = int(m[1]), int(m[2]), int(m[3]), int(m[4]), float(m[5])
        _check_frame(lines, line, previous, i, mn, lo, hi, d)
        tables.append(np.array([[i, mn, lo, hi, d]], dtype=float))
        previous = i
    table = np.concatenate(tables)
    ints = table[:, :4].astype(np.int64)
    return ints[:, 0], ints[:, 1], ints[:, 2], ints[:, 3], table[:, 4].copy()


def _read_heading(lines, heading, blank_first):
    if blank_first:
        expected = f'the empty line before "{heading}"'
        line = lines.take(expected)
        if line != "":
            lines.fail(expected, line)
    expected = f'the heading "{heading}"'
    line = lines.take(expected)
    if line != heading:
        lines.fail(expected, line)


def _read_profile(lines, count, what, heading, no_frames):
    values = np.empty(count)
    readline, limit, match = lines.readline, lines.LIMIT, _PROFILE_FAST.fullmatch
    for k in range(count):
        raw = readline(limit)
        m = match(raw)
        if m is not None and int(m[1]) == k:
            lines.number += 1
            v = float(m[2])
            if v <= MAX_SAMPLE and not (no_frames and v != 0.0):
                values[k] = v
                continue
            line = m[0].decode("ascii").rstrip("\r\n")
        else:
            expected = f'"{k} <value>" ({what} {k} of {count} under "{heading}", one decimal)'
            line = lines.text(raw, expected)
            m = _PROFILE_RE.fullmatch(line)
            if m is None or int(m[1]) != k:
                lines.fail(expected, line)
            v = float(m[2])
        if not 0.0 <= v <= MAX_SAMPLE:
            lines.fail(f"a {what} profile value from 0.0 to {MAX_SAMPLE}.0", line)
        if no_frames and v != 0.0:
            lines.fail(_ALL_ZERO, line)
        values[k] = v
    return values


def _read_deviation(lines, no_frames):
    values = np.empty(ROWS * COLS)
    readline, limit, match = lines.readline, lines.LIMIT, _DEV_FAST.fullmatch
    for k in range(ROWS * COLS):
        r, c = divmod(k, COLS)
        raw = readline(limit)
        m = match(raw)
        if m is not None and int(m[1]) == c and int(m[2]) == r:
            lines.number += 1
            v = float(m[3])
            if -MAX_DEVIATION <= v <= MAX_DEVIATION and not (no_frames and v != 0.0):
                values[k] = v
                continue
            line = m[0].decode("ascii").rstrip("\r\n")
        else:
            expected = (f'"{c} {r} <value>" (column {c}, row {r} of the pixel '
                        f'deviation table, one decimal)')
            line = lines.text(raw, expected)
            m = _DEV_RE.fullmatch(line)
            if m is None or int(m[1]) != c or int(m[2]) != r:
                lines.fail(expected, line)
            v = float(m[3])
        if not -MAX_DEVIATION <= v <= MAX_DEVIATION:
            lines.fail(f"a deviation from -{MAX_DEVIATION:.1f} to {MAX_DEVIATION:.1f}", line)
        if no_frames and v != 0.0:
            lines.fail(_ALL_ZERO, line)
        values[k] = v
    return values.reshape(ROWS, COLS)


def parse_stream(stream) -> Report:
    """Parse a report from a binary stream into a Report; raise ReportError."""
    lines = _Lines(stream)
    frames = _read_frames(lines)
    no_frames = len(frames[0]) == 0
    _read_heading(lines, ROW_HEADING, blank_first=False)
    rows = _read_profile(lines, ROWS, "row", ROW_HEADING, no_frames)
    _read_heading(lines, COL_HEADING, blank_first=True)
    cols = _read_profile(lines, COLS, "column", COL_HEADING, no_frames)
    _read_heading(lines, DEV_HEADING, blank_first=True)
    dev = _read_deviation(lines, no_frames)
    raw = lines.readline(lines.LIMIT)
    if raw:
        expected = "the end of the report after the last pixel deviation line"
        lines.fail(expected, lines.text(raw, expected))
    return Report(*frames, row_profile=rows, col_profile=cols, deviation=dev)


def parse_report(data: bytes | str) -> Report:
    """Parse report bytes (or text) into a Report; raise ReportError."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    return parse_stream(io.BytesIO(data))


def read_report(path: str | os.PathLike) -> Report:
    """Read and parse the report at `path`; OSError or ReportError."""
    with open(path, "rb") as f:
        return parse_stream(f)
