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
import struct
import sys
from dataclasses import dataclass, field

MAGIC_LINE = b"frame_stats trace "
VERSION = 1
HEAD = struct.Struct("<cBHIIiiiII")  # 32 bytes, see docs/trace-format.md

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
    "B": "bulk_transfer", "W": "wait",
}
STATUS_NAMES = {
    0: "LIBUSB_SUCCESS", -1: "LIBUSB_ERROR_IO", -2: "LIBUSB_ERROR_INVALID_PARAM",
    -3: "LIBUSB_ERROR_ACCESS", -4: "LIBUSB_ERROR_NO_DEVICE", -5: "LIBUSB_ERROR_NOT_FOUND",
    -6: "LIBUSB_ERROR_BUSY", -7: "LIBUSB_ERROR_TIMEOUT", -8: "LIBUSB_ERROR_OVERFLOW",
    -9: "LIBUSB_ERROR_PIPE", -10: "LIBUSB_ERROR_INTERRUPTED", -11: "LIBUSB_ERROR_NO_MEM",
    -12: "LIBUSB_ERROR_NOT_SUPPORTED", -99: "LIBUSB_ERROR_OTHER",
}

EXIT_OK = 0
EXIT_BAD_TRACE = 2
EXIT_USAGE = 64


class TraceError(Exception):
    """The file is not a trace this reader understands."""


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


def parse_trace(data):
    """Parse the bytes of a trace; raises TraceError."""
    end = data.find(b"\n", 0, 64)
    if end < 0 or not data.startswith(MAGIC_LINE):
        raise TraceError('not a frame_stats trace (its first line is not "frame_stats trace N")')
    version = data[len(MAGIC_LINE):end].decode("ascii", "replace")
    if version != str(VERSION):
        raise TraceError(f"trace format version {version} is not supported "
                         f"(this reader knows {VERSION})")
    trace = Trace(version=VERSION)
    at = end + 1
    while at + HEAD.size <= len(data):
        (kind, endpoint, device, start, duration, value, result, transferred, timeout,
         size) = HEAD.unpack_from(data, at)
        if at + HEAD.size + size > len(data):
            break  # cut short inside a record
        kind = kind.decode("latin-1")
        body = data[at + HEAD.size:at + HEAD.size + size]
        if kind == "V":
            trace.tool = body.decode("utf-8", "replace")
        elif kind == "A":
            trace.arguments.append(body.decode("utf-8", "surrogateescape"))
        elif kind == "E":
            trace.complete = True
            break
        elif kind in KIND_NAMES:
            trace.calls.append(Call(kind, endpoint, -1 if device == 0xFFFF else device, start,
                                    duration, value, result, transferred, timeout, body))
        else:
            raise TraceError(f"unknown record kind 0x{ord(kind):02x} at byte {at}")
        at += HEAD.size + size
    return trace


def read_trace(path):
    with open(path, "rb") as f:
        return parse_trace(f.read())


@dataclass
class Frame:
    sequence: int
    type: int
    capture: bool  # read in the capture phase, not while synchronising
    pixels: object  # numpy array (120, 160) uint16


def frames(trace):
    """Every frame the tool accepted, in order, with the pixels it analysed.

    Follows the tool's frame reader: a header of at least 28 bytes with the
    frame magic and a sequence value other than the last accepted one,
    then a payload read that succeeds with at least 38,400 bytes. Payloads
    land in a 40,000-byte buffer as in the tool, so a payload of fewer than
    38,428 bytes keeps the last pixels of an earlier one, as the tool saw.
    """
    import numpy as np

    buffer = bytearray(PAYLOAD_BUFFER)
    prev = 0xFFFFFFFF
    header = None
    synchronised = False
    out = []
    for call in trace.calls:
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
        pixels = np.frombuffer(bytes(buffer[PIXEL_OFFSET:PIXEL_OFFSET + 2 * ROWS * COLS]),
                               dtype="<u2").reshape(ROWS, COLS).astype(np.uint16)
        out.append(Frame(sequence, frame_type, synchronised, pixels))
        # Synchronisation ends with the first frame of type 0.
        synchronised = synchronised or frame_type == 0
    return out


def _info(trace):
    accepted = frames(trace)
    capture = [f for f in accepted if f.capture]
    duration = max((c.start_ms + c.duration_ms for c in trace.calls), default=0)
    lines = [
        f"format version {trace.version}, written by {trace.tool or 'an unknown tool'}",
        "arguments: " + " ".join(trace.arguments),
        f"{len(trace.calls)} calls over {duration / 1000:.3f} s"
        + ("" if trace.complete else " (incomplete: the run was cut short)"),
        f"frames accepted: {len(accepted)}, of which {len(capture)} in the capture "
        f"({sum(1 for f in capture if f.type == 0)} of type 0)",
    ]
    return "\n".join(lines) + "\n"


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
        args = parser.parse_args(argv)
    except SystemExit as exit_:
        return EXIT_OK if exit_.code == 0 else EXIT_USAGE

    try:
        trace = read_trace(args.trace)
    except (OSError, TraceError) as error:
        print(f"frame_stats_trace: {args.trace}: {error}", file=sys.stderr)
        return EXIT_BAD_TRACE
    if args.command == "info":
        sys.stdout.write(_info(trace))
    elif args.command == "calls":
        for call in trace.calls:
            print(f"{call.start_ms / 1000:10.3f} {call.describe()}")
    else:
        import numpy as np

        chosen = [f for f in frames(trace) if args.all or (f.capture and f.type == 0)]
        stack = np.stack([f.pixels for f in chosen]) if chosen else np.zeros(
            (0, ROWS, COLS), dtype=np.uint16)
        try:
            np.save(args.output, stack, allow_pickle=False)
        except OSError as error:
            print(f"frame_stats_trace: {args.output}: {error}", file=sys.stderr)
            return EXIT_BAD_TRACE
        print(f"wrote {len(chosen)} frames ({ROWS} x {COLS}, uint16) to {args.output}")
    return EXIT_OK


if __name__ == "__main__":
    sys.exit(main())
