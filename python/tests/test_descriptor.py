"""The descriptor file of a light series: read as the standard writes it,
and every kind of bad input told in one line with its file and line."""

import contextlib
import io
import os
import tempfile
import unittest

import numpy as np

from frame_stats_plot.cli import EXIT_BAD_REPORT, EXIT_OK, main
from frame_stats_plot.descriptor import DescriptorError, is_descriptor, parse_descriptor
from tests.make_light_series import Camera, default_series

# As the standard's own files begin: a comment block, the release, the
# format, then captures whose images are named with backslashes.
STANDARD_HEAD = (b"\xef\xbb\xbf#######\r\n# Measurement for EMVA1288 Standard Release 3.0\r\n"
                 b"v 3.0\r\nn 12 640 480\r\n\r\nl InterfaceType Gigabit Ethernet\r\n"
                 b"b 40000.0 120.0\r\ni images\\b_000_snap_001.tif\r\n"
                 b"i images\\b_000_snap_002.tif\r\n"
                 b"b 320000.0\r\ni images\\b_001_snap_001.tif\r\ni images\\b_001_snap_002.tif\r\n"
                 b"b 320000.0 -\r\ni images\\b_001_snap_003.tif\r\ni images\\b_001_snap_004.tif\r\n"
                 b"d 40000.0\r\ni images\\d_000_snap_001.tif\r\ni images\\d_000_snap_002.tif\r\n")


class ParseTest(unittest.TestCase):
    def test_reads_the_standards_layout(self):
        d = parse_descriptor(STANDARD_HEAD, os.path.join("set", "EMVA1288_Data.txt"))
        self.assertEqual((d.version, d.bits, d.width, d.height, d.n_line), ("3.0", 12, 640, 480, 4))
        self.assertEqual(d.info, {"InterfaceType": "Gigabit Ethernet"})
        self.assertEqual([(c.bright, c.exposure_ns, c.photons, c.line) for c in d.captures],
                         [(True, 40000.0, 120.0, 7), (True, 320000.0, None, 10),
                          (True, 320000.0, None, 13), (False, 40000.0, 0.0, 16)])
        first = d.captures[0].sources[0]
        self.assertEqual(first.text, "images\\b_000_snap_001.tif")
        self.assertEqual(first.path, os.path.join("set", "images", "b_000_snap_001.tif"))
        self.assertFalse(first.stack)
        # Levels of unknown photon count are not "the same level".
        self.assertFalse(d.captures[2].same_level(d.captures[1]))

    def test_is_known_by_its_first_line(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name, data, expected in (
                    ("standard.txt", STANDARD_HEAD, True),
                    ("ours.txt", b"\nv 4.0\nn 16 160 120\n", True),
                    ("report.txt", b"FRAME 0 type0 mean=2000 min=1 max=3 meandelta=0.0\n", False),
                    ("profile.txt", b"ROW_PROFILE:\n", False),
                    ("frames.raw", bytes([0xd0, 0x07, 0x0a, 0x20] * 100), False),
                    ("empty.txt", b"", False)):
                with self.subTest(name=name):
                    path = os.path.join(tmp, name)
                    with open(path, "wb") as f:
                        f.write(data)
                    self.assertEqual(is_descriptor(path), expected)
            self.assertFalse(is_descriptor(tmp))

    def test_malformed_lines_name_their_line(self):
        head = "v 4.0\nn 16 160 120\n"
        for text, line, fragment in (
                ("i a.png\n", 1, "an i line before any b or d line"),
                ("b 1000 5\ni a.png\n", 1, "before the n line"),
                (head + "b -5 100\ni a.png\n", 3, "exposure time -5 is negative"),
                (head + "b 1e7 lots\ni a.png\n", 3, "photon count 'lots' is not a number"),
                (head + "b 1e7 -20\ni a.png\n", 3, "photon count -20 is negative"),
                (head + "d ten\ni a.png\n", 3, "exposure time 'ten' is not a number"),
                (head + "b nan 5\ni a.png\n", 3, "exposure time 'nan' is not a number"),
                (head + "d 100 5\ni a.png\n", 3, "expected 'd EXPOSURE_NS'"),
                (head + "b 100\nd 100\ni a.png\n", 3, "a capture without images"),
                (head + "n 16 160 120\n", 3, "a second n line (the first is line 2)"),
                ("v 5.0\n", 1, "release '5.0' of the standard is not one this reader knows"),
                ("n 17 160 120\n", 1, "bits per pixel '17' is not a whole number from 1 to 16"),
                (head + "x 1\n", 3, "'x' does not begin a descriptor line"),
                (head + "b 100 5\ni \xff.png\n", 4, "not UTF-8 text"),
                (head + "b 100 5\ni a.png\n", None, "no dark capture"),
                (head + "d 100\ni a.png\n", None, "no bright capture"),
                ("v 4.0\n", None, "no n line")):
            with self.subTest(text=text):
                with self.assertRaises(DescriptorError) as caught:
                    parse_descriptor(text.encode("latin-1"))
                self.assertEqual(caught.exception.line, line)
                self.assertIn(fragment, str(caught.exception))


class BadInputTest(unittest.TestCase):
    """Each bad series: one line on standard error that names the file and
    the line, and status 2."""

    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory()
        cls.dir = cls._tmp.name
        camera = Camera(seed=3)
        base = default_series(camera, levels=14, spatial_frames=4)
        with open(base.write(cls.dir, "png"), encoding="ascii") as f:
            cls.text = f.read()
        from PIL import Image
        image = camera.frames(1, 1000.0)[0]
        Image.fromarray(image[:60, :80]).save(os.path.join(cls.dir, "small.png"))
        Image.fromarray((image // 256).astype(np.uint8)).save(os.path.join(cls.dir, "8bit.png"))
        Image.fromarray(np.stack([image // 256] * 3, axis=-1).astype(np.uint8)).save(
            os.path.join(cls.dir, "rgb.png"))
        np.save(os.path.join(cls.dir, "stack.npy"), camera.frames(3, 1000.0))
        np.save(os.path.join(cls.dir, "one.npy"), camera.frames(1, 1000.0))

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def run_main(self, *argv):
        out, err = io.StringIO(), io.StringIO()
        with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
            status = main(list(argv))
        return status, out.getvalue(), err.getvalue()

    def descriptor(self, text, name="bad.txt"):
        path = os.path.join(self.dir, name)
        with open(path, "w", encoding="ascii", newline="\n") as f:
            f.write(text)
        return path

    def line_of(self, text, fragment):
        return text.split("\n").index(fragment) + 1

    def test_the_good_series_reads(self):
        status, out, err = self.run_main("--summary", self.descriptor(self.text, "good.txt"))
        self.assertEqual((status, err), (EXIT_OK, ""))
        self.assertIn("\nK 0.2", out)

    def test_bad_series_fail_with_their_file_and_line(self):
        lines = self.text.split("\n")
        first_image = next(k for k, t in enumerate(lines) if t.startswith("i "))
        first_bright = next(k for k, t in enumerate(lines) if t.startswith("b "))

        def with_image(name):
            changed = list(lines)
            changed[first_image] = f"i {name}"
            return "\n".join(changed), first_image + 1

        cases = [
            ("missing image", *with_image("images/nothing.png"),
             "images/nothing.png: no such file"),
            # A name's control characters cannot break the line.
            ("missing image with a tab", *with_image("images/no\tthing.png"),
             "images/no\\tthing.png: no such file"),
            ("other size", *with_image("small.png"),
             "small.png: is 80 x 60 pixels, the n line (line 2) says 160 x 120"),
            ("other bit depth", *with_image("8bit.png"),
             "8bit.png: is an 8-bit image, the n line (line 2) says 16 bits per pixel"),
            ("colour image", *with_image("rgb.png"),
             "rgb.png: is an RGB image: expected a grey image of 8 to 16 bits"),
            ("stack of another size", self.text.replace("n 16 160 120", "n 16 80 60")
             .replace(lines[first_image], "i stack.npy"), first_image + 1,
             "stack.npy: a frame_stats stack holds 160 x 120 frames, the n line (line 2) "
             "says 80 x 60"),
            ("values beyond the bits", self.text.replace("n 16 160 120", "n 9 160 120"),
             first_image + 1, "above the 9-bit range of the n line (line 2, 0 to 511)"),
            ("one image at a level", "\n".join(lines[:first_bright + 2] + lines[first_bright + 3:]),
             first_bright + 1, "one frame at this level: its temporal noise needs at least "
             "two images"),
            ("one frame in a stack", "\n".join(lines[:first_bright + 1] + ["i one.npy"]
                                               + lines[first_bright + 3:]),
             first_bright + 1, "one frame at this level"),
            ("negative exposure", self.text.replace(lines[first_bright], "b -10000000.0 500"),
             first_bright + 1, "exposure time -10000000.0 is negative"),
            ("no dark", "\n".join(t for k, t in enumerate(lines) if not t.startswith("d ")
                                  and not (k > 0 and lines[k - 1].startswith("d "))
                                  and not (k > 1 and lines[k - 2].startswith("d "))),
             None, "no dark capture"),
        ]
        for what, text, line, fragment in cases:
            with self.subTest(what=what):
                path = self.descriptor(text)
                status, out, err = self.run_main("--summary", path)
                where = f"{path}: line {line}: " if line else f"{path}: "
                self.assertEqual(status, EXIT_BAD_REPORT, err)
                self.assertEqual(out, "")
                self.assertTrue(err.startswith(f"frame_stats_plot: {where}"), err)
                self.assertIn(fragment, err)
                self.assertEqual(err.count("\n"), 1, err)

    def test_too_few_levels_below_saturation_says_how_many(self):
        camera = Camera(seed=5)
        saturation = camera.full_well / camera.qe
        series = default_series(camera)
        series.captures = [("d", 0.01, 0.0, 2)] + [("b", 0.01, f * saturation, 2)
                                                   for f in (0.3, 0.8, 1.3)]
        path = series.write(os.path.join(self.dir, "few"))
        status, out, err = self.run_main("--summary", path)
        self.assertEqual(status, EXIT_BAD_REPORT)
        # Saturation at the second level (line 7: one stack a capture);
        # below 70 % of it, one.
        self.assertRegex(err, r"^frame_stats_plot: .*few/descriptor\.txt: line 7: 1 level below "
                              r"70 % of the saturation at [0-9.]+ DN above dark: the fit of the "
                              r"system gain needs at least 3\n$")


if __name__ == "__main__":
    unittest.main()
