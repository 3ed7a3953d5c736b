"""The .npy header: every field checked, one line and status 2 for any that
is wrong, whatever the header holds; the name rule shared with frame_stats."""

import os
import runpy
import types
import unittest

from frame_stats_plot.cli import EXIT_BAD_REPORT
from frame_stats_plot.frames import read_frames
from frame_stats_plot.geometry import FRAME_BYTES
from frame_stats_plot.npy import has_npy_name
from frame_stats_plot.stream import FrameSource
from tests.test_noise import TempDir

FUZZ = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                    "fuzz")


def fuzz_module(name):
    """A script of fuzz/ (not a package), run as a module: its names as
    attributes."""
    return types.SimpleNamespace(**runpy.run_path(os.path.join(FUZZ, name + ".py"),
                                                  run_name=name))


corpus = fuzz_module("make_npy_corpus")
header, frames = corpus.header, corpus.frames


class NpyHeaderTest(TempDir):
    def summary(self, data, name="crafted.npy"):
        """(status, standard output, the one line on standard error without
        the file's name) of --summary on a file of `data`."""
        path = self.write(data, name)
        status, out, line = self.run_main("--summary", path)
        self.assertEqual(line.count("\n"), int(bool(line)), line)
        prefix = f"frame_stats_plot: {path}: "
        self.assertTrue(not line or line.startswith(prefix), line)
        return status, out, line[len(prefix):].rstrip("\n")

    def test_every_field_is_checked(self):
        one = bytes(FRAME_BYTES)
        good, v2 = header(frames(1)), header(frames(1), major=2)
        ran = os.path.join(self.dir, "ran")
        harness = fuzz_module("npy_header_fuzz")
        # (field, file, what the one line says)
        cases = [
            ("magic", b"\x93NUMPX" + good[6:] + one, "named .npy but has no NumPy header"),
            ("version", header(frames(1), major=4) + one, ".npy version 4.0 is not known"),
            ("minor version", header(frames(1), minor=1) + one, ".npy version 1.1 is not known"),
            ("header length", v2[:8] + b"\xff\xff\xff\x7f" + v2[12:] + one,
             "a header of 2,147,483,647 bytes (more than 65,536)"),
            ("header length past the end", good[:8] + b"\x00\x7f" + good[10:],
             "the file ends inside its .npy header"),
            ("dict syntax", header("{'descr': '<u2', 'shape': (1, 120, 160)") + one,
             "its header is not a Python literal"),
            ("not a dict", header("(1, 120, 160)") + one, "its header is a tuple, not a dict"),
            ("code", header("{'descr': open(%r, 'w').name, 'fortran_order': False, "
                            "'shape': (1, 120, 160)}" % ran) + one,
             "its header is not a Python literal"),
            ("keys", header("{'descr': '<u2', 'fortran_order': False, 'shape': (1, 120, 160), "
                            "'x': 1}") + one,
             "its header's keys are not 'descr', 'fortran_order' and 'shape'"),
            ("descr", header(frames(1, descr="3")) + one, "its header's descr 3 is not a type"),
            ("descr type", header(frames(1, descr="'<f4'")) + one, "holds <f4 of shape"),
            ("descr numpy cannot parse", header(frames(1, descr="'(,)u2'")) + one,
             "holds '(,)u2' of shape (1, 120, 160): expected frames of shape"),
            ("structured descr", header(frames(1, descr="[('a', '<u2')]")) + one,
             "holds [('a', '<u2')] of shape"),
            ("fortran_order", header(frames(1, order="0")) + one,
             "its header's fortran_order 0 is not True or False"),
            ("Fortran order", header(frames(1, order="True")) + one,
             "holds <u2 of shape (1, 120, 160), Fortran order: expected"),
            ("shape type", header(frames(1, shape="[1, 120, 160]")) + one,
             "its header's shape [1, 120, 160] is not a tuple of whole numbers"),
            ("shape of a bool", header(frames(True)) + one,
             "its header's shape (True, 120, 160) is not a tuple of whole numbers"),
            ("negative shape", header(frames(-5)) + one,
             "its header's shape (-5, 120, 160) holds a length below 0"),
            ("wrong geometry", header(frames(1, shape="(1, 160, 120)")) + one,
             "holds <u2 of shape (1, 160, 120): expected frames of shape (N, 120, 160)"),
            ("two dimensions", header(frames(1, shape="(120, 160)")) + one,
             "holds <u2 of shape (120, 160): expected"),
            ("long shape", header(frames(1, shape="(" + "1, " * 200 + ")")) + one,
             "holds <u2 of shape (1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, ...: expected"),
            ("count beyond the file", header(frames(2)) + one,
             "truncated: its header promises 2 frames (76800 bytes of samples), the file "
             "holds 38400"),
            ("absurd count", header(frames(int("9" * 4299))) + one,
             "truncated: its header promises more than 2**64 frames (more than 2**64 bytes "
             "of samples), the file holds 38400"),
            ("count Python cannot show", header(frames(0, shape="(0x" + "f" * 3600 + ", 1)")),
             "holds <u2 of shape (a number too long to show): expected"),
        ]
        for field, data, message in cases:
            with self.subTest(field):
                status, out, line = self.summary(data)
                self.assertEqual((status, out), (EXIT_BAD_REPORT, ""))
                self.assertIn(message, line)
                self.assertLess(len(line), 200)
                # The live view's reader refuses it in one line too, or waits
                # for the frames.
                harness.check(data, os.path.join(self.dir, "input.npy"))
        self.assertFalse(os.path.exists(ran), "the header was run as code")

    def write(self, data, name="file.npy"):
        path = os.path.join(self.dir, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_the_fuzzers_seeds_and_findings_end_with_one_line_and_status_2(self):
        # A header alone holds none of the frames it counts: every one is
        # refused, each with one short line.
        harness = fuzz_module("npy_header_fuzz")
        for folder in ("npy_corpus", "npy_regressions"):
            for name in sorted(os.listdir(os.path.join(FUZZ, folder))):
                with self.subTest(f"{folder}/{name}"):
                    with open(os.path.join(FUZZ, folder, name), "rb") as f:
                        data = f.read()
                    harness.check(data, os.path.join(self.dir, "input.npy"))
                    status, out, line = self.summary(data)
                    self.assertEqual((status, out), (EXIT_BAD_REPORT, ""))
                    self.assertLess(len(line), harness.MAX_MESSAGE)

    def test_npy_in_any_case_as_frame_stats_names_it(self):
        # The last four bytes, A to Z in any case: the rule of frame_stats.
        cases = [("run.npy", True), ("run.NPY", True), ("run.Npy", True), ("run.nPy", True),
                 (".npy", True), ("dir.npy/run", False), ("run.npy.raw", False),
                 ("run.np", False), ("npy", False), ("run.\u0578py", False),
                 (b"run\xff.NPY", True)]
        for name, npy in cases:
            with self.subTest(name=name):
                self.assertEqual(has_npy_name(name), npy)
        # A name in capitals is read as a NumPy file by every reader, and
        # one without its header is refused as such, not read as raw frames.
        data = header(frames(1)) + bytes(FRAME_BYTES)
        path = self.write(data, "RUN.NPY")
        self.assertTrue(read_frames(path).npy)
        self.assertTrue(FrameSource(path).npy)
        status, _, line = self.summary(bytes(FRAME_BYTES), "RAW.NPY")
        self.assertEqual((status, line), (EXIT_BAD_REPORT, "named .npy but has no NumPy "
                                                           "header: not a NumPy file"))


if __name__ == "__main__":
    unittest.main()
