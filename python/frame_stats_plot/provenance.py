"""The provenance record that frame_stats writes beside recorded frames.

With `--frames FILE`, frame_stats also writes `FILE.json`: one JSON object
that says which camera (vendor and product IDs, serial number, bus, port
path), which tool on which system, when the capture started and ended, how
it ended (`state`: running, complete, stopped, failed), how many frames it
wrote, the type-1 frames, the frame rate and the exit status.  It is
replaced whole at each flush of the frames, so after a hard kill it still
says "running" with the frames of the last flush.

The analysis reads it when it reads FILE and carries it along.  A missing
record is nothing to tell; one that cannot be read, is not such a record,
is for frames of another shape, or counts other frames than the file holds
(but for a "running" record behind a file still growing) is told in one
note and left out: it never fails the analysis.
"""

from __future__ import annotations

import json
import os
import stat
from dataclasses import dataclass
from typing import TYPE_CHECKING

from .geometry import COLS, ROWS, SAMPLE_DTYPE

if TYPE_CHECKING:
    from .frames import FrameFile

RECORD_FORMAT = "frame_stats provenance"
RECORD_VERSION = 1
MAX_RECORD_BYTES = 65536  # a record holds a few hundred bytes
STATES = ("running", "complete", "stopped", "failed")

# The record's fields that --summary prints, one "name value" line each:
# (line name, path in the record).
SUMMARY_FIELDS = (
    ("camera_serial", ("camera", "serial")),
    ("camera_port", ("camera", "port_path")),
    ("capture_state", ("state",)),
    ("capture_started_utc", ("started_utc",)),
    ("frame_rate_hz", ("frame_rate_hz",)),
    ("tool_version", ("tool", "version")),
)
SUMMARY_NAMES = tuple(name for name, _ in SUMMARY_FIELDS)

# Fields whose type is checked when present: path -> the types they may
# have.  A parent comes before its fields.
_TYPES = {
    ("format",): (str,), ("version",): (int,), ("state",): (str,),
    ("tool",): (dict,), ("tool", "name"): (str,), ("tool", "version"): (str,),
    ("tool", "os"): (str,),
    ("camera",): (dict,), ("camera", "vendor_id"): (str,), ("camera", "product_id"): (str,),
    ("camera", "serial"): (str, type(None)), ("camera", "bus"): (int, type(None)),
    ("camera", "port_path"): (str, type(None)),
    ("frames",): (dict,), ("frames", "file"): (str,), ("frames", "format"): (str,),
    ("frames", "width"): (int,), ("frames", "height"): (int,), ("frames", "dtype"): (str,),
    ("report",): (str, type(None)), ("started_utc",): (str,),
    ("ended_utc",): (str, type(None)), ("frames_written",): (int,),
    ("type0_frames",): (int,), ("type1_frames",): (int,),
    ("frame_rate_hz",): (int, float, type(None)), ("exit_status",): (int, type(None)),
}
# Fields every record has: what the analysis checks the file against.
_REQUIRED = (("version",), ("state",), ("frames",), ("frames", "format"),
             ("frames", "width"), ("frames", "height"), ("frames", "dtype"),
             ("frames_written",))
_TYPE_NAMES = {str: "text", int: "a whole number", float: "a number", dict: "an object",
               type(None): "null"}


class RecordError(ValueError):
    """A record that cannot be taken as the frames' own."""


def record_path(frames_path: str | os.PathLike) -> str:
    """Where frame_stats puts the record of a frames file."""
    return os.fspath(frames_path) + ".json"


def field(record: dict, path: tuple[str, ...]):
    """The value at `path` in the record (the record itself for an empty
    path), or None."""
    value = record
    for key in path:
        if not isinstance(value, dict):
            return None
        value = value.get(key)
    return value


def _quoted(value) -> str:
    """A value of the record as one line of plain text."""
    text = json.dumps(value)
    return text if len(text) <= 40 else text[:37] + "..."


def parse_record(data: bytes) -> dict:
    """The record in `data`; RecordError if it is not one of this version."""
    def no_constant(name):
        raise ValueError(f"{name} is not a JSON number")

    try:
        record = json.loads(data.decode("utf-8"), parse_constant=no_constant)
    except UnicodeDecodeError:
        raise RecordError("is not UTF-8 text") from None
    except (ValueError, RecursionError) as err:
        raise RecordError(f"is not JSON ({err})") from None
    if not isinstance(record, dict) or record.get("format") != RECORD_FORMAT:
        raise RecordError(f"is not a {RECORD_FORMAT} record")
    for path in _REQUIRED:
        parent = field(record, path[:-1])
        if isinstance(parent, dict) and path[-1] not in parent:
            raise RecordError(f"has no {'.'.join(path)}")
    for path, types in _TYPES.items():
        parent = field(record, path[:-1])
        if not isinstance(parent, dict) or path[-1] not in parent:
            continue  # a parent of another type is told at its own entry
        value = parent[path[-1]]
        if isinstance(value, bool) or not isinstance(value, types):
            raise RecordError(f"has {'.'.join(path)} {_quoted(value)}, expected "
                              f"{' or '.join(_TYPE_NAMES[t] for t in types)}")
    if record["version"] != RECORD_VERSION:
        raise RecordError(f"is of version {record['version']}; this analysis reads version "
                          f"{RECORD_VERSION}")
    if record["state"] not in STATES:
        raise RecordError(f"has state {_quoted(record['state'])}, not one of "
                          f"{', '.join(STATES)}")
    return record


def check_record(record: dict, frames: FrameFile) -> None:
    """RecordError if `record` cannot be that of the frames file `frames`:
    frames of another shape or type, another file format, or another count
    of frames (a "running" record may count fewer: its capture goes on, or
    was killed, after the file's last frames were written)."""
    shape = record["frames"]
    if (shape["width"], shape["height"], shape["dtype"]) != (COLS, ROWS, SAMPLE_DTYPE):
        raise RecordError(f"is for frames of {shape['width']} x {shape['height']} "
                          f"{_quoted(shape['dtype'])}, not {COLS} x {ROWS} "
                          f"{_quoted(SAMPLE_DTYPE)} as this file holds")
    kind = "npy" if frames.npy else "raw"
    if shape["format"] != kind:
        raise RecordError(f"is for {_quoted(shape['format'])} frames, this file holds "
                          f"{kind} frames")
    written, held = record["frames_written"], frames.frames
    if record["state"] == "running":
        if written > held + frames.uncounted:
            raise RecordError(f"counts {written} frames written, more than the "
                              f"{held + frames.uncounted} whole frames the file holds")
    elif written != held:
        raise RecordError(f"counts {written} frames written, the file holds {held}")


@dataclass
class Provenance:
    """The record of a frames file, if there is one to take, and the note
    on one that could not be taken."""

    record: dict | None
    note: str | None = None


def read_provenance(frames: FrameFile) -> Provenance:
    """The record beside the frames file `frames` (see the module's
    description); never raises."""
    path = record_path(frames.path)
    try:
        if not stat.S_ISREG(os.stat(path).st_mode):
            raise RecordError("is not a regular file")
        with open(path, "rb") as f:
            data = f.read(MAX_RECORD_BYTES + 1)
        if len(data) > MAX_RECORD_BYTES:
            raise RecordError(f"is larger than {MAX_RECORD_BYTES} bytes")
        record = parse_record(data)
        check_record(record, frames)
    except FileNotFoundError:
        return Provenance(None)
    except OSError as err:
        return Provenance(None, f"its provenance record cannot be read "
                                f"({err.strerror or err}): left out")
    except RecordError as err:
        return Provenance(None, f"its provenance record {err}: left out")
    return Provenance(record)


def summary_values(record: dict | None) -> list[tuple[str, object]]:
    """(line name, value) of each field --summary prints; None: not known."""
    return [(name, None if record is None else field(record, path))
            for name, path in SUMMARY_FIELDS]


def title_line(record: dict) -> str:
    """The record in one line, for a picture's title: camera, start, tool,
    frame rate, and how the capture ended if it did not complete."""
    serial, port = field(record, ("camera", "serial")), field(record, ("camera", "port_path"))
    parts = [" ".join(["camera"] + [serial] * bool(serial) + [f"at {port}"] * bool(port))]
    started = record.get("started_utc")
    if started:
        parts.append(started.replace("T", " ").split(".")[0].rstrip("Z") + " UTC")
    tool = field(record, ("tool", "name")) or "frame_stats"
    parts.append(f"{tool} {field(record, ('tool', 'version')) or ''}".rstrip())
    rate = record.get("frame_rate_hz")
    if rate is not None:
        parts.append(f"{rate:.1f} frames/s")
    if record["state"] != "complete":
        parts.append(f"capture {record['state']}")
    return " \u00b7 ".join(parts)
