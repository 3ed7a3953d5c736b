import math
import statistics
import unittest

import numpy as np

from frame_stats_plot.analysis import compute_figures
from frame_stats_plot.cli import format_summary
from frame_stats_plot.defect_rules import find_defects
from frame_stats_plot.figures import FIGURE_NAMES
from frame_stats_plot.geometry import COLS, ROWS
from frame_stats_plot.report import parse_report
from tests.make_synthetic_report import format_report

GLOBAL = 1500.0
# Repeating zero-mean patterns whose population standard deviations are known
# exactly; none of them equals the sample (n - 1) standard deviation.
ROW_TERM = np.resize([3.0, -1.0, -1.0, -1.0], ROWS)          # variance 3
COL_TERM = np.resize([4.0, 0.0, -4.0, 0.0], COLS)            # variance 8
# -2, -1, 0, 1, 2 along each diagonal: every row and column sums to zero; the
# median is 0 and the median absolute deviation 1, so the robust sigma is
# 1 / 0.6745 = 1.4826 DN and 5 sigmas are 7.413 DN.
PIXEL_TERM = ((np.arange(ROWS)[:, None] + np.arange(COLS)[None, :]) % 5) - 2.0
# Planted on pixels of value 0, so the median and its spread stay as they are:
# (row, column, deviation).  Two at the same distance come in report order.
PLANTED = [(3, 9, 20.0), (1, 101, -20.0), (60, 12, -9.0), (119, 158, 7.5),
           (50, 47, -7.3), (80, 82, 6.0)]


def known_report(meandelta, pixels=PIXEL_TERM, planted=PLANTED):
    n = len(meandelta)
    dev = pixels.copy()
    for r, c, v in planted:
        assert dev[r, c] == 0.0
        dev[r, c] = v
    # A report without frames holds only zeros.
    rows, cols = (GLOBAL + ROW_TERM, GLOBAL + COL_TERM) if n else (ROW_TERM * 0, COL_TERM * 0)
    text = format_report(list(range(n)), [1500] * n, [1400] * n, [1600] * n, meandelta,
                         rows, cols, dev)
    return parse_report(text)


def expected_defects(dev, k):
    """Defects by the rule, computed with Python's statistics, not numpy."""
    values = [float(v) for v in dev.ravel()]
    median = statistics.median(values)
    mad = statistics.median(abs(v - median) for v in values)
    sigma = max(mad / statistics.NormalDist().inv_cdf(0.75), 0.1)
    found = [(abs(v - median), i // COLS, i % COLS, v) for i, v in enumerate(values)
             if abs(v - median) > k * sigma]
    found.sort(key=lambda t: (-t[0], t[1], t[2]))
    return [(c, r, v, "hot" if v > median else "cold") for _, r, c, v in found]


def listed(defects):
    return list(zip(defects.columns.tolist(), defects.rows.tolist(),
                    defects.values.tolist(), defects.kinds()))


class FiguresTest(unittest.TestCase):
    def test_fixed_pattern_noise_and_level(self):
        # Without defects: planted pixels are left out of the profiles,
        # which this made-up report's profiles never held.
        report = known_report([0.0, 4.0, 6.0, 5.0], planted=[])
        figures = compute_figures(report)
        self.assertEqual(figures.frames, 4)
        self.assertAlmostEqual(figures.global_mean, GLOBAL, places=9)
        self.assertAlmostEqual(figures.row_fpn, math.sqrt(3.0), places=9)
        self.assertAlmostEqual(figures.col_fpn, math.sqrt(8.0), places=9)
        self.assertAlmostEqual(figures.pixel_fpn,
                               statistics.pstdev(report.deviation.ravel().tolist()), places=9)
        self.assertEqual(figures.defect_count, 0)
        self.assertEqual(compute_figures(known_report([0.0, 4.0, 6.0, 5.0])).defect_count, 4)
        # Both profiles repeat every 4: 4, 0, -4, 0 and 3, -1, -1, -1.
        self.assertEqual((figures.h_pattern_period, figures.v_pattern_period), (4.0, 4.0))
        self.assertAlmostEqual(figures.h_pattern_amplitude, 8.0, places=9)
        self.assertAlmostEqual(figures.v_pattern_amplitude, 4.0, places=9)

    def test_temporal_noise_leaves_out_the_first_frame(self):
        figures = compute_figures(known_report([0.0, 4.0, 6.0, 5.0]))
        self.assertAlmostEqual(figures.mean_meandelta, 5.0, places=9)
        # Gaussian noise of sigma 1 gives a mean absolute frame difference of
        # 2 / sqrt(pi), so the estimate must invert that.
        self.assertAlmostEqual(figures.temporal_noise_estimate, 5.0 * math.sqrt(math.pi) / 2,
                               places=9)

    def test_temporal_estimate_on_simulated_gaussian_noise(self):
        rng = np.random.default_rng(7)
        sigma = 6.0
        frames = rng.normal(1000.0, sigma, (9, ROWS, COLS))
        deltas = [0.0] + [float(np.mean(np.abs(b - a))) for a, b in zip(frames, frames[1:])]
        figures = compute_figures(known_report(deltas))
        self.assertAlmostEqual(figures.temporal_noise_estimate, sigma, delta=0.1)

    def test_figures_a_report_cannot_give_are_none(self):
        # frames -> the figures that are None
        # Measured only from recorded frames.
        frames_only = {"temporal_noise", "noisy_pixels", "stuck_pixels", "blinking_pixels",
                       "temporal_noise_stack", "temporal_row_noise", "temporal_col_noise",
                       "temporal_frame_noise", "zero_samples", "top_code_samples",
                       "clipped_percent", "over_range_samples"}
        meandelta_figures = {"mean_meandelta", "temporal_noise_estimate", "dsnu", "dsnu_row",
                             "dsnu_col", "dsnu_pixel"}
        cases = {0: set(FIGURE_NAMES) - {"frames"}, 1: meandelta_figures | frames_only,
                 2: frames_only}
        for frames, missing in cases.items():
            with self.subTest(frames=frames):
                if frames == 0:
                    report = known_report([], pixels=np.zeros((ROWS, COLS)), planted=[])
                else:
                    report = known_report([0.0, 3.0][:frames])
                figures = compute_figures(report)
                self.assertEqual(figures.frames, frames)
                got = {name for name in FIGURE_NAMES if getattr(figures, name) is None}
                self.assertEqual(got, missing)

    def test_summary_lines(self):
        figures = compute_figures(known_report([0.0, 4.0, 6.0, 5.0], planted=[]))
        lines = format_summary(figures).splitlines()
        self.assertEqual([line.split(" ")[0] for line in lines], list(FIGURE_NAMES))
        self.assertEqual(FIGURE_NAMES, ("frames", "global_mean", "row_fpn", "col_fpn",
                                        "pixel_fpn", "mean_meandelta",
                                        "temporal_noise_estimate", "defect_count",
                                        "temporal_noise", "dsnu", "dsnu_row", "dsnu_col",
                                        "dsnu_pixel", "noisy_pixels", "stuck_pixels",
                                        "blinking_pixels", "h_pattern_period",
                                        "h_pattern_amplitude", "v_pattern_period",
                                        "v_pattern_amplitude", "temporal_noise_stack",
                                        "temporal_row_noise", "temporal_col_noise",
                                        "temporal_frame_noise", "total_fpn",
                                        "saturated_pixels", "clipped_pixels", "zero_samples",
                                        "top_code_samples", "clipped_percent",
                                        "over_range_samples"))
        values = dict(line.split(" ") for line in lines)
        self.assertEqual(values["frames"], "4")
        self.assertEqual(values["global_mean"], "1500.000")
        self.assertEqual(values["row_fpn"], "1.732")
        self.assertEqual(values["mean_meandelta"], "5.000")
        self.assertEqual(values["temporal_noise_estimate"], "4.431")
        self.assertEqual(values["defect_count"], "0")
        one = dict(line.split(" ") for line in
                   format_summary(compute_figures(known_report([0.0], planted=[]))).splitlines())
        self.assertEqual(one["temporal_noise_estimate"], "n/a")
        self.assertEqual(one["pixel_fpn"], values["pixel_fpn"])


class DefectTest(unittest.TestCase):
    def test_planted_pixels_beyond_five_robust_sigmas(self):
        defects = find_defects(known_report([0.0]))
        self.assertEqual(defects.median, 0.0)
        self.assertAlmostEqual(defects.sigma, 1.4826, places=4)
        # -7.3 and 6.0 lie within 7.413 DN of the median; -20.0 and 20.0
        # are equally far, so row 1 comes before row 3.
        self.assertEqual(listed(defects), [(101, 1, -20.0, "cold"), (9, 3, 20.0, "hot"),
                                           (12, 60, -9.0, "cold"), (158, 119, 7.5, "hot")])

    def test_threshold_against_an_independent_computation(self):
        report = known_report([0.0])
        # K -> defects: 4 also takes -7.3 and 6.0 (beyond 5.93); 1 takes every
        # pixel of the pattern at +-2 (beyond 1.48) as well.
        for k, count in [(5.0, 4), (4.0, 6), (1.0, 2 * ROWS * COLS // 5 + 6), (20.0, 0)]:
            with self.subTest(k=k):
                defects = find_defects(report, k)
                self.assertEqual(defects.count, count)
                self.assertEqual(listed(defects), expected_defects(report.deviation, k))

    def test_defects_cannot_hide_by_widening_the_spread(self):
        # A thousand pixels at 40 DN (5 % of the sensor) raise the plain
        # standard deviation to 9.2 DN: 5 of those sigmas would hide them all.
        zeros = [(r, c) for r in range(ROWS) for c in range(COLS) if PIXEL_TERM[r, c] == 0]
        planted = [(r, c, 40.0) for r, c in zeros[:1000]]
        report = known_report([0.0], planted=planted)
        self.assertGreater(5 * np.std(report.deviation), 40.0)
        defects = find_defects(report)
        self.assertEqual(defects.count, 1000)
        self.assertEqual(set(defects.values.tolist()), {40.0})

    def test_flat_sensor_uses_the_report_resolution(self):
        # Median absolute deviation 0: the spread is taken as 0.1 DN, so only
        # pixels more than 0.5 DN off are defects, not every pixel off 0.
        flat = np.zeros((ROWS, COLS))
        for planted, count in [([], 0), ([(5, 5, 0.4), (6, 6, -0.4)], 0),
                               ([(5, 5, 0.6), (6, 6, -3.0), (7, 7, 0.1)], 2)]:
            with self.subTest(planted=planted):
                defects = find_defects(known_report([0.0], pixels=flat, planted=planted))
                self.assertEqual(defects.sigma, 0.1)
                self.assertEqual(defects.count, count)
        self.assertEqual(listed(find_defects(known_report([0.0], pixels=flat,
                                                          planted=[(5, 5, 0.6),
                                                                   (6, 6, -3.0)]))),
                         [(6, 6, -3.0, "cold"), (5, 5, 0.6, "hot")])

    def test_hot_and_cold_are_told_from_a_median_that_is_not_zero(self):
        # The whole map 10 DN up: distances count from the median, and a
        # pixel is hot or cold by its side of the median, not of zero (2.0
        # and 1.0 are cold, though positive).
        shifted = PIXEL_TERM + 10.0
        for r, c, v in [(3, 9, 30.0), (1, 101, 2.0), (60, 12, 19.0), (119, 158, 1.0)]:
            shifted[r, c] = v
        report = known_report([0.0], pixels=shifted, planted=[])
        defects = find_defects(report)
        self.assertEqual(defects.median, 10.0)
        self.assertEqual(listed(defects), [(9, 3, 30.0, "hot"), (12, 60, 19.0, "hot"),
                                           (158, 119, 1.0, "cold"), (101, 1, 2.0, "cold")])
        self.assertEqual(listed(defects), expected_defects(report.deviation, 5.0))

    def test_no_frames_no_defects_to_find(self):
        report = known_report([], pixels=np.zeros((ROWS, COLS)), planted=[])
        self.assertIsNone(find_defects(report))


if __name__ == "__main__":
    unittest.main()
