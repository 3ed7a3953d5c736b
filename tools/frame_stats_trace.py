#!/usr/bin/python3
"""frame_stats_trace: read a trace written by `frame_stats --trace FILE`.

A trace holds the run's whole conversation with the camera, every frame's
pixels included, so it also keeps the raw frames for later analysis:

    frame_stats_trace info TRACE              what was recorded, in a few lines
    frame_stats_trace calls TRACE             every libusb call and wait, one a line
    frame_stats_trace frames TRACE OUT.npy    the analysed frames as a numpy array
    frame_stats_trace frames --all TRACE OUT.npy
                                              every frame the tool accepted

`frames` writes an array of shape (N, 120, 160) and type uint16, one image
per frame, exactly the pixels the tool saw: by default the type-0 frames of
the capture, one for each FRAME line of the report, in order; with --all
also the frames read while synchronising and those of other types. Read it
with numpy.load(OUT.npy).

As a module: `read_trace(path)` gives a `Trace`; `frames(trace)` the
accepted frames. The format is described in docs/trace-format.md.
"""

import argparse
import os
import struct
import sys
import zlib
from dataclasses import dataclass, field

MAGIC_LINE = b"frame_stats trace "
VERSION = 2  # written by the tool; version 1 (no checksums) is read too
VERSIONS = (1, 2)
HEAD = struct.Struct("<cBHIIiiiII")  # 32 bytes, see docs/trace-format.md
CHECKSUM = struct.Struct("<I")
MAX_DATA = 1 << 20  # no record carries more
NO_DEVICE = 0xFFFF

ROWS, COLS = 120, 160
PIXEL_OFFSET = 28
PAYLOAD_BUFFER = 40000
MIN_HEADER = 28
MIN_PAYLOAD = 38400
FRAME_MAGIC = 0x1BB1B11B
FRAME_ENDPOINT = 0x81

KIND_NAMES = {
    "I": "init", "X": "exit", "L": "get_device_list", "F": "free_device_list",
    "D": "get_device_descriptor", "O": "open", "U": "get_bus_number",
    "N": "get_device_address", "Q": "get_configuration",
    "P": "get_port_numbers", "G": "get_string_descriptor_ascii", "C": "close",
    "S": "set_configuration",
    "K": "set_auto_detach_kernel_driver", "M": "claim_interface", "H": "clear_halt",
    "B": "bulk_transfer", "W": "wait", "T": "stop signal",
}
STATUS_NAMES = {
    0: "LIBUSB_SUCCESS", -1: "LIBUSB_ERROR_IO", -2: "LIBUSB_ERROR_INVALID_PARAM",
    -3: "LIBUSB_ERROR_ACCESS", -4: "LIBUSB_ERROR_NO_DEVICE", -5: "LIBUSB_ERROR_NOT_FOUND",
    -6: "LIBUSB_ERROR_BUSY", -7: "LIBUSB_ERROR_TIMEOUT", -8: "LIBUSB_ERROR_OVERFLOW",
    -9: "LIBUSB_ERROR_PIPE", -10: "LIBUSB_ERROR_INTERRUPTED", -11: "LIBUSB_ERROR_NO_MEM",
    -12: "LIBUSB_ERROR_NOT_SUPPORTED", -99: "LIBUSB_ERROR_OTHER",
}

EXIT_OK = 0
EXIT_FAILED = 1  # an output could not be written, or numpy is missing
EXIT_BAD_TRACE = 2
EXIT_USAGE = 64


class TraceError(Exception):
    """The file is not a trace this reader understands, or it is damaged."""


@dataclass
class Call:
    kind: str
    endpoint: int
    device: int  # -1 when the record names none
    start_ms: int
    duration_ms: int
    value: int
    result: int
    transferred: int
    timeout: int
    data: bytes

    def describe(self):
        name = KIND_NAMES.get(self.kind, self.kind)
        status = STATUS_NAMES.get(self.result, str(self.result))
        if self.kind == "B":
            text = f"{name} 0x{self.endpoint:02x} length {self.value} timeout {self.timeout}"
            if not self.endpoint & 0x80:
                text += " [" + self.data[:16].hex(" ") + (" ..." if len(self.data) > 16 else "") + "]"
            return f"{text} -> {status}, {self.transferred} bytes"
        if self.kind == "W":
            return f"{name} {self.value} ms"
        if self.kind == "T":
            return f"{name} {self.value}"
        if self.kind == "H":
            return f"{name} 0x{self.endpoint:02x} -> {status}"
        if self.kind in "SKM":
            return f"{name} {self.value} -> {status}"
        if self.kind == "Q":
            return f"{name} -> {status}" + (f", {self.transferred}" if self.result == 0 else "")
        if self.kind in "UNP":
            answer = str(self.result) if self.result >= 0 else status
            ports = " [" + ".".join(str(p) for p in self.data) + "]" if self.data else ""
            return f"{name} (device {self.device}) -> {answer}{ports}"
        if self.kind == "G":
            answer = (f'{self.result} "{self.data.decode("ascii", "replace")}"'
                      if self.result >= 0 else status)
            return f"{name} {self.value} -> {answer}"
        if self.kind == "L":
            return f"{name} -> {self.result} devices" if self.result >= 0 else f"{name} -> {status}"
        if self.kind in "DO":
            return f"{name} (device {self.device}) -> {status}"
        if self.kind == "F":
            return f"{name} {self.value}"
        if self.kind in "CX":
            return name
        return f"{name} -> {status}"


@dataclass
class Trace:
    version: int
    tool: str = ""
    arguments: list = field(default_factory=list)
    calls: list = field(default_factory=list)
    complete: bool = False  # False: the run was cut short or the disk filled
    cut_at: int = -1  # where an incomplete trace ends


# Kinds by what their device field names: a device of the list, the device
# of an open handle, or none.
LISTED_DEVICE = "DOUNP"
HANDLE_DEVICE = "QGCSKMHB"


def _fault(head, device_count):
    """What is impossible in a record's head, or None."""
    (kind, endpoint, device, _start, _duration, value, result, transferred, timeout,
     size) = head
    if kind in "BH":
        if endpoint & 0x70:
            return f"endpoint 0x{endpoint:02x} is not an endpoint address"
    elif endpoint:
        return f"endpoint 0x{endpoint:02x} on a record that has none"
    if kind in LISTED_DEVICE or (kind in HANDLE_DEVICE and device != NO_DEVICE):
        if device >= device_count:
            return (f"device index {device} is out of range "
                    f"(the device list holds {device_count})")
    elif device != NO_DEVICE:
        return f"device index {device} on a record that names none"
    if kind != "B" and timeout:
        return f"time-out {timeout} on a record that has none"

    status = result in STATUS_NAMES
    room = value if kind == "P" else transferred
    if kind in "VAWTFCXE":
        result_ok = result == 0
    elif kind == "L":
        result_ok = status and result < 0 or 0 <= result < NO_DEVICE
    elif kind in "UN":
        result_ok = 0 <= result <= 255
    elif kind in "PG":
        result_ok = status and result < 0 or 0 <= result <= room
    else:
        result_ok = status
    if not result_ok:
        return f"unknown status {result}" if kind in "IDOQSKMHB" else f"impossible answer {result}"

    value_ok = {"B": 0 <= value <= MAX_DATA, "W": value >= 0, "T": 1 <= value <= 64,
                "P": value >= 0, "G": 0 <= value <= 255, "F": value in (0, 1)}
    if not value_ok.get(kind, kind in "SKM" or value == 0):
        return f"value {value} is impossible here"

    if kind == "B":
        transferred_ok = 0 <= transferred <= value
    elif kind == "Q":
        transferred_ok = 0 <= transferred <= 255 if result == 0 else transferred == 0
    elif kind == "G":
        transferred_ok = transferred >= 0
    else:
        transferred_ok = transferred == 0
    if not transferred_ok:
        return f"{transferred} bytes transferred, {value} asked" if kind == "B" \
            else f"transferred {transferred} is impossible here"

    if kind == "B":
        wanted = transferred if endpoint & 0x80 else value
    elif kind == "D":
        wanted = 18 if result == 0 else 0
    elif kind in "PG":
        wanted = max(result, 0)
    elif kind in "VA":
        wanted = size
    else:
        wanted = 0
    if size != wanted:
        return f"{size} bytes of data where {wanted} belong"
    return None


def _records(f):
    """Reads the first line, then yields (offset, head, data) per record,
    checked; the last yield is (offset, None, complete) where the trace ends."""
    first = f.readline(64)
    if not first.endswith(b"\n") or not first.startswith(MAGIC_LINE):
        raise TraceError('not a frame_stats trace (its first line is not "frame_stats trace N")')
    if first.endswith(b"\r\n"):
        # Only a conversion to text line breaks on the way makes a CR here.
        raise TraceError("its first line ends in CR LF: the trace was copied as text, which "
                         "changes its bytes; copy it as a binary file")
    version = first[len(MAGIC_LINE):-1].decode("ascii", "replace")
    if version not in [str(v) for v in VERSIONS]:
        raise TraceError(f"trace format version {version} is not supported "
                         f"(this reader knows {', '.join(str(v) for v in VERSIONS)})")
    yield int(version)
    checked = int(version) >= 2
    crc = zlib.crc32(first)
    at = len(first)
    device_count = 0
    previous_start = 0
    while True:
        raw = f.read(HEAD.size)
        if len(raw) < HEAD.size:
            yield at, None, False
            return
        head = HEAD.unpack(raw)
        kind = head[0].decode("latin-1")
        head = (kind,) + head[1:]
        size = head[9]
        if kind not in KIND_NAMES and kind not in "VAE":
            raise TraceError(f"byte {at}: unknown record kind 0x{ord(kind):02x}")
        name = KIND_NAMES.get(kind, {"V": "version", "A": "argument", "E": "end"}.get(kind))
        if size > MAX_DATA:
            raise TraceError(f"byte {at}: {name} record: size {size} is larger than any record")
        fault = _fault(head, device_count)
        if fault is None and head[3] < previous_start:
            fault = f"start {head[3]} ms is before the previous record's {previous_start} ms"
        if fault:
            raise TraceError(f"byte {at}: {name} record: {fault}")
        body = f.read(size)
        if len(body) < size:
            yield at, None, False
            return
        if checked:
            crc = zlib.crc32(body, zlib.crc32(raw, crc))
            stored = f.read(CHECKSUM.size)
            if len(stored) < CHECKSUM.size:
                yield at, None, False
                return
            if CHECKSUM.unpack(stored)[0] != crc:
                raise TraceError(f"byte {at + HEAD.size + size}: checksum mismatch (this record "
                                 "or one before it is damaged)")
            crc = zlib.crc32(stored, crc)
        previous_start = head[3]
        if kind == "L" and head[6] >= 0:
            device_count = max(device_count, head[6])
        yield at, head, body
        at += HEAD.size + size + (CHECKSUM.size if checked else 0)
        if kind == "E":
            if checked and f.read(1):
                raise TraceError(f"byte {at}: data after the end record")
            yield at, None, True
            return


def iter_trace(f, trace):
    """Fills in `trace`'s version, tool and arguments and yields its calls
    one at a time, so that a trace of any length is read in little memory.
    `trace.complete` is set when the end record is reached."""
    records = _records(f)
    trace.version = next(records)
    for at, head, body in records:
        if head is None:
            trace.complete = body
            if not body:
                trace.cut_at = at
            return
        kind = head[0]
        if kind == "V":
            trace.tool = body.decode("utf-8", "replace")
        elif kind == "A":
            trace.arguments.append(body.decode("utf-8", "surrogateescape"))
        elif kind != "E":
            (_, endpoint, device, start, duration, value, result, transferred, timeout,
             _size) = head
            yield Call(kind, endpoint, -1 if device == NO_DEVICE else device, start, duration,
                       value, result, transferred, timeout, body)


def parse_trace(data):
    """Parse the bytes of a trace; raises TraceError."""
    import io

    trace = Trace(version=0)
    trace.calls = list(iter_trace(io.BytesIO(data), trace))
    return trace


def read_trace(path):
    trace = Trace(version=0)
    with open(path, "rb") as f:
        trace.calls = list(iter_trace(f, trace))
    return trace


@dataclass
class Frame:
    sequence: int
    type: int
    capture: bool  # read in the capture phase, not while synchronising
    raw: bytes  # the 19,200 samples, little-endian

    @property
    def pixels(self):
        """The image as a numpy array (120, 160) of uint16."""
        import numpy as np

        return np.frombuffer(self.raw, dtype="<u2").reshape(ROWS, COLS).astype(np.uint16)


def iter_frames(calls):
    """Every frame the tool accepted, in order, with the pixels it analysed.

    Follows the tool's frame reader: a header of at least 28 bytes with the
    frame magic and a sequence value other than the last accepted one,
    then a payload read that succeeds with at least 38,400 bytes. Payloads
    land in a 40,000-byte buffer as in the tool, so a payload of fewer than
    38,428 bytes keeps the last pixels of an earlier one, as the tool saw.
    """
    buffer = bytearray(PAYLOAD_BUFFER)
    prev = 0xFFFFFFFF
    header = None
    synchronised = False
    for call in calls:
        if call.kind != "B" or call.endpoint != FRAME_ENDPOINT:
            continue
        if header is None:
            data = call.data
            if call.transferred < MIN_HEADER or len(data) < MIN_HEADER:
                continue
            magic, sequence = struct.unpack_from("<II", data, 0)
            if magic != FRAME_MAGIC or sequence == prev:
                continue
            prev = sequence
            header = (sequence, data[12])
            continue
        sequence, frame_type = header
        header = None
        buffer[:len(call.data)] = call.data
        if call.result != 0 or call.transferred < MIN_PAYLOAD:
            continue
        yield Frame(sequence, frame_type, synchronised,
                    bytes(buffer[PIXEL_OFFSET:PIXEL_OFFSET + 2 * ROWS * COLS]))
        # Synchronisation ends with the first frame of type 0.
        synchronised = synchronised or frame_type == 0


def frames(trace):
    """The accepted frames of a trace read whole (see iter_frames)."""
    return list(iter_frames(trace.calls))


def _info(f):
    trace = Trace(version=0)
    calls = 0
    duration = 0

    def counted(records):
        nonlocal calls, duration
        for call in records:
            calls += 1
            duration = max(duration, call.start_ms + call.duration_ms)
            yield call

    accepted = capture = type0 = 0
    for frame in iter_frames(counted(iter_trace(f, trace))):
        accepted += 1
        capture += frame.capture
        type0 += frame.capture and frame.type == 0
    cut = f" (incomplete: the run was cut short; the trace ends at byte {trace.cut_at})"
    lines = [
        f"format version {trace.version}, written by {trace.tool or 'an unknown tool'}",
        "arguments: " + " ".join(trace.arguments),
        f"{calls} calls over {duration / 1000:.3f} s" + ("" if trace.complete else cut),
        f"frames accepted: {accepted}, of which {capture} in the capture ({type0} of type 0)",
    ]
    return "\n".join(lines) + "\n"


class Failure(Exception):
    """Ends the command with a status and one line on standard error."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


def _write_frames(f, opts):
    try:
        import numpy as np
    except ImportError:
        raise Failure(EXIT_FAILED, "frames needs numpy, which this Python cannot import "
                      "(install python3-numpy, or pip install numpy)") from None
    trace = Trace(version=0)
    chosen = [frame.raw for frame in iter_frames(iter_trace(f, trace))
              if opts.all or (frame.capture and frame.type == 0)]
    pixels = b"".join(chosen)  # little-endian uint16, frame after frame
    stack = np.frombuffer(pixels, dtype="<u2").reshape(len(chosen), ROWS, COLS)
    # The array goes to exactly the path given: numpy would add ".npy" to a
    # name without it, and to a device such as /dev/full. The pixels are
    # written by Python's own file, whose failure names its reason (a full
    # disk), where numpy's would only count the bytes.
    existed = os.path.lexists(opts.output)
    try:
        with open(opts.output, "wb") as out:
            np.lib.format.write_array_header_1_0(
                out, np.lib.format.header_data_from_array_1_0(stack))
            out.write(pixels)
    except OSError as error:
        if not existed and os.path.isfile(opts.output):
            os.unlink(opts.output)  # a partial file is not left as if it were whole
        raise Failure(EXIT_FAILED, f"cannot write {opts.output}: {error.strerror or error}") \
            from None
    return f"wrote {len(chosen)} frames ({ROWS} x {COLS}, uint16) to {opts.output}\n"


def _run(opts):
    try:
        f = open(opts.trace, "rb")
    except OSError as error:
        raise Failure(EXIT_BAD_TRACE, f"{opts.trace}: {error.strerror or error}") from None
    with f:
        try:
            if opts.command == "info":
                sys.stdout.write(_info(f))
            elif opts.command == "calls":
                trace = Trace(version=0)
                for call in iter_trace(f, trace):
                    sys.stdout.write(f"{call.start_ms / 1000:10.3f} {call.describe()}\n")
            else:
                sys.stdout.write(_write_frames(f, opts))
            sys.stdout.flush()
        except TraceError as error:
            raise Failure(EXIT_BAD_TRACE, f"{opts.trace}: {error}") from None


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="frame_stats_trace", description="Read a trace written by frame_stats --trace.")
    commands = parser.add_subparsers(dest="command", required=True)
    info = commands.add_parser("info", help="what was recorded")
    info.add_argument("trace")
    calls = commands.add_parser("calls", help="every libusb call and wait, one a line")
    calls.add_argument("trace")
    extract = commands.add_parser("frames", help="the frames' pixels as a .npy array")
    extract.add_argument("--all", action="store_true",
                         help="every accepted frame, not only the analysed ones")
    extract.add_argument("trace")
    extract.add_argument("output")
    try:
        opts = parser.parse_args(argv)
    except SystemExit as exit_:
        return EXIT_OK if exit_.code == 0 else EXIT_USAGE
    try:
        _run(opts)
    except Failure as failure:
        print(f"frame_stats_trace: {failure}", file=sys.stderr)
        return failure.status
    except OSError as error:  # standard output: a broken pipe, a full disk
        try:
            # Python would try to flush it again at exit and say so at length.
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        except (OSError, ValueError):
            pass
        print(f"frame_stats_trace: cannot write standard output: {error.strerror or error}",
              file=sys.stderr)
        return EXIT_FAILED
    return EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
