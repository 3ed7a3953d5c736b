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
    """Summary figures, in DN except the counts, the periods and a percentage
    (their units: FIGURE_UNITS).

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
    temporal_noise: float | None = None     # sigma_y.dark: EMVA 1288's two-frame temporal noise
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
    temporal_noise_stack: float | None = None  # sigma_y.stack: per-pixel variance over the frames
    temporal_row_noise: float | None = None    # noise moving whole rows together
    temporal_col_noise: float | None = None    # whole columns
    temporal_frame_noise: float | None = None  # the whole frame
    total_fpn: float | None = None          # population standard deviation of the mean frame
    saturated_pixels: int | None = None     # at the top code in every frame
    clipped_pixels: int | None = None       # at 0 in every frame
    zero_samples: int | None = None         # samples at 0
    top_code_samples: int | None = None     # samples at the top code
    clipped_percent: float | None = None    # both, in % of all samples
    over_range_samples: int | None = None   # samples above the top code

    def to_dict(self) -> dict[str, float | int | None]:
        """Every figure by name, in the order of FIGURE_NAMES."""
        return {name: getattr(self, name) for name in FIGURE_NAMES}


FIGURE_NAMES = tuple(f.name for f in fields(Figures))
COUNT_NAMES = frozenset({"frames", "defect_count", "noisy_pixels", "stuck_pixels",
                         "blinking_pixels", "saturated_pixels", "clipped_pixels",
                         "zero_samples", "top_code_samples", "over_range_samples"})

# The unit of each figure, as the JSON gives it beside the figures.  Its
# version goes with the JSON (FIGURES_VERSION): 2 added the units, the
# provenance and the figures after v_pattern_amplitude, and made
# temporal_noise EMVA 1288's two-frame sigma_y.dark (before: sigma_y.stack).
FIGURES_VERSION = 2
FIGURE_UNITS = {name: "DN" for name in FIGURE_NAMES}
FIGURE_UNITS.update({name: "pixels" for name in COUNT_NAMES},
                    frames="frames", h_pattern_period="pixels", v_pattern_period="pixels",
                    zero_samples="samples", top_code_samples="samples",
                    over_range_samples="samples", clipped_percent="%")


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
