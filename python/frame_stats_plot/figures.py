"""The figures of a report or of recorded frames: their names, units and text.

A figure is a number, or None when the input cannot give it:
- `frames` is always known;
- the level, the fixed-pattern figures and `defect_count` need at least one
  frame line (a report without frames holds only zeros, which measure
  nothing);
- the two meandelta figures need at least two frame lines (the first frame's
  meandelta is 0.0 because it has no predecessor, so it is left out), and
  so do the non-uniformity figures corrected for temporal noise;
- the temporal noise measured per pixel and the temporal defect classes
  need recorded frames, not a report.

They are measured in `analysis`; this module only holds and shows them.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, fields

# Mean absolute difference of two independent samples of Gaussian noise with
# standard deviation sigma is 2 * sigma / sqrt(pi).
MEANDELTA_TO_SIGMA = math.sqrt(math.pi) / 2.0


@dataclass
class Figures:
    """Summary figures, all in DN except the counts and the periods.

    The first standard deviations (row_fpn, col_fpn, pixel_fpn) are
    population ones (divided by the number of values).  None marks a figure
    that the input cannot give.
    """

    frames: int
    global_mean: float | None
    row_fpn: float | None
    col_fpn: float | None
    pixel_fpn: float | None
    mean_meandelta: float | None
    temporal_noise_estimate: float | None
    defect_count: int | None
    temporal_noise: float | None = None     # sigma_t: per-pixel variance over the frames
    dsnu: float | None = None               # corrected non-uniformity of the mean frame
    dsnu_row: float | None = None           # its row part
    dsnu_col: float | None = None           # its column part
    dsnu_pixel: float | None = None         # its pixel part
    noisy_pixels: int | None = None
    stuck_pixels: int | None = None
    blinking_pixels: int | None = None
    h_pattern_period: float | None = None     # pixels, of the strongest pattern along a row
    h_pattern_amplitude: float | None = None  # DN peak to peak; 0 if none stands out
    v_pattern_period: float | None = None     # the same along a column
    v_pattern_amplitude: float | None = None

    def to_dict(self) -> dict[str, float | int | None]:
        """Every figure by name, in the order of FIGURE_NAMES."""
        return {name: getattr(self, name) for name in FIGURE_NAMES}


FIGURE_NAMES = tuple(f.name for f in fields(Figures))
COUNT_NAMES = frozenset({"frames", "defect_count", "noisy_pixels", "stuck_pixels",
                         "blinking_pixels"})

# The unit of each figure.
FIGURE_UNITS = {name: "DN" for name in FIGURE_NAMES}
FIGURE_UNITS.update({name: "pixels" for name in COUNT_NAMES},
                    frames="frames", h_pattern_period="pixels", v_pattern_period="pixels")


def format_value(value: float | int | None) -> str:
    """A figure as text: counts whole, others with three decimals, or n/a."""
    if value is None:
        return "n/a"
    if isinstance(value, int):
        return str(value)
    return "%.3f" % value


def format_change(a: float | int | None, b: float | int | None) -> str:
    """b - a as signed text, or n/a when either is not known."""
    if a is None or b is None:
        return "n/a"
    if isinstance(a, int) and isinstance(b, int):
        return "%+d" % (b - a)
    return "%+.3f" % (b - a)
