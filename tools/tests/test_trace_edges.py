"""Trace fields at their exact edges: the table tests/trace_edges.txt, which the
C++ reader's tests read too. Each crafted trace is refused where and as the
table says, or read whole."""

import os
import struct
import unittest
import zlib

from frame_stats_trace import HEAD, TraceError, parse_trace

TABLE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__)))), "tests", "trace_edges.txt")
FIELDS = ("endpoint", "device", "start", "duration", "value", "result", "transferred",
          "timeout", "data")


def read_cases(path=TABLE):
    """[(name, trace bytes, record offsets, refused record or None, message)]"""
    cases = []
    with open(path, encoding="utf-8") as table:
        for line in table:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            if line.startswith("case "):
                case = {"name": line[5:], "bytes": bytearray(b"frame_stats trace 2\n"),
                        "offsets": [], "last_start": 0}
                cases.append(case)
            elif line == "read" or line.startswith("refused "):
                add_record(case, f"E start={case['last_start']}")
                case["refused"], case["message"] = None, ""
                if line != "read":
                    record, message = line[8:].split(" ", 1)
                    case["refused"], case["message"] = int(record), message
            else:
                add_record(case, line)
    return cases


def add_record(case, line):
    """One record from "KIND field=value ...", its checksum after it."""
    kind, *words = line.split()
    fields = dict.fromkeys(FIELDS, 0)
    fields["device"] = 0xFFFF
    for word in words:
        name, value = word.split("=")
        if name not in fields:
            raise ValueError(f"unknown field in: {line}")
        fields[name] = int(value, 0)
    case["last_start"] = fields["start"]
    record = HEAD.pack(kind.encode("ascii"), *(fields[name] for name in FIELDS)) \
        + bytes(fields["data"])
    case["offsets"].append(len(case["bytes"]))
    case["bytes"] += record
    case["bytes"] += struct.pack("<I", zlib.crc32(case["bytes"]))


class TraceEdgesTest(unittest.TestCase):
    def test_each_field_at_its_edge_is_refused_or_read_as_the_table_says(self):
        cases = read_cases()
        self.assertGreaterEqual(len(cases), 10, TABLE)
        for case in cases:
            with self.subTest(case["name"]):
                if case["refused"] is not None:
                    at = case["offsets"][case["refused"]]
                    with self.assertRaises(TraceError) as caught:
                        parse_trace(bytes(case["bytes"]))
                    self.assertEqual(str(caught.exception), f"byte {at}: {case['message']}")
                    continue
                trace = parse_trace(bytes(case["bytes"]))
                self.assertTrue(trace.complete)
                self.assertEqual(len(trace.calls), len(case["offsets"]) - 1)


if __name__ == "__main__":
    unittest.main()
