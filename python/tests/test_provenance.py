"""The provenance record beside recorded frames: carried into --json,
--summary and the picture's title; a record that cannot be taken is one
note on standard error, never a failure."""

import copy
import json
import os
import unittest

import numpy as np

import frame_stats_plot as fsp
from tests.make_synthetic_stack import Sensor
from tests.test_noise import TempDir

RECORD = {
    "format": "frame_stats provenance",
    "version": 1,
    "state": "complete",
    "tool": {"name": "frame_stats", "version": "1.0.0", "os": "Linux 6.1.0-18-amd64 x86_64"},
    "camera": {"vendor_id": "0x833c", "product_id": "0x0001", "serial": "FS1-0042", "bus": 1,
               "port_path": "1-2"},
    "frames": {"file": "f.npy", "format": "npy", "width": 160, "height": 120, "dtype": "<u2"},
    "report": "r.txt",
    "started_utc": "2026-12-13T06:53:02.123Z",
    "ended_utc": "2026-12-13T06:53:02.273Z",
    "frames_written": 6,
    "type0_frames": 6,
    "type1_frames": 1,
    "frame_rate_hz": 39.98,
    "exit_status": 0,
}


def changed(**fields):
    """RECORD with some fields replaced; "a.b" names a field inside a field."""
    record = copy.deepcopy(RECORD)
    for name, value in fields.items():
        *parents, key = name.split("__")
        target = record
        for parent in parents:
            target = target[parent]
        target[key] = value
    return record


class ProvenanceTest(TempDir):
    def setUp(self):
        super().setUp()
        self.npy = self.save(Sensor(seed=20).frames(6), "f.npy")

    def write_record(self, record, path=None):
        data = record if isinstance(record, bytes) else json.dumps(record, indent=2).encode()
        with open((path or self.npy) + ".json", "wb") as f:
            f.write(data)

    def test_a_record_goes_into_the_json_the_summary_and_the_title(self):
        _, bare, _ = self.run_main("--summary", self.npy)
        record = changed(camera__serial="FS1 0042\n")
        self.write_record(record)
        self.assertEqual(json.loads(self.run_main("--summary", "--json", self.npy)[1])[0]
                         ["provenance"], record)
        status, out, err = self.run_main("--summary", self.npy)
        self.assertEqual((status, err), (0, ""))
        # The figures' lines as they were, then the record's, one word each.
        self.assertTrue(out.startswith(bare))
        self.assertEqual(out[len(bare):], "camera_serial FS1\\x200042\\n\n"
                         "camera_port 1-2\ncapture_state complete\n"
                         "capture_started_utc 2026-12-13T06:53:02.123Z\n"
                         "frame_rate_hz 39.980\ntool_version 1.0.0\n")
        # Several files: n/a for one without a record.
        other = os.path.join(self.dir, "g.npy")
        np.save(other, Sensor(seed=20).frames(3))
        _, out, _ = self.run_main("--summary", self.npy, other)
        self.assertRegex(out, r"\ncamera_port +1-2 +n/a\n")

        self.write_record(RECORD)
        texts = [t.get_text() for t in fsp.draw_noise(self.npy).texts]
        self.assertIn("camera FS1-0042 at 1-2 \u00b7 2026-12-13 06:53:02 UTC \u00b7 "
                      "frame_stats 1.0.0 \u00b7 40.0 frames/s", texts)

    def test_a_record_of_a_capture_under_way_or_of_raw_frames(self):
        raw = os.path.join(self.dir, "f.raw")
        np.load(self.npy).tofile(raw)
        # (frames file, record): each is taken as it is
        cases = [(self.npy, changed(state="running", frames_written=4, ended_utc=None,
                                    frame_rate_hz=None, exit_status=None)),
                 (raw, changed(frames__format="raw", frames__file="f.raw", state="stopped",
                               exit_status=130))]
        for path, record in cases:
            with self.subTest(record["state"]):
                self.write_record(record, path)
                status, out, err = self.run_main("--summary", "--json", "--raw", path)
                self.assertEqual((status, err), (0, ""))
                self.assertEqual(json.loads(out)[0]["provenance"], record)
                self.assertEqual(fsp.analyse(path, raw=True).provenance, record)

    def test_a_record_that_cannot_be_taken_is_one_note(self):
        # what is beside the frames -> what the note says of it
        cases = [
            (b"{", "is not JSON"),
            (b"\xff\xfe{}", "is not UTF-8 text"),
            (json.dumps(RECORD).replace("39.98", "NaN").encode(), "is not JSON"),
            (b"[1, 2]", "is not a frame_stats provenance record"),
            (changed(format="frame_stats trace"), "is not a frame_stats provenance record"),
            (changed(version=2), "is of version 2; this analysis reads version 1"),
            (changed(state="paused"), 'has state "paused", not one of running, complete'),
            (changed(frames_written="6"), 'has frames_written "6", expected a whole number'),
            (changed(camera__bus=True), "has camera.bus true, expected a whole number or null"),
            ({k: v for k, v in RECORD.items() if k != "frames_written"},
             "has no frames_written"),
            (changed(frames__width=640, frames__height=480),
             'is for frames of 640 x 480 "<u2", not 160 x 120 "<u2" as this file holds'),
            (changed(frames__format="raw"), 'is for "raw" frames, this file holds npy frames'),
            (changed(frames_written=9), "counts 9 frames written, the file holds 6"),
            (changed(state="running", frames_written=7),
             "counts 7 frames written, more than the 6 whole frames the file holds"),
            (b" " * 65536 + json.dumps(RECORD).encode(), "is larger than 65536 bytes"),
            (None, "is not a regular file"),
        ]
        for content, note in cases:
            with self.subTest(note=note):
                record = self.npy + ".json"
                if content is None:
                    os.remove(record)
                    os.mkdir(record)
                else:
                    self.write_record(content)
                status, out, err = self.run_main("--summary", "--json", self.npy)
                self.assertEqual(status, 0)
                self.assertIsNone(json.loads(out)[0]["provenance"])
                self.assertTrue(err.startswith(f"frame_stats_plot: {self.npy}: note: its "
                                               f"provenance record {note}"), err)
                self.assertTrue(err.endswith(": left out\n"), err)
                self.assertEqual(err.count("\n"), 1, err)


if __name__ == "__main__":
    unittest.main()
