"""The package's public API, as a script uses it."""

import contextlib
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

import frame_stats_plot as fsp
from frame_stats_plot.cli import main
from frame_stats_plot.npy import parse_header
from frame_stats_plot.stream import StreamError, parse_npy_header
from tests.make_synthetic_report import synthesize
from tests.make_synthetic_stack import demo

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def npy_bytes(array, descr=None):
    out = io.BytesIO()
    np.save(out, array)
    data = out.getvalue()
    if descr is not None:  # the same header with another type name, padded alike
        data = data.replace(b"'descr': '<u2'", b"'descr': '%s'" % descr.encode())
    return data


class ApiTest(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name
        self.frames = demo(frames=60)
        self.npy = self.path("dark.npy")
        np.save(self.npy, self.frames)
        self.report = self.path("dark.txt")
        with open(self.report, "w") as f:
            f.write(synthesize(frames=12, seed=4))

    def tearDown(self):
        self._tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def test_frames_are_read_lazily_in_chunks_as_numpy_loads_them(self):
        raw = self.path("dark.raw")
        self.frames.tofile(raw)
        for path in (self.npy, raw):
            with self.subTest(path=os.path.basename(path)):
                frames = fsp.read_frames(path)
                self.assertEqual(len(frames), 60)
                chunks = list(frames.chunks(25))
                self.assertEqual([len(c) for c in chunks], [25, 25, 10])
                np.testing.assert_array_equal(np.concatenate(chunks), self.frames)
                np.testing.assert_array_equal(list(frames)[-1], self.frames[-1])

    def test_a_file_that_changes_after_it_was_checked(self):
        # The frames read are those the check saw.  A NumPy file that grows
        # is a capture still running: its header counted 60 frames, and the
        # 60 are read.  Raw frames that grow, or any file cut shorter, fail.
        raw = self.path("dark.raw")
        grow = (lambda f: f.write(self.frames[0].tobytes()))
        cut = (lambda f: f.truncate(f.tell() - 100))
        # (file, change, fragment of the error or None: read whole)
        cases = [
            (self.npy, grow, None),
            (raw, grow, "grew while it was read"),
            (self.npy, cut, "ends inside frame 59: truncated while it was read"),
            (raw, cut, "ends inside frame 59: truncated while it was read"),
        ]
        for path, change, fragment in cases:
            with self.subTest(path=os.path.basename(path), fragment=fragment):
                np.save(self.npy, self.frames)
                self.frames.tofile(raw)
                frames = fsp.read_frames(path)
                with open(path, "r+b") as f:
                    f.seek(0, os.SEEK_END)
                    change(f)
                if fragment is None:
                    self.assertEqual(fsp.read_stack(frames).frames, 60)
                    continue
                with self.assertRaises(fsp.StackError) as ctx:
                    fsp.read_stack(frames)
                self.assertIn(fragment, str(ctx.exception))

    def test_results_are_what_the_command_prints(self):
        result = fsp.analyse(self.npy)
        self.assertIs(fsp.analyse(result), result)
        figures = fsp.noise_figures(fsp.read_frames(self.npy))
        self.assertEqual(list(figures.to_dict()), list(fsp.FIGURE_NAMES))
        self.assertEqual(set(fsp.FIGURE_UNITS), set(fsp.FIGURE_NAMES))
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            self.assertEqual(main(["--summary", "--json", self.npy]), 0)
        self.assertEqual(json.loads(out.getvalue())[0],
                         dict(path=self.npy, figures_version=fsp.FIGURES_VERSION,
                              **figures.to_dict(), units=fsp.FIGURE_UNITS, provenance=None))
        self.assertEqual(figures, result.figures)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            main(["--defects", self.npy])
        listed = [(p.column, p.row, p.kind) for p in fsp.defects(result)]
        self.assertEqual(listed, [(int(c), int(r), k) for c, r, _, _, k in
                                  (line.split() for line in out.getvalue().splitlines())])
        self.assertEqual({k for _, _, k in listed}, {"hot", "cold", "noisy", "stuck",
                                                      "blinking"})
        limits = self.path("station.limits")
        with open(limits, "w") as f:
            f.write("stuck_pixels max 0\nframes min 60\n")
        verdicts = fsp.check(result.figures, limits)
        self.assertEqual([(v.limit.name, v.passed) for v in verdicts],
                         [("stuck_pixels", False), ("frames", True)])
        self.assertFalse(verdicts.passed)
        self.assertEqual(str(verdicts[0]), "stuck_pixels 1 max 0 FAIL")

    def test_what_a_report_cannot_give(self):
        empty = self.path("empty.txt")
        with open(empty, "w") as f:
            f.write(synthesize(frames=0))
        self.assertIsNone(fsp.defects(empty))
        self.assertEqual(fsp.noise_figures(empty).frames, 0)
        with self.assertRaises(ValueError):
            fsp.draw_noise(self.report)
        self.assertEqual(fsp.draw_report(self.report)._suptitle.get_text(),
                         "frame_stats report: dark.txt")

    def test_one_header_reader_for_files_and_streams(self):
        # numpy.load reads '|u2' as little-endian 16-bit samples too; '>u2'
        # it reads as big-endian, which frame_stats never writes.
        for descr, good in (("<u2", True), ("|u2", True), (">u2", False)):
            with self.subTest(descr=descr):
                data = npy_bytes(self.frames[:2], descr)
                self.assertEqual(parse_header(data).holds_frames, good)
                path = self.path("typed.npy")
                with open(path, "wb") as f:
                    f.write(data)
                if good:
                    self.assertEqual(fsp.read_stack(path).frames, 2)
                    self.assertEqual(parse_npy_header(data), parse_header(data).offset)
                else:
                    self.assertRaises(fsp.StackError, fsp.read_stack, path)
                    self.assertRaises(StreamError, parse_npy_header, data)

    def test_import_needs_nothing_until_a_name_is_used(self):
        # numpy missing: the import works, the first name says what is missing.
        blocker = self.path("no-numpy")
        os.makedirs(os.path.join(blocker, "numpy"))
        with open(os.path.join(blocker, "numpy", "__init__.py"), "w") as f:
            f.write("raise ImportError(\"No module named 'numpy'\")\n")
        code = ("import frame_stats_plot as f\nprint(f.__version__)\n"
                "try:\n    f.read_report\nexcept ImportError as e:\n    print(e)\n")
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                              timeout=60, env=dict(os.environ,
                                                   PYTHONPATH=f"{blocker}:{PACKAGE_ROOT}"))
        with open(os.path.join(PACKAGE_ROOT, "VERSION")) as f:
            version = f.read().strip()
        self.assertEqual(done.stdout, f"{version}\nNo module named 'numpy'\n", done.stderr)


if __name__ == "__main__":
    unittest.main()
