"""Noise figures from recorded frames and from reports, against known truth."""

import contextlib
import io
import json
import math
import os
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import numpy as np

from frame_stats_plot.analysis import analyse, compute_figures, correction_variance
from frame_stats_plot.cli import EXIT_BAD_REPORT, EXIT_CHECK_FAILED, EXIT_USAGE, main
from frame_stats_plot.defect_rules import (FALSE_ALARMS, find_defects, find_temporal_defects,
                                          stuck_min_frames)
from frame_stats_plot.frames import StackError, read_stack
from frame_stats_plot.noise import (chi2_upper_quantile, find_pattern, spectrogram,
                                    temporal_spectrum)
from frame_stats_plot.spatial import dsnu_split, spatial_split
from frame_stats_plot.report import parse_report
from tests.make_synthetic_report import format_report, synthesize
from tests.make_synthetic_stack import COLS, ROWS, Sensor, telegraph, truth
from tests.test_cli import SCRIPT

PIXELS = ROWS * COLS


class TempDir(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.dir = self._tmp.name

    def tearDown(self):
        self._tmp.cleanup()

    def save(self, frames, name="frames.npy"):
        path = os.path.join(self.dir, name)
        if name.endswith(".npy"):
            np.save(path, frames)
        else:
            frames.astype("<u2").tofile(path)
        return path

    def stack(self, frames):
        return read_stack(self.save(frames))

    def run_main(self, *argv):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = main(list(argv))
        return status, out.getvalue(), err.getvalue()


class ReadingTest(TempDir):
    def test_one_pass_equals_the_whole_array(self):
        # 70 frames: two whole chunks and a part, with a drifting level.
        frames = Sensor(seed=2).frames(70).astype(np.int64)
        frames += np.arange(70)[:, None, None] // 10
        frames[:, 5, 7] = 1000 + 40 * (np.arange(70) // 9 % 2)
        frames = frames.astype("<u2")
        x = frames.reshape(70, -1).astype(float)
        m = x.mean(axis=1)
        r = x - m[:, None]
        rc = r - r.mean(axis=0)
        for name in ("a.npy", "a.raw"):
            with self.subTest(name=name):
                st = read_stack(self.save(frames, name))
                self.assertEqual(st.frames, 70)
                np.testing.assert_allclose(st.mean_frame.ravel(), x.mean(axis=0), rtol=1e-13)
                np.testing.assert_allclose(st.sigma_map.ravel(), x.std(axis=0, ddof=1),
                                           rtol=1e-9)
                np.testing.assert_allclose(st.frame_mean, m, rtol=1e-13)
                delta = np.concatenate(([0.0], np.abs(np.diff(x, axis=0)).mean(axis=1)))
                np.testing.assert_allclose(st.report.meandelta, delta, rtol=1e-12)
                lag1 = (rc[1:] * rc[:-1]).sum(axis=0) / (rc * rc).sum(axis=0)
                np.testing.assert_allclose(st.lag1.ravel(), lag1, rtol=1e-7, atol=1e-12)
                self.assertAlmostEqual(st.offset_free_var,
                                       r.var(axis=0, ddof=1).mean() * PIXELS / (PIXELS - 1),
                                       places=9)
                np.testing.assert_array_equal(st.low.ravel(), frames.reshape(70, -1).min(0))
                np.testing.assert_array_equal(st.high.ravel(), frames.reshape(70, -1).max(0))
                np.testing.assert_array_equal(st.report.frame_max, frames.reshape(70, -1).max(1))

    def test_variance_is_exact_at_full_scale(self):
        # Samples 65534 and 65535 in turn: sums of squares near 2**52, where
        # a float formula of mean squares less squared mean loses the answer.
        frames = np.empty((300, ROWS, COLS), dtype="<u2")
        frames[0::2], frames[1::2] = 65534, 65535
        st = self.stack(frames)
        self.assertTrue(np.all(st.sigma_map == math.sqrt(0.25 * 300 / 299)))

    def test_bad_files_fail_with_one_line(self):
        good = Sensor().frames(3)
        report = synthesize(frames=2)

        def npy_bytes(array):
            buffer = io.BytesIO()
            np.save(buffer, array)
            return buffer.getvalue()

        cases = [  # name, bytes, options, message fragment
            ("short.npy", npy_bytes(good)[:-19200], [], "truncated: its header promises 3"),
            ("float.npy", npy_bytes(good.astype(np.float32)), [], "expected frames of shape"),
            ("turned.npy", npy_bytes(good.transpose(0, 2, 1).copy()), [], "shape (3, 160, 120)"),
            ("big.npy", npy_bytes(good.astype(">u2")), [], "holds >u2"),
            ("fortran.npy", npy_bytes(np.asfortranarray(good)), [], "Fortran order"),
            ("none.npy", npy_bytes(good[:0]), [], "holds no frames"),
            ("garbage.npy", b"\x93NUMPY\x01\x00\x10\x00{'descr': <<<}\n", [],
             "not a readable NumPy header"),
            ("raw.npy", good.tobytes(), [], "no NumPy header"),
            ("cut.raw", good.tobytes()[:-2], ["--raw"], "not a whole number of 38400-byte"),
            ("report.txt", report.encode(), ["--raw"], "is a frame_stats report"),
            ("empty.raw", b"", ["--raw"], "holds no frames"),
        ]
        for name, data, options, fragment in cases:
            with self.subTest(name=name):
                path = os.path.join(self.dir, name)
                with open(path, "wb") as f:
                    f.write(data)
                status, out, err = self.run_main("--summary", *options, path)
                self.assertEqual(status, EXIT_BAD_REPORT, err)
                self.assertEqual(out, "")
                self.assertIn(fragment, err)
                self.assertTrue(err.startswith(f"frame_stats_plot: {path}: "), err)
                self.assertEqual(err.count("\n"), 1, err)

    def test_what_follows_the_counted_frames_is_noted_and_left(self):
        # What a capture leaves: the header counts 3 frames (brought up to
        # date after a full disk, or not yet after a hard kill or while the
        # capture runs), and whole frames or part of one may follow.  The
        # figures are those of the 3 frames, as numpy.load reads them, and
        # one line on standard error says what was left.
        frames = Sensor(seed=4).frames(6)
        counted = self.save(frames[:3], "counted.npy")
        with open(counted, "rb") as f:
            data = f.read()
        expected = json.loads(self.run_main("--summary", "--json", counted)[1])[0]
        note = ("note: the file holds {} beyond the 3 frames its NumPy header counts (a "
                "capture still running, or ended by a hard kill): read the 3, as numpy.load "
                "does\n")
        # (whole frames after the counted ones, bytes of a frame after those, note)
        cases = [
            (0, 0, None),
            (1, 0, "1 whole frame"),
            (2, 0, "2 whole frames"),
            (0, 100, "100 bytes"),
            (2, 38399, "2 whole frames and 38,399 bytes"),
        ]
        for whole, part, what in cases:
            with self.subTest(whole=whole, part=part):
                path = os.path.join(self.dir, "run.npy")
                with open(path, "wb") as f:
                    f.write(data + frames[3:3 + whole].tobytes() + frames[5].tobytes()[:part])
                self.assertEqual(len(np.load(path)), 3)
                status, out, err = self.run_main("--summary", "--json", path)
                self.assertEqual(status, 0, err)
                self.assertEqual(json.loads(out)[0] | {"path": counted}, expected)
                self.assertEqual(err, "" if what is None
                                 else f"frame_stats_plot: {path}: " + note.format(what))


    def test_a_running_capture_is_read_as_its_header_counts(self):
        # A writer as frame_stats is one: a header for no frames first, then
        # frames written in two halves, the header brought up to date in
        # place every 10 frames.  Each reading meanwhile gives the frames
        # the header counted, however much follows them.
        path = os.path.join(self.dir, "run.npy")
        frames = Sensor(seed=5).frames(10)

        def header(count):
            out = io.BytesIO()
            np.lib.format.write_array_header_1_0(out, {"descr": "<u2", "fortran_order": False,
                                                      "shape": (count, ROWS, COLS)})
            return out.getvalue()

        with open(path, "wb") as f:
            f.write(header(0))
        stop = threading.Event()

        def capture():
            with open(path, "r+b") as f:
                f.seek(0, os.SEEK_END)
                count = 0
                while not stop.is_set() and count < 300:
                    data = frames[count % 10].tobytes()
                    f.write(data[:1000])
                    f.flush()
                    f.write(data[1000:])
                    f.flush()
                    count += 1
                    time.sleep(0.002)
                    if count % 10 == 0:
                        f.seek(0)
                        f.write(header(count))
                        f.seek(0, os.SEEK_END)
                        f.flush()
        writer = threading.Thread(target=capture)
        writer.start()
        try:
            counts = []
            while writer.is_alive() or not counts:
                try:
                    counts.append(read_stack(path).frames)
                except StackError as err:
                    self.assertTrue(str(err).startswith("holds no frames"), err)  # none yet
        finally:
            stop.set()
            writer.join(60)
        self.assertGreater(len(counts), 2)
        self.assertEqual(counts, sorted(counts))
        self.assertEqual({n % 10 for n in counts}, {0})


def part_error(part_var, leak_var, dof):
    """Standard error (DN) of a part's standard deviation whose estimate
    holds `leak_var` of noise per value over `dof` degrees."""
    var = (4 * part_var * leak_var + 2 * leak_var ** 2) / dof
    return math.sqrt(var) / (2 * math.sqrt(part_var))


class NonUniformityTest(TempDir):
    def test_temporal_noise_and_its_meandelta_estimate(self):
        st = self.stack(Sensor(seed=3, temporal_sd=6.0).frames(100))
        figures = compute_figures(None, stack=st)
        # Rounding to whole DN adds 1/12 DN^2 of variance.
        sigma = math.sqrt(36 + 1 / 12)
        self.assertAlmostEqual(figures.temporal_noise, sigma, delta=4 * sigma / math.sqrt(
            2 * PIXELS * 99))
        self.assertAlmostEqual(figures.temporal_noise_estimate, sigma, delta=0.02)

    def test_corrected_parts_do_not_depend_on_frame_count(self):
        sensor = Sensor(seed=5)
        expect = truth(sensor.fixed)
        sd_t2 = sensor.temporal_sd ** 2 + 1 / 12
        uncorrected = {}
        for frames in (2, 10, 100, 1000):
            with self.subTest(frames=frames):
                figures = compute_figures(None, stack=self.stack(sensor.frames(frames)))
                v = sd_t2 / frames
                # What sigma_t's own error adds to the pixel and whole parts.
                est = v * math.sqrt(2 / (PIXELS * (frames - 1)))
                pix2 = expect["dsnu_pixel"] ** 2
                errors = {
                    "dsnu_pixel": math.hypot(part_error(pix2, v, 119 * 159),
                                             est / (2 * expect["dsnu_pixel"])),
                    "dsnu": math.hypot(part_error(expect["dsnu"] ** 2, v, PIXELS - 1),
                                       est / (2 * expect["dsnu"])),
                    "dsnu_row": part_error(expect["dsnu_row"] ** 2, (pix2 + v) / COLS, 119),
                    "dsnu_col": part_error(expect["dsnu_col"] ** 2, (pix2 + v) / ROWS, 159),
                }
                for name, error in errors.items():
                    self.assertAlmostEqual(getattr(figures, name), expect[name],
                                           delta=4 * error, msg=name)
                uncorrected[frames] = figures.pixel_fpn
        # sqrt(9 + 36/2) against sqrt(9 + 36/1000): the uncorrected figure
        # counts the temporal noise as fixed pattern.
        self.assertGreater(uncorrected[2] - uncorrected[1000], 2.0)
        self.assertGreater(uncorrected[10] - uncorrected[1000], 0.4)

    def test_split_of_profiles_with_a_known_answer(self):
        # Rows alternate +-a, columns +-b, pixels a checkerboard +-d about
        # 1000 DN: the parts are orthogonal, so by hand, with t the temporal
        # variance left in the mean frame,
        #   pixel^2 = 19200 d^2 / (119 * 159) - t
        #   row^2 = 120 a^2 / 119 - (19200 d^2 / (119 * 159)) / 160
        #   col^2 = 160 b^2 / 159 - (19200 d^2 / (119 * 159)) / 120
        #   all^2 = 19200 (a^2 + b^2 + d^2) / 19199 - t
        # and a negative square is 0.  A row's mean holds 1/160 of the pixel
        # part: the row and column divisors swapped give row 1.974415 and
        # column 2.992512 in the first case.
        # (a, b, d, t) -> (all, row, column, pixel)
        cases = [
            ((2, 3, 4, 0.5), (5.338681, 1.982962, 2.986855, 3.966854)),
            ((5, 0, 1, 0.1), (5.089337, 5.020333, 0.0, 0.956423)),
            ((0, 3, 4, 0.0), (5.000130, 0.0, 2.986855, 4.029383)),
            ((2, 3, 4, 20.0), (3.000252, 1.982962, 2.986855, 0.0)),
        ]
        sign_r = np.where(np.arange(ROWS) % 2, -1.0, 1.0)
        sign_c = np.where(np.arange(COLS) % 2, -1.0, 1.0)
        for (a, b, d, t), expected in cases:
            with self.subTest(a=a, b=b, d=d, t=t):
                split = dsnu_split(spatial_split(1000 + a * sign_r, 1000 + b * sign_c,
                                                 d * np.outer(sign_r, sign_c)), t)
                for name, got, want in zip(("all", "row", "col", "pixel"),
                                           (split.total, split.row, split.col, split.pixel),
                                           expected):
                    self.assertAlmostEqual(got, want, places=5, msg=name)

    def test_report_alone_corrects_with_its_own_estimate(self):
        # Two captures of one simulated camera: the same fixed pattern.
        short, long = (parse_report(synthesize(frames=n, seed=1)) for n in (30, 200))
        a, b = compute_figures(short), compute_figures(long)
        self.assertEqual((a.frames, b.frames), (30, 195))
        errors = []
        for report, fig in ((short, a), (long, b)):
            v = fig.temporal_noise_estimate ** 2 / fig.frames
            self.assertAlmostEqual(correction_variance(report), v)
            errors.append(part_error(fig.dsnu_pixel ** 2, v, 119 * 159))
        both = 4 * math.hypot(*errors)
        self.assertLess(abs(a.dsnu_pixel - b.dsnu_pixel), both)
        self.assertGreater(abs(a.pixel_fpn - b.pixel_fpn), 2 * both)
        self.assertLess(abs(a.dsnu_row - b.dsnu_row), 0.02)
        self.assertLess(abs(a.dsnu_col - b.dsnu_col), 0.02)


def two_frame_sigma(frames):
    """EMVA 1288's dark noise written out plainly: for each pair of
    consecutive frames A, B, 1/(2N) * sum ((A - mean A) - (B - mean B))^2,
    averaged over the pairs, square root."""
    x = frames.reshape(len(frames), -1).astype(np.float64)
    x -= x.mean(axis=1, keepdims=True)
    d = x[:-1] - x[1:]
    return math.sqrt(float(np.mean(np.sum(d * d, axis=1) / (2 * x.shape[1]))))


def warmed_up(frames, rise=20.0, over=200):
    """The frames with a level that rises by `rise` DN, most of it within
    `over` frames, as a sensor warming up after power-on."""
    k = np.arange(len(frames))[:, None, None]
    return np.rint(frames + rise * (1 - np.exp(-5 * k / over))).astype("<u2")


class DarkNoiseTest(TempDir):
    def test_two_frame_dark_noise_and_the_stack_variance(self):
        sensor = Sensor(seed=15, temporal_sd=3.0)
        sigma = math.sqrt(9 + 1 / 12)  # rounding to whole DN adds 1/12 DN^2
        # frames -> the frames, and whether their level moves
        cases = [(2, sensor.frames(2), False), (16, sensor.frames(16), False),
                 (100, sensor.frames(100), False), (1000, sensor.frames(1000), False),
                 (200, warmed_up(sensor.frames(200)), True)]
        for count, frames, drifts in cases:
            with self.subTest(frames=count, drifts=drifts):
                figures = compute_figures(None, stack=self.stack(frames))
                self.assertAlmostEqual(figures.temporal_noise / two_frame_sigma(frames), 1,
                                       delta=1e-9)
                x = frames.reshape(count, -1).astype(float)
                self.assertAlmostEqual(figures.temporal_noise_stack,
                                       math.sqrt(x.var(axis=0, ddof=1).mean()), places=9)
                error = sigma / math.sqrt(PIXELS * (count - 1))
                self.assertAlmostEqual(figures.temporal_noise, sigma, delta=4 * error)
                # The stack's variance holds the drift; the dark noise does not.
                self.assertEqual(figures.temporal_noise_stack > 1.5 * sigma, drifts)


def flickering(frames, row=0.0, col=0.0, whole=0.0, seed=0):
    """The frames with noise of the given sigmas (DN) that moves whole rows,
    whole columns and the whole frame together, new in each frame."""
    rng = np.random.default_rng(seed)
    count = len(frames)
    moved = (frames + rng.normal(0, row, (count, ROWS, 1)) + rng.normal(0, col, (count, 1, COLS))
             + rng.normal(0, whole, (count, 1, 1)))
    return np.clip(np.rint(moved), 0, 65535).astype("<u2")


class TemporalTermsTest(TempDir):
    def test_row_column_and_frame_terms(self):
        sensor = Sensor(seed=16, temporal_sd=4.0)
        frames = sensor.frames(200).astype(float)
        clean = compute_figures(None, stack=self.stack(flickering(frames)))
        # (row, column, frame sigma planted)
        for planted in ((1.5, 0.0, 0.0), (0.0, 1.0, 0.0), (1.5, 1.0, 2.0)):
            with self.subTest(planted=planted):
                figures = compute_figures(None, stack=self.stack(flickering(frames, *planted)))
                got = (figures.temporal_row_noise, figures.temporal_col_noise,
                       figures.temporal_frame_noise)
                for name, want, value, clean_value in zip(("row", "column", "frame"), planted,
                                                          got, (clean.temporal_row_noise,
                                                                clean.temporal_col_noise,
                                                                clean.temporal_frame_noise)):
                    # A clean stack gives about 0: the noise of the estimate.
                    self.assertLess(clean_value, 0.1, name)
                    # The frame term has one value per frame: 200 of them.
                    tolerance = 0.05 * want if name != "frame" else 4 * want / math.sqrt(398)
                    self.assertAlmostEqual(value, want, delta=max(tolerance, 0.1), msg=name)
                # EMVA 1288's dark noise holds what moves rows and columns,
                # not what moves the whole frame.
                self.assertAlmostEqual(figures.temporal_noise ** 2, clean.temporal_noise ** 2
                                       + planted[0] ** 2 + planted[1] ** 2, delta=0.2)
                # The fixed pattern is what it was: the flicker left in the
                # mean of the frames is taken out of each part.
                for name in ("dsnu_row", "dsnu_col", "dsnu_pixel"):
                    self.assertAlmostEqual(getattr(figures, name), getattr(clean, name),
                                           delta=0.03, msg=name)


def report_text(stack):
    """The report frame_stats writes of the frames a stack was read from."""
    r = stack.report
    return format_report(r.frame_index, r.frame_mean, r.frame_min, r.frame_max, r.meandelta,
                         r.row_profile, r.col_profile, r.deviation)


def frame_stats_report(stack):
    return parse_report(report_text(stack))


class RobustSplitTest(TempDir):
    def test_bad_pixels_move_neither_the_figures_nor_the_defects(self):
        sensor = Sensor(seed=17, pixel_sd=6.0, row_sd=1.6, col_comb=(8, 5.0))
        base = sensor.frames(100).astype(float)
        planted = {(10, 20): "hot", (40, 70): "hot", (90, 130): "hot", (25, 100): "cold",
                   (70, 5): "cold"}
        for (r, c), kind in planted.items():
            base[:, r, c] += 80 if kind == "hot" else -80

        def saturated(frames, *pixels):
            for r, c in pixels:
                frames[:, r, c] = 65535

        def clipped_row(frames):
            saturated(frames, (60, 33), (5, 150), (111, 2))
            frames[:, 80, :] = 0

        # name -> (change, the pixels it adds to the defects, by class)
        cases = {
            "one pixel at 65535": (lambda f: saturated(f, (60, 33)), {(60, 33): "saturated"}),
            "one pixel 1,000 DN hot": (lambda f: f.__setitem__((slice(None), 60, 33),
                                                               f[:, 60, 33] + 1000),
                                       {(60, 33): "hot"}),
            "three saturated, a clipped row": (clipped_row, {
                (60, 33): "saturated", (5, 150): "saturated", (111, 2): "saturated",
                **{(80, c): "clipped" for c in range(COLS)}}),
        }
        stack = self.stack(np.rint(base).astype("<u2"))
        clean = {"frames": analyse(stack), "report": analyse(frame_stats_report(stack))}
        for name, (change, added) in cases.items():
            frames = base.copy()
            change(frames)
            stack = self.stack(np.clip(np.rint(frames), 0, 65535).astype("<u2"))
            for source, result in (("frames", analyse(stack)),
                                   ("report", analyse(frame_stats_report(stack)))):
                with self.subTest(name, source=source):
                    found = {(p.row, p.column): p.kind for p in result.defect_pixels()
                             if p.kind in ("hot", "cold", "saturated", "clipped")}
                    self.assertEqual(found, planted | added)
                    for figure in ("dsnu_row", "dsnu_col", "dsnu_pixel"):
                        self.assertAlmostEqual(getattr(result.figures, figure)
                                               / getattr(clean[source].figures, figure), 1,
                                               delta=0.02, msg=figure)
                    self.assertEqual(result.figures.h_pattern_period, 8.0)
                    self.assertAlmostEqual(result.figures.global_mean,
                                           clean[source].figures.global_mean, delta=0.05)


class ClippingTest(TempDir):
    def test_samples_and_pixels_at_the_ends_of_each_range(self):
        frames = Sensor(seed=18, level=300.0, temporal_sd=4.0).frames(40)
        frames[:, 7, 9] = 0              # at 0 in every frame
        frames[:, 8, 9] = 4095           # the top code of 12 bits
        frames[:, 9, 9] = 65535          # of 16 bits
        frames[::4, 50, 10:20] = 0       # at 0 in every fourth frame: cold, not clipped
        npy = self.save(frames)
        report = os.path.join(self.dir, "r.txt")
        with open(report, "w") as f:
            f.write(report_text(read_stack(npy)))
        zeros, samples = 40 + 10 * 10, 40 * PIXELS
        # options -> zero, top code and over-range samples, saturated
        # pixels, stuck pixels, the notes' starts
        cases = [
            ([], (zeros, 40, 0), [(9, 9)], 1, ["clipped: 140 samples at 0 and 40 at the top "
                                              "code 65535 (0.0234 % of all)"]),
            (["--bit-depth", "12"], (zeros, 40, 40), [(8, 9), (9, 9)], 0,
             ["clipped: 140 samples at 0 and 40 at the top code 4095",
              "40 samples above 4095, the top code of 12 bits (the highest 65535)"]),
        ]
        for options, counts, saturated, stuck, notes in cases:
            with self.subTest(options=options):
                status, out, err = self.run_main("--summary", "--json", *options, npy)
                self.assertEqual(status, 0, err)
                got = json.loads(out)[0]
                self.assertEqual((got["zero_samples"], got["top_code_samples"],
                                  got["over_range_samples"]), counts)
                self.assertAlmostEqual(got["clipped_percent"],
                                       100 * (counts[0] + counts[1]) / samples)
                self.assertEqual((got["saturated_pixels"], got["clipped_pixels"],
                                  got["stuck_pixels"]), (len(saturated), 1, stuck))
                lines = err.splitlines()
                self.assertEqual(len(lines), len(notes), err)
                for line, note in zip(lines, notes):
                    self.assertTrue(line.startswith(f"frame_stats_plot: {npy}: note: {note}"),
                                    line)
                _, out, _ = self.run_main("--defects", *options, npy)
                listed = {}
                for column, row, _, _, kind in map(str.split, out.splitlines()):
                    listed.setdefault((int(row), int(column)), set()).add(kind)
                self.assertEqual({p for p, kinds in listed.items() if "saturated" in kinds},
                                 set(saturated))
                self.assertEqual(listed[(7, 9)], {"clipped"})
                for c in range(10, 20):
                    self.assertIn("cold", listed[(50, c)])
                # A report knows the pinned pixels by their mean, and the
                # clipping by each frame's min and max.
                status, out, err = self.run_main("--summary", "--json", *options, report)
                got = json.loads(out)[0]
                self.assertEqual((got["saturated_pixels"], got["clipped_pixels"],
                                  got["zero_samples"]), (len(saturated), 1, None))
                self.assertTrue(err.startswith(f"frame_stats_plot: {report}: note: clipped: "
                                               "40 of the 40 frames reach 0 or the top code"),
                                err)
        limits = os.path.join(self.dir, "dark.limits")
        with open(limits, "w") as f:
            f.write("clipped_percent max 0.02\nover_range_samples max 0\n")
        self.assertEqual(self.run_main("--check", limits, "--bit-depth", "12", npy)[:2],
                         (EXIT_CHECK_FAILED, "clipped_percent 0.023 max 0.02 FAIL\n"
                                             "over_range_samples 40 max 0 FAIL\n"))

    def test_a_frame_saturated_all_over_has_no_spread_to_measure(self):
        npy = self.save(np.full((3, ROWS, COLS), 65535, dtype="<u2"))
        report = os.path.join(self.dir, "r.txt")
        with open(report, "w") as f:
            f.write(report_text(read_stack(npy)))
        for path in (npy, report):
            with self.subTest(path=os.path.basename(path)):
                status, out, err = self.run_main("--summary", "--json", path)
                self.assertEqual(status, 0, err)
                got = json.loads(out, parse_constant=self.fail)[0]
                self.assertEqual((got["saturated_pixels"], got["pixel_fpn"], got["dsnu"]),
                                 (PIXELS, None, None))
                self.assertEqual(self.run_main(path, os.path.join(self.dir, "p.png"))[0], 0)

    def test_a_bit_depth_is_a_whole_number_of_bits(self):
        npy = self.save(Sensor(seed=19).frames(2))
        # value -> as the message shows it
        for value, shown in (("0", "0"), ("17", "17"), ("12.0", "12.0"), ("twelve", "twelve"),
                             ("", ""), ("\t", "\\t")):
            with self.subTest(value=value):
                status, out, err = self.run_main("--summary", f"--bit-depth={value}", npy)
                self.assertEqual((status, out), (EXIT_USAGE, ""))
                self.assertEqual(err, "frame_stats_plot: --bit-depth needs a whole number of "
                                 f"bits from 1 to 16, not '{shown}' "
                                 "(see frame_stats_plot --help)\n")
        status, _, err = self.run_main("--live", "--bit-depth", "12")
        self.assertEqual((status, err), (EXIT_USAGE, "frame_stats_plot: --bit-depth does not "
                                         "go with --live (see frame_stats_plot --help)\n"))


class SpectraTest(TempDir):
    def test_planted_patterns_found_with_period_and_amplitude(self):
        cases = [  # sensor, expected (h period, h amplitude), (v period, v amplitude)
            (Sensor(seed=6, col_sd=0.5, col_comb=(8, 5.0)), (8.0, 5.0), (None, 0.0)),
            (Sensor(seed=7, row_sd=0.5, row_comb=(5, 4.0)), (None, 0.0), (5.0, 4.0)),
        ]
        for sensor, h, v in cases:
            with self.subTest(h=h, v=v):
                figures = compute_figures(None, stack=self.stack(sensor.frames(20)))
                for (period, amplitude), got in ((h, (figures.h_pattern_period,
                                                      figures.h_pattern_amplitude)),
                                                 (v, (figures.v_pattern_period,
                                                      figures.v_pattern_amplitude))):
                    self.assertEqual(got[0], period)
                    self.assertAlmostEqual(got[1], amplitude, delta=0.5)

    def test_random_non_uniformity_names_no_pattern(self):
        for seed in range(8):
            with self.subTest(seed=seed):
                sensor = Sensor(seed=seed, temporal_sd=0.0)
                self.assertIsNone(find_pattern(sensor.fixed.mean(axis=0)))
                self.assertIsNone(find_pattern(sensor.fixed.mean(axis=1)))

    def test_spectrogram_lies_flat_at_the_pixel_part(self):
        sensor = Sensor(seed=8, row_sd=0.0, col_sd=0.0, pixel_sd=3.0, temporal_sd=6.0)
        st = self.stack(sensor.frames(4))
        for axis in (0, 1):
            freq, amp = spectrogram(st.mean_frame, correction_variance(st.report, st), axis)
            self.assertEqual(freq[-1], 0.5)
            # Uncorrected it would lie at sqrt(9 + 36 / 4) = 4.2 DN.
            self.assertAlmostEqual(float(np.mean(amp ** 2)) ** 0.5, 3.0, delta=0.15)

    def test_temporal_spectrum_shows_flicker(self):
        frames = Sensor(seed=9).frames(64, flicker=(2.0, 0.125))
        freq, amp = temporal_spectrum(self.stack(frames).frame_mean)
        self.assertEqual(freq[np.argmax(amp)], 0.125)
        self.assertAlmostEqual(float(amp.max()), 2.0, delta=0.05)


class DefectClassTest(TempDir):
    def planted_stack(self, frames=200):
        sensor = Sensor(seed=10)
        x = sensor.frames(frames).astype(float)
        rng = np.random.default_rng(11)
        fixed = sensor.fixed
        planted = {"noisy": [(3, 4), (90, 150)], "stuck": [(10, 10), (100, 40)],
                   "blinking": [(20, 30), (70, 80)], "hot": [(50, 60)], "cold": [(60, 50)]}
        for r, c in planted["noisy"]:
            x[:, r, c] = fixed[r, c] + rng.normal(0, 24.0, frames)
        x[:, 10, 10] = round(fixed[10, 10])
        x[:, 100, 40] = round(fixed[100, 40]) + 40
        x[:, 20, 30] = fixed[20, 30] + rng.normal(0, 6, frames) + telegraph(
            rng, frames, [-15, 15], dwell=20)
        x[:, 70, 80] = fixed[70, 80] + rng.normal(0, 6, frames) + telegraph(
            rng, frames, [-20, 0, 20], dwell=15)
        x[:, 50, 60] += 60
        x[:, 60, 50] -= 60
        planted["hot"].append((100, 40))  # stuck 40 DN above its level is hot too
        return self.stack(np.clip(np.rint(x), 0, 65535).astype("<u2")), planted

    def test_every_planted_defect_in_its_class(self):
        st, planted = self.planted_stack()
        rows, cols, names = find_temporal_defects(st).classes()
        found = {}
        for r, c, name in zip(rows.tolist(), cols.tolist(), names):
            found.setdefault(name, set()).add((r, c))
        self.assertEqual(found, {k: set(planted[k]) for k in ("noisy", "stuck", "blinking")})
        defects = find_defects(st.report)
        self.assertEqual(set(zip(defects.rows.tolist(), defects.columns.tolist())),
                         set(planted["hot"] + planted["cold"]))
        self.assertEqual(defects.kinds().count("cold"), 1)
        figures = compute_figures(None, stack=st)
        self.assertEqual((figures.noisy_pixels, figures.stuck_pixels, figures.blinking_pixels,
                          figures.defect_count), (2, 2, 2, 3))

    def test_clean_stack_flags_nothing_and_the_rules_keep_their_rate(self):
        st = self.stack(Sensor(seed=12).frames(200))
        temporal = find_temporal_defects(st)
        self.assertEqual(len(temporal.classes()[0]), 0)
        self.assertEqual(find_defects(st.report).count, 0)
        # Asked for 200 chance flags, the sampling rules give about that many:
        # their thresholds follow from the rate, not from luck.
        loose = find_temporal_defects(st, false_alarms=200, noisy_k=0)
        for name, flags in (("noisy", loose.noisy), ("blinking", loose.blinking)):
            with self.subTest(name=name):
                self.assertAlmostEqual(int(flags.sum()), 200, delta=4 * math.sqrt(200))

    def test_short_captures_leave_stuck_and_blinking_unmeasured(self):
        st, _ = self.planted_stack(frames=10)
        figures = compute_figures(None, stack=st)
        self.assertIsNone(figures.stuck_pixels)
        self.assertIsNone(figures.blinking_pixels)
        self.assertEqual(figures.noisy_pixels, 2)

    def test_a_quiet_sensor_needs_more_frames_to_call_a_pixel_stuck(self):
        # Noise of 0.5 DN rounded: a pixel keeps one value for a frame with
        # chance 0.683, so 20 frames would flag about 9 working pixels; this
        # one's estimate, 0.498 DN, takes 40.
        frames = Sensor(seed=14, temporal_sd=0.5).frames(40)
        short = self.stack(frames[:20])
        self.assertGreater(int((short.low == short.high).sum()), 0)
        self.assertIsNone(compute_figures(None, stack=short).stuck_pixels)
        self.assertEqual(compute_figures(None, stack=self.stack(frames)).stuck_pixels, 0)

    def test_frames_it_takes_to_call_a_pixel_stuck(self):
        # A working pixel of noise sigma, rounded, repeats its value for a
        # frame with chance at most r = 2 Phi(0.5 / sigma) - 1; over n frames
        # with chance r^(n - 1), which must stay below 0.01 / 19,200:
        # n = 1 + ceil(ln(5.21e-7) / ln r), and at least 20.
        # sigma -> r -> frames: 1.0 -> 0.383 -> 17, so 20; 0.5 -> 0.683 -> 39;
        # sqrt(1/6) = 0.408 -> 0.779 -> 60; 0.4 -> 0.789 -> 62; 0 -> never.
        p = FALSE_ALARMS / PIXELS
        for sigma, frames in ((1.0, 20), (0.5, 39), (math.sqrt(1 / 6), 60), (0.4, 62),
                              (0.0, math.inf)):
            with self.subTest(sigma=sigma):
                self.assertEqual(stuck_min_frames(sigma, p), frames)
        # A sensor of 0.4 DN: its samples, rounded, vary by 0.25 DN^2, of
        # which rounding adds 1/12, so sigma = sqrt(1/6) before it and 60
        # frames.  (Taken as 0.5 DN, 39 frames flagged 0.35 working pixels a
        # capture.)  59 frames leave the class unmeasured, 60 find the one
        # stuck pixel.
        x = Sensor(seed=15, temporal_sd=0.4).frames(60)
        x[:, 40, 70] = 1234
        for count, stuck in ((59, None), (60, 1)):
            with self.subTest(frames=count):
                st = self.stack(x[:count])
                self.assertEqual(find_temporal_defects(st).stuck_frames, 60)
                self.assertEqual(compute_figures(None, stack=st).stuck_pixels, stuck)

    def test_blinking_is_measured_from_50_frames(self):
        x = Sensor(seed=16).frames(50)
        for count, blinking in ((49, None), (50, 0)):
            with self.subTest(frames=count):
                st = self.stack(x[:count])
                self.assertEqual(compute_figures(None, stack=st).blinking_pixels, blinking)

    def test_a_stuck_pixel_stays_stuck_while_the_level_drifts(self):
        # The whole frame's level climbs 1 DN every 4 frames; the stuck pixel
        # keeps its value, so less its frame's mean it moves with the drift.
        x = Sensor(seed=17).frames(60).astype(np.int64) + np.arange(60)[:, None, None] // 4
        x[:, 33, 44] = 2000
        temporal = find_temporal_defects(self.stack(x.astype("<u2")))
        rows, cols, names = temporal.classes()
        self.assertEqual(list(zip(rows.tolist(), cols.tolist(), names)), [(33, 44, "stuck")])

    def test_chi_square_quantiles(self):
        # Upper quantiles from printed tables.
        for dof, p, x in [(1, 0.05, 3.841), (10, 0.01, 23.209), (100, 0.001, 149.449),
                          (4, 0.5, 3.357)]:
            with self.subTest(dof=dof, p=p):
                self.assertAlmostEqual(chi2_upper_quantile(dof, p), x, places=3)


class CommandsTest(TempDir):
    def test_a_report_through_a_fifo_is_read_whole(self):
        # Files are told apart by their first bytes only where those can be
        # read again: a FIFO is a report unless named .npy or --raw is given.
        text = synthesize(frames=3, seed=2).encode()
        plain = os.path.join(self.dir, "report.txt")
        with open(plain, "wb") as f:
            f.write(text)
        fifo = os.path.join(self.dir, "fifo")
        os.mkfifo(fifo)

        def write():
            with open(fifo, "wb") as f:
                f.write(text)
        writer = threading.Thread(target=write)
        writer.start()
        try:
            got = self.run_main("--summary", fifo)
        finally:
            writer.join(timeout=60)
        self.assertEqual(got, self.run_main("--summary", plain))


    def test_frames_from_a_fifo_are_refused_at_once(self):
        # Frames are read from a recorded file: a FIFO named .npy, or given
        # with --raw, is refused without waiting for a writer.
        fifo = os.path.join(self.dir, "fifo.npy")
        os.mkfifo(fifo)
        for argv in (["--summary", fifo], ["--summary", "--raw", fifo], ["--defects", fifo]):
            with self.subTest(argv=argv):
                done = subprocess.run([sys.executable, SCRIPT, *argv], capture_output=True,
                                      text=True, timeout=60)
                self.assertEqual((done.returncode, done.stdout), (EXIT_BAD_REPORT, ""))
                self.assertEqual(done.stderr, f"frame_stats_plot: {fifo}: not a regular file "
                                 "(a FIFO, a device): frames are read from a recorded file; "
                                 "--live shows a stream\n")

    def test_figures_in_summary_json_check_and_defects(self):
        frames = Sensor(seed=13, temporal_sd=4.0, pixel_sd=2.0).frames(60)
        frames[:, 7, 9] = 2000
        npy, raw = self.save(frames), self.save(frames, "frames.bin")
        status, text, _ = self.run_main("--summary", npy)
        self.assertEqual(status, 0)
        self.assertEqual(self.run_main("--summary", "--raw", raw)[1], text)
        values = dict(line.split(" ") for line in text.splitlines())
        self.assertEqual(values["stuck_pixels"], "1")
        self.assertEqual(values["frames"], "60")
        _, out, _ = self.run_main("--summary", "--json", npy)
        obj = json.loads(out)[0]
        self.assertAlmostEqual(obj["temporal_noise"], 4.0, delta=0.05)
        self.assertIs(obj["blinking_pixels"], 0)
        limits = os.path.join(self.dir, "limits.txt")
        with open(limits, "w") as f:
            f.write("temporal_noise max 5\ndsnu_pixel max 3\nstuck_pixels max 0\n"
                    "h_pattern_period max 10\n")
        status, out, _ = self.run_main("--check", limits, npy)
        self.assertEqual(status, EXIT_CHECK_FAILED)
        self.assertRegex(out, r"^temporal_noise 4\.0\d\d max 5 PASS\n"
                              r"dsnu_pixel [0-9.]+ max 3 PASS\nstuck_pixels 1 max 0 FAIL\n"
                              r"h_pattern_period n/a max 10 PASS\n$")
        status, out, _ = self.run_main("--defects", npy)
        deviation = read_stack(npy).report.deviation[7, 9]
        self.assertEqual(out, "9 7 %.1f 0.00 stuck\n" % deviation)


if __name__ == "__main__":
    unittest.main()
