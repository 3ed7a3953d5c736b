import contextlib
import io
import os
import re
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import numpy as np

from frame_stats_trace import EXIT_BAD_TRACE, EXIT_FAILED, EXIT_OK, TraceError, frames, main, \
    parse_trace, read_trace

PLOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TRACES = os.path.join(os.path.dirname(PLOT), "tests", "traces")


def frame_lines(trace):
    """The report's FRAME lines, computed from the frames the trace holds."""
    lines, previous, index = [], None, 0
    for frame in frames(trace):
        if not frame.capture:
            continue
        if frame.type == 0:
            pixels = frame.pixels.astype(np.int64)
            change = 0.0 if previous is None else float(np.abs(pixels - previous).sum()) / 19200
            lines.append(f"FRAME {index} type0 mean={pixels.sum() / 19200.0:.0f} "
                         f"min={pixels.min()} max={pixels.max()} meandelta={change:.1f}")
            previous = pixels
        index += 1
    return lines


def stored_traces(with_report=False):
    """The traces stored with their runs in tests/traces, which the C++ tests replay."""
    return sorted(name for name in os.listdir(TRACES)
                  if os.path.isfile(os.path.join(TRACES, name, "trace"))
                  and (not with_report or os.path.isfile(os.path.join(TRACES, name, "report.txt"))))


class RecordedTracesTest(unittest.TestCase):
    def test_every_stored_trace_reads_whole_and_gives_its_runs_frame_counts(self):
        summary = re.compile(r"^captured (\d+) frames \(type0=(\d+) type1=(\d+)\)", re.M)
        names = stored_traces()
        self.assertGreaterEqual(len(names), 5)
        for name in names:
            with self.subTest(name):
                trace = read_trace(os.path.join(TRACES, name, "trace"))
                self.assertTrue(trace.complete)
                self.assertTrue(trace.tool.startswith("frame_stats "), trace.tool)
                captured = [frame for frame in frames(trace) if frame.capture]
                type0 = sum(frame.type == 0 for frame in captured)
                with open(os.path.join(TRACES, name, "stdout")) as f:
                    line = summary.search(f.read())
                # A run that captured nothing printed no summary line.
                expected = tuple(int(n) for n in line.groups()) if line else (0, 0, 0)
                self.assertEqual((len(captured), type0, len(captured) - type0), expected)

    def test_frames_are_the_pixels_the_report_was_made_of(self):
        for name in stored_traces(with_report=True):
            with self.subTest(name):
                trace = read_trace(os.path.join(TRACES, name, "trace"))
                with open(os.path.join(TRACES, name, "report.txt")) as f:
                    report = [line.rstrip("\n") for line in f if line.startswith("FRAME ")]
                self.assertTrue(report)
                self.assertEqual(frame_lines(trace), report)

    def test_frames_command_writes_the_analysed_frames_or_all(self):
        trace = os.path.join(TRACES, "short_payloads", "trace")
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "frames.npy")
            for extra, count in (([], 2), (["--all"], 3)):
                with contextlib.redirect_stdout(io.StringIO()):
                    self.assertEqual(main(["frames", *extra, trace, out]), EXIT_OK)
                stack = np.load(out)
                self.assertEqual(stack.shape, (count, 120, 160))
                self.assertEqual(stack.dtype, np.uint16)
            # The payload of exactly 38,400 bytes keeps the last 14 pixels of
            # the one before, as the tool saw them.
            self.assertEqual(stack[1, 0, 0], 300)
            self.assertEqual(stack[1, 119, 145], 300)
            self.assertEqual(stack[1, 119, 146], 100)

    def test_info_says_what_was_recorded(self):
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            main(["info", os.path.join(TRACES, "sync_failure", "trace")])
        self.assertIn("arguments: 20 report.txt\n", out.getvalue())
        self.assertIn("frames accepted: 120, of which 0 in the capture", out.getvalue())


def records_of(data):
    """(offset, kind) of every record of a version 1 trace."""
    out, at = [], data.index(b"\n") + 1
    while at + 32 <= len(data):
        out.append((at, chr(data[at])))
        at += 32 + struct.unpack_from("<I", data, at + 28)[0]
    return out


def with_checksums(v1):
    """The same records as version 2: each followed by the CRC-32 of the file so far."""
    records = records_of(v1)
    out = bytearray(b"frame_stats trace 2\n")
    for i, (at, _) in enumerate(records):
        end = records[i + 1][0] if i + 1 < len(records) else len(v1)
        out += v1[at:end]
        out += struct.pack("<I", zlib.crc32(out))
    return bytes(out)


def run_tool(*args, stdin=None, prelude="", file_limit=None):
    """frame_stats_trace in a fresh Python of at most 256 MB: (status, stdout, stderr).
    With `file_limit`, no file it writes grows beyond that many bytes: a write past it
    fails (EFBIG) as on a disk that is full."""
    code = prelude + "import sys; sys.argv[0] = 'frame_stats_trace'; import frame_stats_trace; " \
        "sys.exit(frame_stats_trace.main(sys.argv[1:]))"
    limit = 256 << 20

    def limits():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        if file_limit is not None:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # the write fails instead
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_limit, file_limit))

    proc = subprocess.run(
        [sys.executable, "-c", code, *args], cwd=PLOT, capture_output=True, timeout=60,
        preexec_fn=limits)
    return proc.returncode, proc.stdout.decode(), proc.stderr.decode()


class BadTraceTest(unittest.TestCase):
    def setUp(self):
        with open(os.path.join(TRACES, "default", "trace"), "rb") as f:
            self.v1 = f.read()

    def test_unknown_version_and_other_files_are_rejected(self):
        with self.assertRaisesRegex(TraceError, r"^trace format version 3 is not supported"):
            parse_trace(b"frame_stats trace 3\n")
        with self.assertRaisesRegex(TraceError, "^not a frame_stats trace"):
            parse_trace(b"FRAME 0 type0 mean=1\n")
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "v3.trace")
            with open(path, "wb") as f:
                f.write(b"frame_stats trace 3\n")
            err = io.StringIO()
            with contextlib.redirect_stderr(err):
                self.assertEqual(main(["info", path]), EXIT_BAD_TRACE)
            self.assertIn("version 3 is not supported", err.getvalue())

    def test_a_cut_trace_reads_up_to_its_last_whole_record(self):
        for data in (self.v1, with_checksums(self.v1)):
            whole = parse_trace(data)
            cut = parse_trace(data[:len(data) // 2])
            self.assertTrue(whole.complete)
            self.assertFalse(cut.complete)
            self.assertGreater(cut.cut_at, 0)
            self.assertEqual(cut.arguments, whole.arguments)
            self.assertEqual(cut.calls, whole.calls[:len(cut.calls)])
            self.assertLess(len(cut.calls), len(whole.calls))

    def test_version_2_reads_as_version_1_did(self):
        v2 = parse_trace(with_checksums(self.v1))
        self.assertEqual(v2.version, 2)
        self.assertEqual(v2.calls, parse_trace(self.v1).calls)

    def test_damage_is_refused_with_its_offset(self):
        records = records_of(self.v1)
        bulk_in, index = next((at, i) for i, (at, kind) in enumerate(records)
                              if kind == "B" and self.v1[at + 1] == 0x81
                              and struct.unpack_from("<i", self.v1, at + 20)[0] > 1000)
        device = next(at for at, kind in records if kind == "D")
        status = next(at for at, kind in records if kind == "S")

        def patched(at, fmt, value, data=self.v1):
            out = bytearray(data)
            struct.pack_into(fmt, out, at, value)
            return bytes(out)

        v2 = with_checksums(self.v1)
        flipped = bytearray(v2)
        flipped[bulk_in + 4 * index + 32 + 100] ^= 0x04  # each record before it gained 4 bytes
        cases = [
            ("size 0xFFFFFFFF", patched(bulk_in + 28, "<I", 0xFFFFFFFF), bulk_in, "size"),
            ("longer than asked", patched(bulk_in + 20, "<i", 1 << 16), bulk_in, "asked"),
            ("unknown status", patched(status + 16, "<i", -57), status, "status -57"),
            ("device out of range", patched(device + 2, "<H", 7), device, "out of range"),
            ("unknown kind", patched(status, "<c", b"?"), status, "unknown record kind"),
            ("flipped payload bit", bytes(flipped), None, "checksum mismatch"),
            ("after the end", v2 + b"x", len(v2), "after the end record"),
        ]
        for name, data, offset, what in cases:
            with self.subTest(name):
                with self.assertRaises(TraceError) as caught:
                    parse_trace(data)
                message = str(caught.exception)
                self.assertIn(what, message)
                if offset is not None:
                    self.assertTrue(message.startswith(f"byte {offset}: "), message)

    def test_the_fuzzers_findings_are_refused_or_read_whole(self):
        fuzz = os.path.join(os.path.dirname(PLOT), "fuzz")
        for folder in ("trace_regressions", "trace_corpus"):
            for name in sorted(os.listdir(os.path.join(fuzz, folder))):
                with self.subTest(name), open(os.path.join(fuzz, folder, name), "rb") as f:
                    data = f.read()
                    try:
                        trace = parse_trace(data)
                    except TraceError as error:
                        # A record names its byte; the first line is named as such.
                        self.assertRegex(str(error), r"^(byte [0-9]+: |its first line |"
                                                     r"not a frame_stats trace|trace format version)")
                        continue
                    for call in trace.calls:
                        if call.kind == "B":
                            self.assertLessEqual(call.transferred, call.value)

    def test_endless_input_fails_at_once_in_little_memory(self):
        for path in ("/dev/zero", "/dev/urandom"):
            with self.subTest(path):
                status, out, err = run_tool("info", path)
                self.assertEqual((status, out), (EXIT_BAD_TRACE, ""))
                self.assertIn("not a frame_stats trace", err)
        # A right first line, then nothing but zeros: the first record is refused.
        with tempfile.TemporaryDirectory() as tmp:
            fifo = os.path.join(tmp, "fifo")
            os.mkfifo(fifo)
            writer = subprocess.Popen(
                ["sh", "-c", f"{{ echo 'frame_stats trace 2'; cat /dev/zero; }} > {fifo}"],
                stderr=subprocess.DEVNULL)
            try:
                status, _, err = run_tool("info", fifo)
            finally:
                writer.kill()
                writer.wait()
        self.assertEqual(status, EXIT_BAD_TRACE)
        self.assertIn("byte 20: unknown record kind 0x00", err)


class ExtractorOutputTest(unittest.TestCase):
    """Where frames go, and every way that can fail, in one clean line."""

    TRACE = os.path.join(TRACES, "short_payloads", "trace")

    def test_the_array_goes_to_the_path_given_and_is_named(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "out")
            status, stdout, err = run_tool("frames", self.TRACE, out)
            self.assertEqual((status, err), (EXIT_OK, ""))
            self.assertEqual(stdout, f"wrote 2 frames (120 x 160, uint16) to {out}\n")
            self.assertEqual(os.listdir(tmp), ["out"])
            self.assertEqual(np.load(out).shape, (2, 120, 160))

    def test_failures_are_one_line_without_claiming_success(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = [
                ("full device", ["frames", self.TRACE, "/dev/full"], "", "No space left"),
                # The partial file it made is removed.
                ("disk full inside the array", ["frames", self.TRACE, os.path.join(tmp, "out")],
                 "", "File too large"),
                ("no such folder", ["frames", self.TRACE, os.path.join(tmp, "no", "out")], "",
                 "No such file"),
                ("no numpy", ["frames", self.TRACE, os.path.join(tmp, "out.npy")],
                 "import sys; sys.modules['numpy'] = None; ", "needs numpy"),
            ]
            for name, args, prelude, what in cases:
                with self.subTest(name):
                    # Room for the header and a part of the first of two frames.
                    status, out, err = run_tool(
                        *args, prelude=prelude,
                        file_limit=20000 if name == "disk full inside the array" else None)
                    self.assertEqual(status, EXIT_FAILED)
                    self.assertEqual(out, "")
                    self.assertEqual(err.count("\n"), 1, err)
                    self.assertTrue(err.startswith("frame_stats_trace: ") and what in err, err)
            self.assertEqual(os.listdir(tmp), [])

    def test_a_reader_that_is_gone_is_one_line(self):
        code = "import sys, frame_stats_trace; sys.exit(frame_stats_trace.main(sys.argv[1:]))"
        read_end, write_end = os.pipe()
        os.close(read_end)  # as `| head -1` once it has its line
        try:
            tool = subprocess.run([sys.executable, "-c", code, "calls", self.TRACE], cwd=PLOT,
                                  stdout=write_end, stderr=subprocess.PIPE, timeout=60)
        finally:
            os.close(write_end)
        self.assertEqual(tool.returncode, EXIT_FAILED)
        self.assertEqual(tool.stderr.decode(),
                         "frame_stats_trace: cannot write standard output: Broken pipe\n")


if __name__ == "__main__":
    unittest.main()
