#!/usr/bin/python3
"""Fuzzes the .npy header reader of frame_stats_plot with mutated headers.

    npy_header_fuzz.py [--seconds S] [--seed N] FOLDER...

reads every file of the FOLDERs (the seeds: fuzz/npy_corpus, and the
findings kept in fuzz/npy_regressions), then for S seconds (default 10)
mutates them with a seeded random generator and reads each result as
`frame_stats_plot --summary` and `--live` read a .npy.  Every input must be
refused with one short line (a StackError, which the command prints as one
line with status 2, or a StreamError in the live view) or read as whole
frames; any other exception, or a message of several lines or of more than
MAX_MESSAGE characters, is a finding.  The first finding is written to the
work directory (printed at the start; in /dev/shm where there is one) and
the run fails with status 1: keep it in fuzz/npy_regressions/ under a name
that says what it is, where the plot tool's tests replay it.  The same seed
gives the same inputs.
"""

from __future__ import annotations

import argparse
import os
import random
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))

from frame_stats_plot.frames import StackError, read_frames, read_stack  # noqa: E402
from frame_stats_plot.geometry import FRAME_BYTES  # noqa: E402
from frame_stats_plot.npy import NpyError, parse_header  # noqa: E402
from frame_stats_plot.stream import StreamError, parse_npy_header  # noqa: E402

MAX_MESSAGE = 300    # characters of one refusal, the file's name left out
MAX_FILLED = 4       # a header counting up to this many frames is also read with them

# Pieces of a header that a byte flip seldom makes: types, values, keys,
# numbers at and past the edges.
TOKENS = [b"'<u2'", b"'>u2'", b"'|u2'", b"'u2'", b"'<f4'", b"'V2'", b"'(2)i4,'", b"'S0'",
          b"[('a', '<u2')]", b"{'names': ['a'], 'formats': ['<u2']}", b"True", b"False",
          b"None", b"0", b"1", b"-1", b"-5", b"120", b"160", b"1.0", b"2**64", b"9" * 30,
          b"0x" + b"f" * 40, b"(", b")", b",", b"[", b"]", b"{", b"}", b":", b"'descr'",
          b"'fortran_order'", b"'shape'", b"'x'", b" ", b"\n", b"\x00", b"\xff", b"\\",
          b"'''", b"(" * 120, b"1j", b"b'x'", b"{1, 2}"]


def finding(data: bytes, what: str) -> AssertionError:
    return AssertionError(f"{what} (input of {len(data)} bytes, starting {data[:80]!r})")


def check_refusal(data: bytes, message: str) -> None:
    if "\n" in message or "\r" in message or len(message) > MAX_MESSAGE:
        raise finding(data, f"a refusal that is not one short line: {message[:200]!r}")


def check(data: bytes, path: str) -> None:
    """Reads `data` as a .npy through the header reader, the stream's header
    reader and the frames file reader (at `path`); AssertionError on
    anything but a refusal of one short line or a read of whole frames."""
    try:
        header = parse_header(data)
    except NpyError as err:
        check_refusal(data, str(err))
        header = None
    try:
        offset = parse_npy_header(data)
        if offset is not None and (header is None or offset != header.offset):
            raise finding(data, "the stream's reader and the file's disagree")
    except StreamError as err:
        check_refusal(data, str(err))
    files = [data]
    if header is not None and header.holds_frames and 1 <= header.frames <= MAX_FILLED:
        files.append(data[:header.offset] + bytes(header.frames * FRAME_BYTES))
    for contents in files:
        with open(path, "wb") as f:
            f.write(contents)
        try:
            frames = read_frames(path)
            stack = read_stack(frames)
        except StackError as err:
            check_refusal(contents, str(err))
            if contents is not data:
                raise finding(contents, f"a header's own frames refused: {err}") from None
            continue
        if not 1 <= stack.frames == frames.frames <= len(contents) // FRAME_BYTES:
            raise finding(contents, f"{stack.frames} frames read from a file of "
                                    f"{len(contents)} bytes")


def mutate(rng: random.Random, data: bytes, corpus: list[bytes]) -> bytes:
    """`data` changed in one to four places, mostly within its header."""
    buf = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        end = min(len(buf), 256) or 1
        at = rng.randrange(end)
        kind = rng.randrange(7)
        if kind == 0 and buf:
            buf[at % len(buf)] ^= 1 << rng.randrange(8)
        elif kind == 1 and buf:
            buf[at % len(buf)] = rng.choice([0, 1, 0x7F, 0x80, 0xFF, ord("("), ord("'")])
        elif kind == 2:
            token = rng.choice(TOKENS)
            buf[at:at + rng.randrange(8)] = token
        elif kind == 3:
            del buf[at:at + rng.randrange(1, 16)]
        elif kind == 4:
            other = rng.choice(corpus)
            start = rng.randrange(len(other) or 1)
            buf[at:at] = other[start:start + rng.randrange(1, 64)]
        elif kind == 5 and len(buf) >= 12:
            # A header length that fits what follows, so its dict is read.
            width = 2 if buf[6] == 1 else 4
            size = max(0, len(buf) - 8 - width)
            buf[8:8 + width] = min(size, 256**width - 1).to_bytes(width, "little")
        elif kind == 6:
            buf += bytes(rng.randrange(1, 3 * FRAME_BYTES // 2))
    return bytes(buf)


def read_corpus(folders: list[str]) -> list[tuple[str, bytes]]:
    corpus = []
    for folder in folders:
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                corpus.append((os.path.join(folder, name), f.read()))
    return corpus


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("folders", nargs="+")
    args = parser.parse_args()
    corpus = read_corpus(args.folders)
    seeds = [data for _, data in corpus]
    # Each input is a file written anew: in memory where there is such a
    # file system, a disk's would take most of the time.
    shm = "/dev/shm"
    memory = shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None
    work = tempfile.mkdtemp(prefix="frame_stats_npy_fuzz.", dir=memory)
    print(f"fuzzing the .npy header reader for {args.seconds:g} s (seed {args.seed}) in {work}")
    path = os.path.join(work, "input.npy")
    rng = random.Random(args.seed)
    deadline = time.monotonic() + args.seconds
    runs = 0
    current = None
    try:
        for _, data in corpus:
            current = data
            check(data, path)
        while time.monotonic() < deadline:
            current = mutate(rng, rng.choice(seeds), seeds)
            check(current, path)
            runs += 1
    except Exception:  # a finding: any failure of the reading, the checks' own included
        kept = os.path.join(work, "finding.npy")
        with open(kept, "wb") as f:
            f.write(current)
        sys.stderr.write(traceback.format_exc())
        print(f"npy_header_fuzz: a finding after {runs} inputs, kept as {kept}", file=sys.stderr)
        return 1
    os.remove(path)
    os.rmdir(work)
    print(f"npy_header_fuzz: {len(corpus)} seeds and {runs} mutated inputs, no finding")
    return 0


if __name__ == "__main__":
    sys.exit(main())
