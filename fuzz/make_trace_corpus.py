#!/usr/bin/env python3
"""Writes the seed inputs of trace_reader_fuzz into fuzz/trace_corpus/.

Each seed is a whole recorded conversation from tests/traces, kept small:
every transfer that received more than 64 bytes is cut to 64 (its length,
its data), so that the fuzzer works on the records' heads rather than on
pixels. Each is written as version 1 and as version 2 (with checksums).
"""
import os
import struct
import zlib

HEAD = struct.Struct("<cBHIIiiiII")
KEEP = 64
HERE = os.path.dirname(os.path.abspath(__file__))
TRACES = os.path.join(os.path.dirname(HERE), "tests", "traces")


def shrunk_records(path):
    with open(path, "rb") as f:
        data = f.read()
    at = data.index(b"\n") + 1
    while at + HEAD.size <= len(data):
        head = list(HEAD.unpack_from(data, at))
        size = head[9]
        body = data[at + HEAD.size:at + HEAD.size + size]
        at += HEAD.size + size
        if head[0] == b"B" and head[1] & 0x80 and size > KEEP:
            head[7] = head[9] = KEEP
            body = body[:KEEP]
        yield HEAD.pack(*head) + body


def main():
    out_dir = os.path.join(HERE, "trace_corpus")
    os.makedirs(out_dir, exist_ok=True)
    for name in ("default", "stall", "short_payloads"):
        records = list(shrunk_records(os.path.join(TRACES, name, "trace")))
        with open(os.path.join(out_dir, name + "_v1"), "wb") as f:
            f.write(b"frame_stats trace 1\n" + b"".join(records))
        v2 = bytearray(b"frame_stats trace 2\n")
        for record in records:
            v2 += record
            v2 += struct.pack("<I", zlib.crc32(v2))
        with open(os.path.join(out_dir, name + "_v2"), "wb") as f:
            f.write(v2)


if __name__ == "__main__":
    main()
