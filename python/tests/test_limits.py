import unittest

from frame_stats_plot.figures import Figures
from frame_stats_plot.limits import MAX_LIMITS_BYTES, LimitsError, check, parse_limits


def checked(limits, figures):
    """(the text --check prints, whether every figure passed)."""
    verdicts = check(figures, limits)
    return verdicts.text(), verdicts.passed


FIGURES = Figures(frames=200, global_mean=2004.5, row_fpn=1.2, col_fpn=2.5, pixel_fpn=5.0,
                  mean_meandelta=None, temporal_noise_estimate=None, defect_count=11)


class LimitsFileTest(unittest.TestCase):
    def test_forms_comments_and_blank_lines(self):
        limits = parse_limits(b"# station 3\r\n\n"
                              b"pixel_fpn max 5.0\n"
                              b"  global_mean   min 1000 max 3000   # level\n"
                              b"defect_count max 10\n"
                              b"row_fpn max 1e1 min -.5\n"
                              b"frames min 100")
        self.assertEqual([(lim.name, lim.low, lim.high, lim.line) for lim in limits],
                         [("pixel_fpn", None, 5.0, 3), ("global_mean", 1000.0, 3000.0, 4),
                          ("defect_count", None, 10.0, 5), ("row_fpn", -0.5, 10.0, 6),
                          ("frames", 100.0, None, 7)])
        self.assertEqual(limits[1].text, "min 1000 max 3000")

    def test_comparisons_are_min_and_max(self):
        # ">=" is min and "<=" is max, inclusive, with or without spaces.
        limits = parse_limits(b"temporal_noise <= 5\n"
                              b"dsnu_pixel<=3\n"
                              b"global_mean >=1000 <= 3000\n"
                              b"noisy_pixels>= -1 max 2\n")
        self.assertEqual([(lim.name, lim.low, lim.high) for lim in limits],
                         [("temporal_noise", None, 5.0), ("dsnu_pixel", None, 3.0),
                          ("global_mean", 1000.0, 3000.0), ("noisy_pixels", -1.0, 2.0)])
        self.assertEqual([lim.text for lim in limits],
                         ["<= 5", "<= 3", ">= 1000 <= 3000", ">= -1 max 2"])

    def test_malformed_lines_are_named(self):
        # (file, line, fragment of the message)
        cases = [
            (b"pixel_fpn max 5\nnoise max 3\n", 2, "unknown figure 'noise'"),
            (b"Pixel_FPN max 5\n", 1, "unknown figure"),
            (b"pixel_fpn\n", 1, "expected 'pixel_fpn min V'"),
            (b"pixel_fpn max\n", 1, "expected"),
            (b"pixel_fpn 5.0\n", 1, "expected"),
            (b"pixel_fpn max 1 min 0 max 2\n", 1, "expected"),
            (b"pixel_fpn below 5\n", 1, "expected min, max, >= or <=, found 'below'"),
            (b"pixel_fpn < 5\n", 1, "found '<'"),
            (b"pixel_fpn =< 5\n", 1, "found '=<'"),
            (b"pixel_fpn <=\n", 1, "(or >= V, <= V)"),
            (b"pixel_fpn max 5 max 6\n", 1, "max is given twice"),
            (b"pixel_fpn max 5 <= 6\n", 1, "max is given twice"),
            (b"global_mean >= 3000 <= 1000\n", 1, "min 3000 is above max 1000"),
            (b"pixel_fpn <= five\n", 1, "<= needs a number, found 'five'"),
            (b"pixel_fpn max five\n", 1, "max needs a number, found 'five'"),
            (b"pixel_fpn max 1_000\n", 1, "needs a number"),
            (b"pixel_fpn max nan\n", 1, "needs a number"),
            (b"pixel_fpn max 1e999\n", 1, "not a finite number"),
            (b"global_mean min 3000 max 1000\n", 1, "min 3000 is above max 1000"),
            (b"# a\npixel_fpn max 5\n\npixel_fpn min 1\n", 4, "on line 2 already"),
            (b"pixel_fpn max 5\n\xff max 1\n", 2, "not UTF-8"),
            # Words are echoed as names are: no control reaches a terminal.
            (b"\x1b[2J\x7f max 1\n", 1, "unknown figure '\\x1b[2J\\x7f'"),
            ("pixel_fpn \u009b max 1\n".encode(), 1, "found 'pixel_fpn \\xc2\\x9b max 1'"),
            (b"pixel_fpn max 1\x1b\n", 1, "max needs a number, found '1\\x1b'"),
        ]
        for data, line, fragment in cases:
            with self.subTest(data=data):
                with self.assertRaises(LimitsError) as ctx:
                    parse_limits(data)
                self.assertEqual(ctx.exception.line, line)
                self.assertTrue(str(ctx.exception).startswith(f"line {line}: "))
                self.assertIn(fragment, str(ctx.exception))

    def test_byte_order_mark_is_not_part_of_the_first_name(self):
        limits = parse_limits(b"\xef\xbb\xbfpixel_fpn max 5.0\r\nframes min 1\r\n")
        self.assertEqual([lim.name for lim in limits], ["pixel_fpn", "frames"])
        # Only at the start of the file: elsewhere it is part of a word.
        with self.assertRaises(LimitsError) as ctx:
            parse_limits(b"frames min 1\n\xef\xbb\xbfpixel_fpn max 5.0\n")
        self.assertEqual(ctx.exception.line, 2)

    def test_files_that_hold_no_limits(self):
        for data, fragment in [(b"", "holds no limits"), (b"# only\n\n  \n", "no limits"),
                               (b"#" * (MAX_LIMITS_BYTES + 1), "larger than")]:
            with self.subTest(data=data[:20]):
                with self.assertRaises(LimitsError) as ctx:
                    parse_limits(data)
                self.assertIsNone(ctx.exception.line)
                self.assertIn(fragment, str(ctx.exception))


class CheckTest(unittest.TestCase):
    def test_verdicts(self):
        # limit line -> verdict; limits are inclusive, n/a never passes
        cases = [
            ("pixel_fpn max 5.0", "pixel_fpn 5.000 max 5.0 PASS"),
            ("pixel_fpn max 4.999", "pixel_fpn 5.000 max 4.999 FAIL"),
            ("global_mean min 1000 max 3000", "global_mean 2004.500 min 1000 max 3000 PASS"),
            ("global_mean min 2004.6", "global_mean 2004.500 min 2004.6 FAIL"),
            ("defect_count max 10", "defect_count 11 max 10 FAIL"),
            ("defect_count min 11 max 11", "defect_count 11 min 11 max 11 PASS"),
            ("temporal_noise_estimate max 100", "temporal_noise_estimate n/a max 100 FAIL"),
            ("mean_meandelta min -1", "mean_meandelta n/a min -1 FAIL"),
        ]
        for line, expected in cases:
            with self.subTest(line):
                text, passed = checked(parse_limits(line.encode()), FIGURES)
                self.assertEqual(text, expected + "\n")
                self.assertEqual(passed, expected.endswith("PASS"))

    def test_a_period_limit_passes_where_no_pattern_stands_out(self):
        # (period, amplitude, limit line, line printed): no pattern (amplitude
        # 0) is a good result; a report without frames measured nothing.
        cases = [
            (None, 0.0, "h_pattern_period max 10", "h_pattern_period n/a max 10 PASS"),
            (None, 0.0, "v_pattern_period min 2 max 4", "v_pattern_period n/a min 2 max 4 PASS"),
            (8.0, 5.0, "h_pattern_period max 10", "h_pattern_period 8.000 max 10 PASS"),
            (16.0, 5.0, "h_pattern_period max 10", "h_pattern_period 16.000 max 10 FAIL"),
            (None, None, "h_pattern_period max 10", "h_pattern_period n/a max 10 FAIL"),
            (None, 0.0, "h_pattern_amplitude max 0.5", "h_pattern_amplitude 0.000 max 0.5 PASS"),
        ]
        for period, amplitude, line, expected in cases:
            with self.subTest(line=line, period=period, amplitude=amplitude):
                pattern = dict(h_pattern_period=period, h_pattern_amplitude=amplitude,
                               v_pattern_period=period, v_pattern_amplitude=amplitude)
                figures = Figures(**dict(vars(FIGURES), **pattern))
                text, passed = checked(parse_limits(line.encode()), figures)
                self.assertEqual(text, expected + "\n")
                self.assertEqual(passed, expected.endswith("PASS"))

    def test_value_shows_the_digits_its_verdict_needs(self):
        # (value, limit line, line printed): three decimals unless they would
        # read as the other verdict against the limit as written.
        cases = [
            (0.5483, "pixel_fpn max 0.548", "pixel_fpn 0.5483 max 0.548 FAIL"),
            (0.5478, "pixel_fpn min 0.548", "pixel_fpn 0.5478 min 0.548 FAIL"),
            (4.9996, "pixel_fpn max 4.9997", "pixel_fpn 4.9996 max 4.9997 PASS"),
            (0.548, "pixel_fpn max 0.548", "pixel_fpn 0.548 max 0.548 PASS"),
            (0.5483, "pixel_fpn max 0.55", "pixel_fpn 0.548 max 0.55 PASS"),
            (2004.5 + 2**-42, "pixel_fpn max 2004.5",
             "pixel_fpn 2004.5000000000002 max 2004.5 FAIL"),
            (1e-30, "pixel_fpn max 0", "pixel_fpn 1e-30 max 0 FAIL"),
        ]
        for value, line, expected in cases:
            with self.subTest(value=value, line=line):
                figures = Figures(**dict(vars(FIGURES), pixel_fpn=value))
                text, passed = checked(parse_limits(line.encode()), figures)
                self.assertEqual(text, expected + "\n")
                if not passed:
                    shown, limit = text.split()[1], text.split()[3]
                    self.assertNotEqual(float(shown), float(limit))

    def test_one_failure_fails_the_whole(self):
        limits = parse_limits(b"frames min 100\nrow_fpn max 2\ndefect_count max 10\n")
        text, passed = checked(limits, FIGURES)
        self.assertFalse(passed)
        self.assertEqual([line.split()[-1] for line in text.splitlines()],
                         ["PASS", "PASS", "FAIL"])


if __name__ == "__main__":
    unittest.main()
