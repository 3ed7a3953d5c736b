import os
import tempfile
import unittest

import numpy as np

from frame_stats_plot.analysis import analyse
from frame_stats_plot.figures import format_value
from frame_stats_plot.frames import read_stack
from frame_stats_plot.geometry import COLS, ROWS
from frame_stats_plot.noise_picture import draw_noise
from frame_stats_plot.report import parse_report
from frame_stats_plot.report_picture import draw_comparison, draw_report
from tests.make_synthetic_report import format_report, synthesize
from tests.make_synthetic_stack import Sensor


def report_with(planted, level=1000.0):
    dev = np.resize([-0.2, 0.0, 0.2], (ROWS, COLS))
    for (r, c), v in planted.items():
        dev[r, c] = v
    return parse_report(format_report([0, 1], [1000, 1000], [990, 990], [1010, 1010],
                                      [0.0, 2.0], np.full(ROWS, level), np.full(COLS, level),
                                      dev))


def marked(ax):
    """(column, row) of every marker on the axes, by kind of marker."""
    found = {}
    for line in ax.lines:
        # The labelled layer of each kind; its white halo below has no label.
        if line.get_linestyle() == "None" and not line.get_label().startswith("_"):
            kind = line.get_label().split()[0]
            found.setdefault(kind, set()).update(zip(line.get_xdata().tolist(),
                                                     line.get_ydata().tolist()))
    return found


class DefectMarkTest(unittest.TestCase):
    def test_defects_are_marked_on_the_deviation_map(self):
        report = report_with({(10, 20): 9.0, (100, 5): -8.0, (60, 150): 4.0})
        fig = draw_report(report, "t", threshold=5.0)
        (ax_map,) = [ax for ax in fig.axes if ax.get_title(loc="left").startswith("Pixel "
                                                                                "deviation map")]
        # The spread is 0.2 * 1.4826 DN: 4.0 is beyond 5 of those, and so marked.
        self.assertEqual(marked(ax_map), {"hot": {(20.0, 10.0), (150.0, 60.0)},
                                          "cold": {(5.0, 100.0)}})

    def test_comparison_marks_each_map_and_shows_the_difference(self):
        a = report_with({(10, 20): 9.0})
        b = report_with({(10, 20): 9.0, (30, 40): -9.0}, level=1100.0)
        fig = draw_comparison(a, b, ["a.txt", "b.txt"], "t", threshold=5.0)
        maps = [ax for ax in fig.axes if ax.images]
        self.assertEqual([ax.get_title(loc="left") for ax in maps],
                         ["A: a.txt", "B: b.txt", "B \u2212 A: change of the pixel deviation"])
        self.assertEqual(marked(maps[0]), {"hot": {(20.0, 10.0)}, "cold": set()})
        self.assertEqual(marked(maps[1]), {"hot": {(20.0, 10.0)}, "cold": {(40.0, 30.0)}})
        difference = maps[2].images[0].get_array()
        np.testing.assert_allclose(difference, b.deviation - a.deviation)
        self.assertEqual(difference[30, 40], -9.0)
        # One colour scale for all three maps.
        self.assertEqual(len({ax.images[0].norm.vmax for ax in maps}), 1)


def texts_outside(fig):
    """Titles of the axes (or the figure's own texts) whose drawn labels,
    ticks and legends reach beyond the figure's edges."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    renderer = FigureCanvasAgg(fig).get_renderer()
    fig.draw(renderer)
    width, height = fig.bbox.width, fig.bbox.height
    outside = []
    for name, box in ([(ax.get_title(loc="left") or ax.get_xlabel(),
                        ax.get_tightbbox(renderer)) for ax in fig.axes]
                      + [(t.get_text(), t.get_window_extent(renderer)) for t in fig.texts]):
        if box.x0 < 0 or box.y0 < 0 or box.x1 > width or box.y1 > height:
            outside.append(name)
    return outside


class StackPictureTest(unittest.TestCase):
    def test_defect_classes_marked_and_nothing_cut_off(self):
        frames = Sensor(seed=21).frames(60)
        frames[:, 10, 20] = 2000          # stuck
        frames[:, 30, 40] += 60           # hot
        frames[:, 50, 60] = 65535         # saturated
        frames[:, 70, :] = 0              # a clipped row
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "frames.npy")
            np.save(path, frames)
            stack = read_stack(path)
        result = analyse(stack)
        fig = draw_noise(result, "Noise of recorded frames: frames.npy")
        (ax_map,) = [ax for ax in fig.axes
                     if ax.get_title(loc="left") == "Mean-frame deviation and defects"]
        found = {kind: points for kind, points in marked(ax_map).items() if points}
        self.assertEqual(found, {"hot": {(40.0, 30.0)}, "stuck": {(20.0, 10.0)},
                                 "saturated": {(60.0, 50.0)},
                                 "clipped": {(float(c), 70.0) for c in range(COLS)}})
        # The colour scale is that of the pixels measured, not of the row at 0.
        self.assertLess(ax_map.images[0].norm.vmax, 30)
        # The table shows the figures as --summary prints them.
        (ax_table,) = [ax for ax in fig.axes
                       if ax.get_title(loc="left") == "Figures (DN but counts)"]
        shown = {t.get_text() for t in ax_table.texts}
        for name in ("total_fpn", "row_fpn", "col_fpn", "pixel_fpn", "dsnu", "dsnu_row",
                     "temporal_noise", "temporal_noise_stack", "temporal_row_noise",
                     "temporal_col_noise", "temporal_frame_noise"):
            self.assertIn(format_value(getattr(result.figures, name)), shown, name)
        titles = {ax.get_title(loc="left") for ax in fig.axes}
        for title in ("Temporal noise \u03c3\u209c of each pixel",
                      "Horizontal spectrogram (along a row)",
                      "Vertical spectrogram (along a column)",
                      "Temporal spectrum of the frame mean", "Temporal noise histogram",
                      "Mean-frame deviation histogram"):
            self.assertIn(title, titles)
        self.assertEqual(texts_outside(fig), [])

    def test_report_picture_keeps_its_texts_inside(self):
        report = parse_report(synthesize(frames=30, seed=1))
        self.assertEqual(texts_outside(draw_report(report, "frame_stats report: r.txt",
                                                   5.0)), [])


if __name__ == "__main__":
    unittest.main()
