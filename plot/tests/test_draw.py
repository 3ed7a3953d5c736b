import unittest

import numpy as np

from frame_stats_draw import build_comparison, build_figure
from frame_stats_report import COLS, ROWS, parse_report
from tests.make_synthetic_report import format_report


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
        fig = build_figure(report, "t", threshold=5.0)
        (ax_map,) = [ax for ax in fig.axes if ax.get_title(loc="left").startswith("Pixel "
                                                                                "deviation map")]
        # The spread is 0.2 * 1.4826 DN: 4.0 is beyond 5 of those, and so marked.
        self.assertEqual(marked(ax_map), {"hot": {(20.0, 10.0), (150.0, 60.0)},
                                          "cold": {(5.0, 100.0)}})

    def test_comparison_marks_each_map_and_shows_the_difference(self):
        a = report_with({(10, 20): 9.0})
        b = report_with({(10, 20): 9.0, (30, 40): -9.0}, level=1100.0)
        fig = build_comparison(a, b, ["a.txt", "b.txt"], "t", threshold=5.0)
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


if __name__ == "__main__":
    unittest.main()
