"""A light series measured against the truth of the simulated camera that
made it; the expected values are worked out here from the camera's
parameters, not by the code under test."""

import contextlib
import io
import json
import math
import os
import tempfile
import unittest

import numpy as np

from frame_stats_plot.cli import EXIT_CHECK_FAILED, EXIT_OK, EXIT_USAGE, main
from frame_stats_plot.datasheet import DATASHEET_NAMES, format_value
from frame_stats_plot.datasheet_picture import draw_datasheet
from frame_stats_plot.light_series import measure_series, provenance_line
from tests.make_light_series import Camera, Series, default_series
from tests.make_synthetic_report import synthesize

PHOTON_FIGURES = ("R", "QE", "u_p_sat", "u_p_min")
SATURATION_FIGURES = ("u_y_sat", "u_e_sat", "u_p_sat", "SNR_max", "SNR_max_dB",
                      "SNR_max_bit", "DR", "DR_dB", "DR_bit")
DARK_EXPOSURES = (0.01, 0.1, 0.2, 0.4)  # s


def normal_cdf(x):
    return 0.5 * (1 + np.vectorize(math.erf)(x / math.sqrt(2)))


def clipped_moments(mean, full_well):
    """Mean and variance of min(X, full_well), X normal of that mean and
    variance (Poisson electrons, many of them), per pixel."""
    sd = np.sqrt(mean)
    a = (full_well - mean) / sd
    cdf = normal_cdf(a)
    pdf = np.exp(-a * a / 2) / math.sqrt(2 * math.pi)
    first = mean * cdf - sd * pdf + full_well * (1 - cdf)
    second = (mean * mean + mean) * cdf - sd * (mean + full_well) * pdf \
        + full_well ** 2 * (1 - cdf)
    return first, second - first * first


def expected_saturation(camera, photons, exposure):
    """(photons, electrons from light) of the level whose expected temporal
    variance is largest: the photon transfer maximum."""
    best = None
    for p in photons:
        dark = camera.dark_current * exposure
        mean, var = clipped_moments(camera.qe * p * camera.response.ravel() + dark,
                                    camera.full_well)
        if best is None or var.mean() > best[0]:
            best = (var.mean(), p, mean.mean() - dark)
    return best[1], best[2]


def relative(a, b):
    return abs(a - b) / abs(b)


class TempDir(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        cls.dir = cls._tmp.name

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()


class SeriesTruthTest(TempDir):
    """The standard's layout: pairs of frames per level, from dark to beyond
    saturation, then a spatial set at half saturation; darks at four
    exposure times."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.camera = Camera(dark_current=500.0)
        cls.series = default_series(cls.camera)
        cls.series.captures += [("d", t, 0.0, 8) for t in DARK_EXPOSURES[1:]]
        cls.result = measure_series(cls.series.write(os.path.join(cls.dir, "known")))
        cls.sheet = cls.result.datasheet
        cls.unknown = measure_series(cls.series.write(os.path.join(cls.dir, "unknown"),
                                                      photons_known=False))
        c = cls.camera
        dark_electrons = c.dark_current * DARK_EXPOSURES[0]
        cls.dark_var = c.K ** 2 * (c.sigma_d ** 2 + dark_electrons) + 1 / 12
        photons = [p for kind, _, p, n in cls.series.captures if kind == "b" and n == 2]
        cls.p_sat, cls.e_sat = expected_saturation(c, photons, DARK_EXPOSURES[0])
        cls.e_min = 0.5 + math.sqrt(0.25 + cls.dark_var / c.K ** 2)

    def test_photon_transfer_gives_gain_dark_noise_and_saturation(self):
        c, sheet = self.camera, self.sheet
        self.assertLess(relative(sheet.K, c.K), 0.02)
        self.assertAlmostEqual(sheet.inverse_K, 1 / sheet.K)
        self.assertLess(relative(sheet.sigma_y_dark, math.sqrt(self.dark_var)), 0.02)
        self.assertLess(relative(sheet.sigma_d, math.sqrt(c.sigma_d ** 2 + c.dark_current
                                                          * DARK_EXPOSURES[0])), 0.05)
        self.assertLess(abs(sheet.u_y_dark - c.offset - c.K * c.dark_current
                            * DARK_EXPOSURES[0]), 0.1)
        self.assertLess(relative(sheet.u_e_sat, self.e_sat), 0.02)
        self.assertLess(abs(sheet.DR_dB - 20 * math.log10(self.e_sat / self.e_min)), 0.3)
        self.assertLess(abs(sheet.SNR_max_dB - 10 * math.log10(self.e_sat)), 0.1)
        self.assertAlmostEqual(sheet.SNR_max_bit, math.log2(sheet.SNR_max))
        self.assertAlmostEqual(sheet.DR_bit, math.log2(sheet.DR))
        self.assertLess(relative(sheet.u_e_min, self.e_min), 0.03)
        # K's fit holds the levels up to 70 % of saturation, and no more.
        signal = self.result.signal
        top = signal[self.result.saturation]
        inside = [k for k in range(self.result.saturation) if signal[k] <= 0.7 * top]
        self.assertEqual(self.result.k_fit, inside)
        self.assertEqual((sheet.K_fit_min, sheet.K_fit_max, sheet.K_fit_levels),
                         (signal[inside[0]], signal[inside[-1]], len(inside)))
        self.assertEqual(self.result.notes, [])

    def test_photon_counts_give_responsivity_and_quantum_efficiency(self):
        c, sheet = self.camera, self.sheet
        self.assertLess(relative(sheet.R, c.K * c.qe), 0.02)
        self.assertLess(relative(sheet.QE, 100 * c.qe), 0.02)
        self.assertEqual(sheet.u_p_sat, self.p_sat)
        self.assertLess(relative(sheet.u_p_min, self.e_min / c.qe), 0.03)

    def test_without_photon_counts_the_rest_is_the_same(self):
        known, unknown = self.sheet.to_dict(), self.unknown.datasheet.to_dict()
        for name in DATASHEET_NAMES:
            with self.subTest(name=name):
                if name in PHOTON_FIGURES or name.startswith("LE_"):
                    # One exposure time and no photon counts: nothing to
                    # judge the linearity against.
                    self.assertIsNone(unknown[name])
                else:
                    self.assertEqual(unknown[name], known[name])
        self.assertEqual(len(self.unknown.notes), 2, self.unknown.notes)

    def test_darks_at_four_exposures_give_the_dark_current(self):
        c, sheet = self.camera, self.sheet
        self.assertLess(relative(sheet.u_I_mean, c.dark_current), 0.02)
        self.assertLess(relative(sheet.u_I_mean_DN, c.dark_current * c.K), 0.02)
        self.assertLess(relative(sheet.u_I_var, c.dark_current), 0.06)
        self.assertLess(relative(sheet.u_I_var_DN, c.dark_current * c.K), 0.06)

    def test_spatial_set_gives_dsnu_prnu_and_their_spectrograms(self):
        c, sheet, spatial = self.camera, self.sheet, self.result.spatial
        # The spatial sets, not the pairs of the temporal series.
        self.assertEqual((spatial.bright.frames, spatial.dark.frames), (16, 16))
        self.assertLess(relative(sheet.DSNU1288_DN, c.dsnu), 0.03)
        self.assertLess(relative(sheet.DSNU1288, c.dsnu / c.K), 0.04)
        self.assertLess(relative(sheet.DSNU1288_pix, sheet.DSNU1288), 0.01)
        self.assertLess(relative(sheet.PRNU1288, 100 * c.prnu), 0.03)
        self.assertLess(relative(sheet.PRNU1288_pix, sheet.PRNU1288), 0.01)
        # The patterns are white: no row or column part to speak of.
        for name in ("DSNU1288_row", "DSNU1288_col", "PRNU1288_row", "PRNU1288_col"):
            self.assertLess(getattr(sheet, name), 0.1 * getattr(sheet, name[:8]), name)
        # White non-uniformity lies flat in a spectrogram at its sigma.
        for spectrum, truth in ((spatial.dsnu_h, c.dsnu), (spatial.dsnu_v, c.dsnu),
                                (spatial.prnu_h, 100 * c.prnu), (spatial.prnu_v, 100 * c.prnu)):
            self.assertLess(relative(float(np.sqrt(np.mean(spectrum ** 2))), truth), 0.05)

    def test_linear_camera_has_no_linearity_error(self):
        self.assertLess(abs(self.sheet.LE_min), 0.1)
        self.assertLess(abs(self.sheet.LE_max), 0.1)
        self.assertLess(self.sheet.LE_min, self.sheet.LE_max)


class DefectPixelsTest(TempDir):
    """A pixel saturated in every frame, a hot one and a nearly dead one:
    left out of the spatial split, they move neither the DSNU nor the PRNU
    nor their row and column parts."""

    def test_defect_pixels_are_left_out_of_dsnu_and_prnu(self):
        clean_camera, camera = Camera(), Camera()
        rng = np.random.default_rng(5)
        rows, cols = rng.normal(0, 2.0, (120, 1)), rng.normal(0, 1.5, (1, 160))
        gain_rows, gain_cols = rng.normal(0, 0.005, (120, 1)), rng.normal(0, 0.004, (1, 160))
        for cam in (clean_camera, camera):  # row and column parts to keep
            cam.pattern += rows + cols
            cam.response *= 1 + gain_rows + gain_cols
        camera.pattern[10, 20] += 70000.0     # at the top code in every frame
        camera.pattern[60, 80] += 1000.0      # hot
        camera.response[100, 150] = 0.2       # responds a fifth of its neighbours
        sheets = {}
        for name, cam in (("clean", clean_camera), ("defects", camera)):
            series = default_series(cam, levels=12)
            sheets[name] = measure_series(series.write(os.path.join(self.dir, name)))
        clean, bad = sheets["clean"].datasheet, sheets["defects"].datasheet
        for name in ("DSNU1288", "DSNU1288_row", "DSNU1288_col", "DSNU1288_pix",
                     "PRNU1288", "PRNU1288_row", "PRNU1288_col", "PRNU1288_pix"):
            with self.subTest(name=name):
                self.assertLess(relative(getattr(bad, name), getattr(clean, name)), 0.02)
        self.assertEqual(sheets["clean"].notes, [])
        self.assertGreater(clean.DSNU1288_row_DN, 1.5)
        self.assertGreater(clean.PRNU1288_col, 0.3)
        # Defect pixels are a sensor's own, not a fault of the series.
        self.assertEqual(sheets["defects"].notes, [])
        spatial = sheets["defects"].spatial
        self.assertEqual((spatial.dark_left_out, spatial.bright_left_out), (2, 3))


class UnsaturatedSeriesTest(TempDir):
    """A camera that bends (its gain grows 3 % towards its full well) lit
    to 80 % of its full well only, at exposure times growing under a
    constant light."""

    def test_linearity_error_of_a_bending_camera_that_never_saturates(self):
        camera = Camera(nonlinearity=0.03)
        rate = 0.8 * camera.full_well / camera.qe  # photons per second
        exposures = np.linspace(0.05, 1.0, 12)
        captures = [("d", t, 0.0, 2) for t in exposures]
        captures += [("b", t, round(rate * t, 3), 2) for t in exposures]
        path = Series(camera, captures).write(self.dir, photons_known=False)
        result = measure_series(path)
        sheet = result.datasheet
        for name in SATURATION_FIGURES + PHOTON_FIGURES:
            self.assertIsNone(getattr(sheet, name), name)
        self.assertTrue(any("never saturates" in n for n in result.notes), result.notes)
        self.assertEqual(result.k_fit, list(range(12)))
        self.assertEqual(result.linearity_unit, "s")
        # What the camera's mean signal is, fitted as the standard fits it
        # (weights 1/signal, so that relative deviations count alike), over
        # the levels from 5 % of the brightest.
        electrons = camera.qe * rate * exposures[:, None] * camera.response.ravel()[None, :]
        signal = (camera.K * electrons * (1 + camera.nonlinearity * electrons
                                          / camera.full_well)).mean(axis=1)
        keep = signal >= 0.05 * signal.max()
        x, y = exposures[keep], signal[keep]
        slope, offset = np.polyfit(x, y, 1, w=1 / y)
        deviation = (y - (offset + slope * x)) / (offset + slope * x) * 100
        self.assertLess(abs(sheet.LE_min - deviation.min()), 0.03)
        self.assertLess(abs(sheet.LE_max - deviation.max()), 0.03)
        self.assertGreater(sheet.LE_max - sheet.LE_min, 0.3)
        # Not an error: the rest is printed, the notes said, status 0.
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = main(["--summary", path])
        self.assertEqual(status, EXIT_OK)
        self.assertIn("\nu_e_sat n/a\n", out.getvalue())
        self.assertEqual(err.getvalue(), "".join(f"frame_stats_plot: {path}: note: {note}\n"
                                                 for note in result.notes))


class FormsTest(TempDir):
    def test_images_and_stacks_give_the_same_figures(self):
        series = default_series(Camera(bits=12, full_well=12000, seed=4), levels=14,
                                spatial_frames=4)
        results = {form: measure_series(series.write(os.path.join(self.dir, form), form))
                   for form in ("npy", "raw", "png", "tif")}
        npy = results["npy"].datasheet.to_dict()
        for form in ("raw", "png", "tif"):
            with self.subTest(form=form):
                self.assertEqual(results[form].datasheet.to_dict(), npy)
        self.assertEqual(results["npy"].descriptor.bits, 12)

    def test_stack_with_frames_beyond_its_header_is_read_as_numpy_does(self):
        series = default_series(Camera(seed=8), levels=14, spatial_frames=4)
        before = measure_series(series.write(os.path.join(self.dir, "whole"))).datasheet
        path = series.write(os.path.join(self.dir, "running"))
        with open(os.path.join(self.dir, "running", "images", "b_003.npy"), "ab") as f:
            f.write(bytes(38400 + 2))  # a frame and a part, not yet counted
        result = measure_series(path)
        self.assertEqual(result.datasheet, before)
        self.assertEqual(result.notes, ["images/b_003.npy: the file holds 1 whole frame and 2 "
                                        "bytes beyond the 2 frames its NumPy header counts (a "
                                        "capture still running, or ended by a hard kill): "
                                        "read the 2, as numpy.load does"])

    def test_eight_bit_images(self):
        camera = Camera(bits=8, K=0.01, sigma_d=60, offset=20, dsnu=0.5, seed=6)
        sheet = measure_series(default_series(camera, levels=14, spatial_frames=4).write(
            os.path.join(self.dir, "8bit"), "png")).datasheet
        self.assertLess(relative(sheet.K, camera.K), 0.03)
        self.assertLess(relative(sheet.sigma_d, camera.sigma_d), 0.05)


if __name__ == "__main__":
    unittest.main()


class CommandLineTest(TempDir):
    """A descriptor file wherever a report is taken: its datasheet printed,
    as JSON, judged against limits and drawn."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        series = default_series(Camera(seed=2), levels=14, spatial_frames=4)
        cls.path = series.write(os.path.join(cls.dir, "series"))
        cls.stack = os.path.join(cls.dir, "series", "images", "b_001.npy")
        cls.record = {"format": "frame_stats provenance", "version": 1, "state": "complete",
                      "tool": {"name": "frame_stats", "version": "1.0.0", "os": "Linux"},
                      "camera": {"vendor_id": "0x833c", "product_id": "0x0001",
                                 "serial": "FS1-0042", "bus": 1, "port_path": "1-1"},
                      "frames": {"file": "b_001.npy", "format": "npy", "width": 160,
                                 "height": 120, "dtype": "<u2"},
                      "report": "b_001.txt", "started_utc": "2026-12-13T06:53:02.123Z",
                      "ended_utc": "2026-12-13T06:53:04.500Z", "frames_written": 2,
                      "type0_frames": 2, "type1_frames": 0, "frame_rate_hz": 40.0,
                      "exit_status": 0}
        with open(cls.stack + ".json", "w") as f:
            json.dump(cls.record, f)
        with open(os.path.join(cls.dir, "series", "images", "b_002.npy.json"), "w") as f:
            f.write("{\"format\": \"frame_stats provenance\", ")  # cut short
        cls.report = os.path.join(cls.dir, "report.txt")
        with open(cls.report, "w") as f:
            f.write(synthesize(frames=3, seed=1))

    def run_main(self, *argv):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = main(list(argv))
        return status, out.getvalue(), err.getvalue()

    def test_summary_json_and_notes(self):
        status, out, err = self.run_main("--summary", self.path)
        self.assertEqual(status, EXIT_OK)
        self.assertEqual([line.split()[0] for line in out.splitlines()], list(DATASHEET_NAMES))
        self.assertIn("\nu_I_mean n/a\n", out)   # darks at one exposure time
        self.assertRegex(out, r"\nK 0\.2[45][0-9]{2}\n")
        # The cut record is a note, and not a failure.
        self.assertTrue(err.startswith(f"frame_stats_plot: {self.path}: note: "
                                       "images/b_002.npy: its provenance record is not JSON ("),
                        err)
        self.assertEqual(err.count("\n"), 1, err)
        status, out, _ = self.run_main("--summary", "--json", self.path, self.report)
        self.assertEqual(status, EXIT_OK)
        series, report = json.loads(out)
        self.assertEqual(list(series)[:len(DATASHEET_NAMES) + 2],
                         ["path", "figures_version"] + list(DATASHEET_NAMES))
        self.assertEqual(set(series["units"]), set(DATASHEET_NAMES))
        self.assertEqual((series["units"]["K"], series["units"]["QE"]), ("DN/e-", "%"))
        self.assertEqual(series["provenance"], [{"capture": "images/b_001.npy", **self.record}])
        self.assertEqual(len(series["notes"]), 1)
        self.assertEqual(report["frames"], 3)
        self.assertIn("camera 0x833c:0x0001, serial FS1-0042, port 1-1; recorded 2026-12-13 "
                      "06:53 to 06:53 UTC; frame_stats 1.0.0 on Linux; 40.0 frames/s",
                      provenance_line(measure_series(self.path).records))

    def test_check_judges_the_datasheet(self):
        limits = os.path.join(self.dir, "station.limits")
        with open(limits, "w") as f:
            f.write("K min 0.09\nsigma_d max 6\nPRNU1288 max 1.5\n")
        status, out, _ = self.run_main("--check", limits, self.path)
        self.assertEqual(status, EXIT_CHECK_FAILED)
        self.assertRegex(out, r"^K 0\.2[45][0-9]{2} min 0\.09 PASS\nsigma_d 1[56]\.[0-9]{3} max 6 "
                              r"FAIL\nPRNU1288 (0\.[0-9]{4}|1\.[0-9]{3}) max 1\.5 PASS\n$")
        # A figure of the other kind of input is an error of the limits file.
        with open(limits, "w") as f:
            f.write("K min 0.09\n\nframes min 2\n")
        status, out, err = self.run_main("--check", limits, self.path)
        self.assertEqual((status, out), (EXIT_USAGE, ""))
        self.assertEqual(err, f"frame_stats_plot: {limits}: line 3: frames is a figure of a "
                              "report or of recorded frames, not of a light series\n")
        status, out, err = self.run_main("--check", limits, self.report)
        self.assertEqual(err, f"frame_stats_plot: {limits}: line 1: K is a figure of a light "
                              "series, not of a report or frames\n")

    def test_commands_that_take_reports_only(self):
        for argv, fragment in (
                (["--defects", self.path], "--defects takes reports or recorded frames"),
                (["--compare", self.report, self.path, os.path.join(self.dir, "c.png")],
                 "--compare takes reports or recorded frames"),
                (["--summary", self.path, self.report],
                 "one --summary table cannot hold them")):
            with self.subTest(argv=argv):
                status, out, err = self.run_main(*argv)
                self.assertEqual((status, out), (EXIT_USAGE, ""))
                self.assertTrue(err.startswith("frame_stats_plot: "), err)
                self.assertIn(fragment, err)
                self.assertEqual(err.count("\n"), 1, err)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "c.png")))

    def test_datasheet_is_drawn(self):
        png = os.path.join(self.dir, "datasheet.png")
        status, out, _ = self.run_main(self.path, png)
        self.assertEqual((status, out), (EXIT_OK, ""))
        with open(png, "rb") as f:
            self.assertTrue(f.read(8) == b"\x89PNG\r\n\x1a\n")
        result = measure_series(self.path)
        fig = draw_datasheet(result, "t", provenance_line(result.records))
        by_title = {ax.get_title(loc="left"): ax for ax in fig.axes}
        self.assertLessEqual({"Photon transfer", "Signal-to-noise ratio", "Linearity",
                              "Dark current, from the means", "DSNU spectrogram",
                              "PRNU spectrogram"}, set(by_title))
        # The photon transfer fit is K's line, drawn up to saturation.
        fit = [line for line in by_title["Photon transfer"].lines
               if line.get_label().startswith("K = ")][0]
        x, y = fit.get_data()
        self.assertAlmostEqual(y[-1] / x[-1], result.datasheet.K)
        self.assertAlmostEqual(x[-1], result.signal[result.saturation])
        snr = by_title["Signal-to-noise ratio"]
        self.assertEqual((snr.get_xscale(), snr.get_yscale()), ("log", "log"))
        texts = [t.get_text() for t in fig.texts] + [t.get_text() for ax in fig.axes
                                                      for t in ax.texts]
        self.assertIn("n/a: darks at one exposure time only", texts)
        self.assertTrue(any("serial FS1-0042" in t for t in texts), texts)
        # The table: every figure, with its value as --summary prints it.
        for name in ("K", "PRNU1288_col", "u_I_var"):
            self.assertIn(name, texts)
            self.assertIn(format_value(getattr(result.datasheet, name)), texts)
