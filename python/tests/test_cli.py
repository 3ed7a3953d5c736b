import contextlib
import importlib
import io
import json
import os
import resource
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

from frame_stats_plot.analysis import compute_figures
from frame_stats_plot.cli import (EXIT_BAD_REPORT, EXIT_CHECK_FAILED, EXIT_NOT_MEASURED,
                                  EXIT_OK, EXIT_USAGE, main)
from frame_stats_plot.figures import FIGURE_NAMES, FIGURE_UNITS, FIGURES_VERSION
from frame_stats_plot.geometry import COLS, ROWS
from frame_stats_plot.names import shown
from frame_stats_plot.report import read_report
from tests.make_synthetic_report import format_report, synthesize

# The package directory, run from the source tree as a script would be.
SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                      "frame_stats_plot")


def write(path, text):
    with open(path, "w", newline="\n") as f:
        f.write(text)
    return path


def run_script(*argv, **kwargs):
    return subprocess.run([sys.executable, SCRIPT, *argv], capture_output=True, timeout=120,
                          **kwargs)


class CommandLineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # On a fresh machine matplotlib builds its font cache on first use and
        # may say so on standard error: let that happen here, not in a script
        # whose standard error is checked.
        importlib.import_module("matplotlib.font_manager")
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        # "$" would start matplotlib's mathtext in a title; a name holds it as it is.
        cls.report = write(os.path.join(cls.dir, "report $x^$.txt"),
                           synthesize(frames=12, seed=3, other_type_every=5))
        cls.report_b = write(os.path.join(cls.dir, "b.txt"), synthesize(frames=6, seed=4))
        cls.empty = write(os.path.join(cls.dir, "empty.txt"), synthesize(frames=0))
        with open(cls.report) as f:
            lines = f.readlines()
        cls.bad = write(os.path.join(cls.dir, "bad.txt"), "".join(lines[:500]))
        # Two hot and one cold pixel on a flat map, one pixel too weak to count.
        dev = np.zeros((ROWS, COLS))
        dev[7, 3], dev[100, 150], dev[50, 60], dev[9, 9] = 12.5, 30.0, -20.0, 0.4
        cls.planted = write(os.path.join(cls.dir, "planted.txt"), format_report(
            [0, 1], [1000, 1000], [990, 990], [1010, 1010], [0.0, 2.0],
            np.full(ROWS, 1000.0), np.full(COLS, 1000.0), dev))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_main(self, *argv):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = main(list(argv))
        return status, out.getvalue(), err.getvalue()

    def assert_one_error_line(self, err, fragment):
        if isinstance(err, bytes):
            err = err.decode()
        self.assertIn(fragment, err)
        self.assertTrue(err.startswith("frame_stats_plot: "), err)
        self.assertEqual(err.count("\n"), 1, err)
        self.assertTrue(err.endswith("\n"))

    def test_writes_png_and_svg(self):
        png = self.path("plot.png")
        # The PNG goes through the installed-style script, the SVG through main().
        done = run_script(self.report, png)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stderr, b"")
        svg = self.path("plot.SVG")
        self.assertEqual(self.run_main(self.report, svg), (EXIT_OK, "", ""))
        with open(png, "rb") as f:
            data = f.read()
        self.assertGreater(len(data), 10000)
        self.assertTrue(data.startswith(b"\x89PNG\r\n\x1a\n"))
        with open(svg, "rb") as f:
            data = f.read()
        self.assertGreater(len(data), 10000)
        self.assertIn(b"<svg", data[:1000])
        self.assertTrue(data.rstrip().endswith(b"</svg>"))

    def test_compare_draws_two_reports(self):
        png = self.path("compare.png")
        done = run_script("--compare", self.report, self.report_b, png)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (0, b"", b""))
        with open(png, "rb") as f:
            self.assertTrue(f.read().startswith(b"\x89PNG\r\n\x1a\n"))
        # A report without frames (every figure n/a but one) still draws, alone
        # and against another.
        for argv in ([self.empty, self.path("empty.pdf")],
                     ["--compare", self.empty, self.report_b, self.path("cmp.pdf")]):
            with self.subTest(argv=argv):
                status, out, err = self.run_main(*argv)
                self.assertEqual(status, EXIT_OK, err)
                with open(argv[-1], "rb") as f:
                    self.assertTrue(f.read().startswith(b"%PDF-"))

    def test_summary_of_one_report_from_the_script(self):
        done = run_script("--summary", self.report, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        pairs = [line.split(" ") for line in done.stdout.splitlines()]
        self.assertEqual([name for name, _ in pairs], list(FIGURE_NAMES))
        values = {name: float(value) for name, value in pairs if value != "n/a"}
        self.assertEqual(values["frames"], 10)  # indices 4 and 9 are other-type frames
        self.assertAlmostEqual(values["global_mean"], 2000.0, delta=20.0)

    def test_summary_of_several_reports_as_table_and_json(self):
        paths = [self.report, self.empty, self.report_b]
        expected = [compute_figures(read_report(p)) for p in paths]
        status, out, err = self.run_main("--summary", *paths)
        self.assertEqual(status, EXIT_OK, err)
        lines = out.splitlines()
        self.assertEqual(lines[0].split("  ")[0], "report")
        self.assertTrue(lines[0].endswith(self.report_b))
        self.assertEqual([line.split()[0] for line in lines[1:]], list(FIGURE_NAMES))
        row = dict((line.split()[0], line.split()[-3:]) for line in lines[1:])
        self.assertEqual(row["frames"], ["10", "0", "6"])
        self.assertEqual(row["pixel_fpn"][1], "n/a")
        self.assertEqual(row["pixel_fpn"][2], "%.3f" % expected[2].pixel_fpn)

        status, out, err = self.run_main("--summary", "--json", "--threshold", "3", *paths)
        self.assertEqual(status, EXIT_OK, err)
        objects = json.loads(out)
        self.assertEqual([o["path"] for o in objects], paths)
        self.assertEqual(list(objects[0]), ["path", "figures_version", *FIGURE_NAMES, "units",
                                            "provenance"])
        self.assertEqual(objects[1], dict(path=self.empty, figures_version=FIGURES_VERSION,
                                          frames=0, **{n: None for n in FIGURE_NAMES[1:]},
                                          units=FIGURE_UNITS, provenance=None))
        self.assertEqual(objects[2]["pixel_fpn"], expected[2].pixel_fpn)
        self.assertIsInstance(objects[2]["defect_count"], int)
        self.assertEqual(objects[2]["defect_count"],
                         compute_figures(read_report(self.report_b), 3.0).defect_count)

    def test_names_with_control_characters(self):
        # A tab or newline in a name shows escaped: the table keeps its
        # columns, a message stays one line, JSON gives the name itself.
        tabbed = write(self.path("tab\there.txt"), synthesize(frames=2, seed=5))
        status, out, err = self.run_main("--summary", self.report_b, tabbed)
        self.assertEqual((status, err), (EXIT_OK, ""))
        self.assertNotIn("\t", out)
        lines = out.splitlines()
        self.assertTrue(lines[0].endswith("tab\\there.txt"), lines[0])
        column = lines[0].index(self.report_b) + len(self.report_b) + 2
        self.assertEqual({line[column - 2:column] for line in lines}, {"  "})
        self.assertEqual({line[column] != " " for line in lines}, {True})
        status, out, err = self.run_main("--summary", "--json", tabbed)
        self.assertEqual(json.loads(out)[0]["path"], tabbed)
        status, out, err = self.run_main("--summary", self.path("two\nlines\x1b[2J.txt"))
        self.assertEqual((status, out), (EXIT_USAGE, ""))
        self.assert_one_error_line(err, "two\\nlines\\x1b[2J.txt")

    def test_names_are_shown_as_frame_stats_shows_them(self):
        # Byte by byte: what is not UTF-8, C0 and C1 controls and DEL escaped,
        # every other character as it is.
        cases = [
            (b"tab\there\r\n", "tab\\there\\r\\n"),
            (b"del\x7f", "del\\x7f"),
            ("csi\u009b[2J".encode(), "csi\\xc2\\x9b[2J"),
            ("c1 \u0080 \u009f".encode(), "c1 \\xc2\\x80 \\xc2\\x9f"),
            (b"lone\x9b[2J", "lone\\x9b[2J"),
            (b"cut\xe2\x82", "cut\\xe2\\x82"),
            (b"overlong\xc0\xaf", "overlong\\xc0\\xaf"),
            (b"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80"),
            (b"beyond\xf4\x90\x80\x80", "beyond\\xf4\\x90\\x80\\x80"),
            ("\u03a9mega-\u00e9 \u00a0\U0001f600".encode(), "\u03a9mega-\u00e9 \u00a0\U0001f600"),
            (b"back\\slash", "back\\slash"),
        ]
        for name, expected in cases:
            with self.subTest(name=name):
                self.assertEqual(shown(name), expected)
                self.assertEqual(shown(os.fsdecode(name)), expected)
        # As the command has them from its arguments, in its one line.
        name = os.path.join(os.fsencode(self.dir), b"x\x9b\xc2\x9b\x7f.txt")
        done = run_script("--summary", name)
        self.assertEqual((done.returncode, done.stdout), (EXIT_USAGE, b""))
        self.assert_one_error_line(done.stderr, "x\\x9b\\xc2\\x9b\\x7f.txt: No such file")

    def test_defects(self):
        # threshold -> listed lines; the median is 0 and the spread 0.1 DN
        cases = [
            ([], "150 100 30.0 hot\n60 50 -20.0 cold\n3 7 12.5 hot\n"),
            (["--threshold", "150"], "150 100 30.0 hot\n60 50 -20.0 cold\n"),
            (["--threshold=300"], ""),
            (["--threshold", "3.9"], "150 100 30.0 hot\n60 50 -20.0 cold\n3 7 12.5 hot\n"
                                     "9 9 0.4 hot\n"),
        ]
        for options, expected in cases:
            with self.subTest(options=options):
                self.assertEqual(self.run_main("--defects", *options, self.planted),
                                 (EXIT_OK, expected, ""))
        status, out, err = self.run_main("--defects", self.empty)
        self.assertEqual((status, out), (EXIT_NOT_MEASURED, ""))
        self.assert_one_error_line(err, self.empty + ": no frame lines")
        status, out, err = self.run_main("--summary", self.planted)
        self.assertIn("defect_count 3\n", out)

    def test_check(self):
        def limits(name, text):
            return write(self.path(name), text)
        good = limits("limits-good.txt", "# station limits\nframes min 2\n"
                      "global_mean min 1000 max 3000\ndefect_count max 3  # hot or cold\n")
        strict = limits("limits-strict.txt", "defect_count max 2\nframes min 1\n")
        noise = limits("limits-noise.txt", "temporal_noise_estimate max 100\n")
        bad = limits("limits-bad.txt", "frames min 1\ndefect_count below 3\n")
        unknown = limits("limits-unknown.txt", "frames min 1\nhot_pixels max 3\n")
        # (arguments, status, standard output)
        cases = [
            (["--check", good, self.planted], EXIT_OK,
             "frames 2 min 2 PASS\nglobal_mean 1000.000 min 1000 max 3000 PASS\n"
             "defect_count 3 max 3 PASS\n"),
            (["--check", strict, self.planted], EXIT_CHECK_FAILED,
             "defect_count 3 max 2 FAIL\nframes 2 min 1 PASS\n"),
            (["--threshold", "150", "--check", strict, self.planted], EXIT_OK,
             "defect_count 2 max 2 PASS\nframes 2 min 1 PASS\n"),
            (["--check", noise, self.empty], EXIT_CHECK_FAILED,
             "temporal_noise_estimate n/a max 100 FAIL\n"),
        ]
        for argv, status, expected in cases:
            with self.subTest(argv=argv):
                self.assertEqual(self.run_main(*argv), (status, expected, ""))
        # (arguments, status, fragment of the one error line)
        failures = [
            ([bad, self.planted], EXIT_USAGE, bad + ": line 2: expected min, max, >= or <="),
            ([unknown, self.planted], EXIT_USAGE, "line 2: unknown figure 'hot_pixels'"),
            ([self.path("none.txt"), self.planted], EXIT_USAGE, "cannot read"),
            ([good, self.bad], EXIT_BAD_REPORT, self.bad + ": line 501: report ends early"),
        ]
        for argv, status, fragment in failures:
            with self.subTest(argv=argv):
                got, out, err = self.run_main("--check", *argv)
                self.assertEqual((got, out), (status, ""))
                self.assert_one_error_line(err, fragment)

    def test_usage_and_input_errors(self):
        out_png = self.path("x.png")
        missing = self.path("missing.txt")
        # (arguments, status, fragment of the one line on standard error)
        cases = [
            ([self.report, self.path("x.jpg")], EXIT_USAGE,
             "unsupported output type .jpg; use .png, .svg or .pdf"),
            ([self.report, self.path("x")], EXIT_USAGE, "unsupported output type (none)"),
            (["--compare", self.report, self.report_b, self.path("x.txt")], EXIT_USAGE,
             "unsupported output type .txt"),
            ([self.report], EXIT_USAGE, "expected REPORT OUTPUT, got 1 file argument"),
            ([], EXIT_USAGE, "expected REPORT OUTPUT, got 0 file arguments"),
            (["--summary"], EXIT_USAGE, "expected REPORT... with --summary"),
            (["--summary", self.report, out_png], EXIT_USAGE, "cannot read " + out_png),
            (["--defects", self.report, self.report], EXIT_USAGE, "expected REPORT with"),
            (["--compare", self.report, out_png], EXIT_USAGE, "REPORT_A REPORT_B OUTPUT"),
            (["--check", self.report], EXIT_USAGE, "expected REPORT with --check"),
            (["--check"], EXIT_USAGE, "--check needs a value"),
            (["--bogus", self.report, out_png], EXIT_USAGE, "unknown option --bogus"),
            (["--sum", self.report], EXIT_USAGE, "unknown option --sum"),
            ([self.report, "--summary"], EXIT_USAGE, "option --summary after a file"),
            (["--summary", "--defects", self.report], EXIT_USAGE, "choose one of"),
            (["--summary", "--summary", self.report], EXIT_USAGE, "given twice"),
            (["--json", self.report, out_png], EXIT_USAGE, "--json goes with --summary"),
            (["--summary=yes", self.report], EXIT_USAGE, "--summary takes no value"),
            (["--threshold", "0", self.report, out_png], EXIT_USAGE, "above 0, not '0'"),
            (["--threshold", "-2", self.report, out_png], EXIT_USAGE, "above 0"),
            (["--threshold", "inf", self.report, out_png], EXIT_USAGE, "above 0"),
            (["--threshold", "1e999", self.report, out_png], EXIT_USAGE, "above 0"),
            ([missing, out_png], EXIT_USAGE, "cannot read " + missing),
            (["--summary", self.report, missing], EXIT_USAGE, "cannot read " + missing),
            (["--summary", self.dir], EXIT_USAGE, "cannot read " + self.dir),
            (["--summary", "/dev/zero"], EXIT_BAD_REPORT,
             "/dev/zero: line 1: expected a frame line"),
            ([self.bad, out_png], EXIT_BAD_REPORT,
             self.bad + ": line 501: report ends early: expected"),
            (["--compare", self.report, self.bad, out_png], EXIT_BAD_REPORT, "line 501"),
            ([self.report, self.path("no/such/dir.svg")], EXIT_USAGE, "cannot write"),
        ]
        for argv, status, fragment in cases:
            with self.subTest(argv=argv):
                got, out, err = self.run_main(*argv)
                self.assertEqual((got, out), (status, ""), err)
                self.assert_one_error_line(err, fragment)
        self.assertFalse(os.path.exists(out_png))
        # After "--" every argument is a file, even one that looks like an option.
        self.assertEqual(self.run_main("--summary", "--", self.report)[0], EXIT_OK)

    def test_raw_frames_read_as_a_report_bring_a_hint(self):
        frame = np.arange(ROWS * COLS, dtype="<u2")
        # (contents, the one line after the name): binary bytes on the first
        # line bring the hint, a text that is no report does not.
        cases = [
            (frame.tobytes(), True),                      # a NUL byte before the first \n
            ((frame + 2000).tobytes(), True),             # not ASCII
            (frame.astype(">u2").tobytes()[40:], True),   # no \n in the first 80 bytes
            (b"hello\n", False),
            (b"FRAME 0 type0 mean=1 min=1 max=1 meandelta=0.0\nhello\n", False),
        ]
        for data, hint in cases:
            with self.subTest(data=data[:40]):
                path = self.path("capture.bin")
                with open(path, "wb") as f:
                    f.write(data)
                status, out, err = self.run_main("--summary", path)
                self.assertEqual((status, out), (EXIT_BAD_REPORT, ""))
                self.assert_one_error_line(err, f"{path}: line ")
                self.assertEqual(err.endswith("; raw frames need --raw\n"), hint)

    def test_output_that_cannot_be_written(self):
        full = self.path("full.pdf")
        os.symlink("/dev/full", full)
        read_end, write_end = os.pipe()
        os.close(read_end)  # like "| head -c0": nobody reads standard output
        dev_full = os.open("/dev/full", os.O_WRONLY)

        def small_files():
            resource.setrlimit(resource.RLIMIT_FSIZE, (20000, 20000))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        big = self.path("big.png")
        # (arguments, run options, fragment of the one line on standard error)
        cases = [
            (["--summary", self.report], dict(stdout=dev_full),
             "cannot write standard output: No space left on device"),
            (["--summary", "--json", self.report], dict(stdout=write_end),
             "cannot write standard output: Broken pipe"),
            (["--help"], dict(stdout=write_end), "cannot write standard output"),
            (["--defects", self.planted], dict(preexec_fn=lambda: os.close(1)),
             "cannot write standard output"),
            ([self.report, full], {}, "cannot write " + full + ": No space left on device"),
            ([self.report, big], dict(preexec_fn=small_files),
             "cannot write " + big + ": File too large"),
        ]
        try:
            for argv, options, fragment in cases:
                with self.subTest(argv=argv):
                    done = subprocess.run([sys.executable, SCRIPT, *argv], timeout=120,
                                          stderr=subprocess.PIPE, **options)
                    self.assertEqual(done.returncode, EXIT_USAGE, done.stderr)
                    self.assert_one_error_line(done.stderr, fragment)
        finally:
            os.close(write_end)
            os.close(dev_full)
        self.assertFalse(os.path.exists(big), "a partial picture is left behind")

    def test_interrupt_ends_with_one_line(self):
        fifo = self.path("fifo.txt")
        os.mkfifo(fifo)
        child = subprocess.Popen([sys.executable, SCRIPT, "--summary", fifo],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            # Opening the writing end succeeds once the child has the file open
            # for reading; it then waits for data that never comes.
            while True:
                try:
                    writer = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
                    break
                except OSError:
                    self.assertIsNone(child.poll())
                    time.sleep(0.01)
            os.write(writer, b"FRAME 0 type0 mean=1 min=1 max=1 meandelta=0.0\n")
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=60)
            os.close(writer)
        finally:
            child.kill()
            child.wait()
        self.assertEqual((child.returncode, out), (130, b""))
        self.assert_one_error_line(err, "interrupted")

    def test_figures_without_matplotlib(self):
        # Only drawing needs matplotlib: without it the figures still come,
        # and a drawing ends with one line that says what is missing.
        blocker = self.path("no-matplotlib")
        os.makedirs(os.path.join(blocker, "matplotlib"))
        with open(os.path.join(blocker, "matplotlib", "__init__.py"), "w") as f:
            f.write("raise ImportError(\"No module named 'matplotlib'\")\n")
        env = dict(os.environ, PYTHONPATH=blocker)
        done = run_script("--summary", self.planted, env=env)
        self.assertEqual((done.returncode, done.stderr), (EXIT_OK, b""))
        self.assertIn(b"defect_count 3\n", done.stdout)
        for argv in ([self.planted, self.path("m.png")],
                     ["--compare", self.planted, self.report, self.path("m.svg")]):
            with self.subTest(argv=argv):
                done = run_script(*argv, env=env)
                self.assertEqual((done.returncode, done.stdout), (EXIT_USAGE, b""))
                self.assert_one_error_line(done.stderr, "drawing needs matplotlib")
                self.assertFalse(os.path.exists(argv[-1]))

    def test_python_without_numpy(self):
        # As with a Python that never had numpy, or one whose numpy is broken:
        # one line that says what is missing, not a traceback.
        cases = [("missing", "raise ModuleNotFoundError(\"No module named 'numpy'\", "
                  "name='numpy')\n"),
                 ("broken", "raise ImportError('\\n\\nIMPORTANT: PLEASE READ THIS\\n')\n")]
        for name, code in cases:
            with self.subTest(name):
                blocker = os.path.join(self.path(f"numpy-{name}"), "numpy")
                os.makedirs(blocker)
                write(os.path.join(blocker, "__init__.py"), code)
                done = run_script("--summary", self.planted,
                                  env=dict(os.environ, PYTHONPATH=os.path.dirname(blocker)))
                self.assertEqual((done.returncode, done.stdout), (EXIT_USAGE, b""))
                self.assert_one_error_line(done.stderr, "needs numpy, which this Python (")
                self.assertIn(b"python3-numpy", done.stderr)

    def test_help(self):
        for flag in ("-h", "--help"):
            with self.subTest(flag):
                status, out, err = self.run_main(flag)
                self.assertEqual((status, err), (EXIT_OK, ""))
                for text in ("REPORT OUTPUT", "--summary [--json]", "--defects", "--compare",
                             "--check LIMITS", "--threshold K", "default 5", "exit status",
                             "min V max V", "null"):
                    self.assertIn(text, out)
                for name in FIGURE_NAMES:
                    self.assertIn(name, out)
        self.assertEqual(self.run_main("--summary", "--help")[0], EXIT_OK)


if __name__ == "__main__":
    unittest.main()
