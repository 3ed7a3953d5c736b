import contextlib
import io
import os
import tempfile
import unittest

import numpy as np

from frame_stats_trace import EXIT_BAD_TRACE, EXIT_OK, TraceError, frames, main, parse_trace, \
    read_trace

TRACES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__)))), "tests", "traces")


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


class RecordedTracesTest(unittest.TestCase):
    def test_frames_are_the_pixels_the_report_was_made_of(self):
        for name in ("default", "stall", "short_payloads"):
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


class BadTraceTest(unittest.TestCase):
    def test_unknown_version_and_other_files_are_rejected(self):
        with self.assertRaisesRegex(TraceError, r"^trace format version 2 is not supported"):
            parse_trace(b"frame_stats trace 2\n")
        with self.assertRaisesRegex(TraceError, "^not a frame_stats trace"):
            parse_trace(b"FRAME 0 type0 mean=1\n")
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "v2.trace")
            with open(path, "wb") as f:
                f.write(b"frame_stats trace 2\n")
            err = io.StringIO()
            with contextlib.redirect_stderr(err):
                self.assertEqual(main(["info", path]), EXIT_BAD_TRACE)
            self.assertIn("version 2 is not supported", err.getvalue())

    def test_a_cut_trace_reads_up_to_its_last_whole_record(self):
        with open(os.path.join(TRACES, "default", "trace"), "rb") as f:
            data = f.read()
        whole = parse_trace(data)
        cut = parse_trace(data[:len(data) // 2])
        self.assertTrue(whole.complete)
        self.assertFalse(cut.complete)
        self.assertEqual(cut.arguments, whole.arguments)
        self.assertEqual(cut.calls, whole.calls[:len(cut.calls)])
        self.assertLess(len(cut.calls), len(whole.calls))


if __name__ == "__main__":
    unittest.main()
