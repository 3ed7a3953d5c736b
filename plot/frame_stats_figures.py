"""Figures derived from a frame_stats report, and its defect pixels.

A figure is a number, or None when the report cannot give it:
- `frames` is always known;
- the level, the fixed-pattern figures and `defect_count` need at least one
  frame line (a report without frames holds only zeros, which measure
  nothing);
- the two meandelta figures need at least two frame lines (the first frame's
  meandelta is 0.0 because it has no predecessor, so it is left out), and
  so do the non-uniformity figures corrected for temporal noise;
- the temporal noise measured per pixel and the temporal defect classes
  need recorded frames (a Stack), not a report.
"""

import math
from dataclasses import dataclass, fields

import numpy as np

from frame_stats_noise import dsnu_split, find_pattern, find_temporal_defects

# Mean absolute difference of two independent samples of Gaussian noise with
# standard deviation sigma is 2 * sigma / sqrt(pi).
MEANDELTA_TO_SIGMA = math.sqrt(math.pi) / 2.0

# The median absolute deviation of Gaussian values times this is their
# standard deviation (1 / the 75th percentile of the standard normal).
MAD_TO_SIGMA = 1.482602218505602

# Pixels whose deviation lies more than this many robust sigmas from the
# median are defects.  For 19,200 pixels of Gaussian spread, 5 sigmas flag
# 0.011 pixels per report by chance (4 would flag 1.2, 3 about 52).
DEFAULT_THRESHOLD = 5.0

# The report gives deviations to 0.1 DN, so a spread below that step cannot
# be measured; the robust sigma is never taken smaller.  A flat sensor
# (median absolute deviation 0) then flags only pixels more than K * 0.1 DN
# from the median, instead of dividing by zero or flagging everything.
MIN_SPREAD = 0.1


@dataclass
class Figures:
    """Summary figures of a report, all in DN except the two counts.

    Standard deviations are population ones (divided by the number of
    values).  None marks a figure that the report cannot give.
    """

    frames: int
    global_mean: float
    row_fpn: float
    col_fpn: float
    pixel_fpn: float
    mean_meandelta: float
    temporal_noise_estimate: float
    defect_count: int
    temporal_noise: float = None      # sigma_t: per-pixel variance over the frames, averaged
    dsnu: float = None                # corrected non-uniformity of the mean frame, in all
    dsnu_row: float = None            # its row part
    dsnu_col: float = None            # its column part
    dsnu_pixel: float = None          # its pixel part
    noisy_pixels: int = None
    stuck_pixels: int = None
    blinking_pixels: int = None
    h_pattern_period: float = None    # pixels, of the strongest pattern along a row
    h_pattern_amplitude: float = None  # DN peak to peak; 0 if none stands out
    v_pattern_period: float = None    # the same along a column
    v_pattern_amplitude: float = None


FIGURE_NAMES = tuple(f.name for f in fields(Figures))
COUNT_NAMES = frozenset({"frames", "defect_count", "noisy_pixels", "stuck_pixels",
                         "blinking_pixels"})


@dataclass
class Defects:
    """Defect pixels of a deviation map and the rule that found them."""

    median: float      # DN, median of the pixel deviations
    sigma: float       # DN, robust sigma: MAD * MAD_TO_SIGMA, at least MIN_SPREAD
    threshold: float   # K: a defect lies more than K * sigma from the median
    columns: np.ndarray  # int, farthest first
    rows: np.ndarray     # int
    values: np.ndarray   # float, DN: the pixels' deviations

    @property
    def count(self):
        return len(self.columns)

    @property
    def limit(self):
        """Distance from the median beyond which a pixel is a defect (DN)."""
        return self.threshold * self.sigma

    def kinds(self):
        """ "hot" or "cold" for each defect, in order."""
        return ["hot" if v > self.median else "cold" for v in self.values]


def find_defects(report, threshold=DEFAULT_THRESHOLD):
    """Defects of the report's deviation map; None if it has no frames."""
    if report.frames == 0:
        return None
    dev = report.deviation
    median = float(np.median(dev))
    distance = np.abs(dev - median)
    sigma = max(float(np.median(distance)) * MAD_TO_SIGMA, MIN_SPREAD)
    rows, cols = np.nonzero(distance > threshold * sigma)
    # Farthest first; equal distances in report order (row, then column).
    order = np.lexsort((cols, rows, -distance[rows, cols]))
    rows, cols = rows[order], cols[order]
    return Defects(median, sigma, threshold, cols, rows, dev[rows, cols])


def correction_variance(report, stack=None):
    """Temporal variance left in each pixel of the mean frame (DN^2), or None.

    From recorded frames: the per-pixel temporal variance with each frame's
    mean taken out (a change of the whole frame's level leaves no spatial
    trace), over L.  From a report: its meandelta estimate squared, over L.
    """
    if stack is not None:
        return None if stack.offset_free_var is None else stack.offset_free_var / stack.frames
    if report.frames < 2:
        return None
    return (float(np.mean(report.meandelta[1:])) * MEANDELTA_TO_SIGMA) ** 2 / report.frames


def _pattern_figures(profile):
    pattern = find_pattern(profile)
    return (None, 0.0) if pattern is None else (pattern.period, pattern.amplitude)


def compute_figures(report, threshold=DEFAULT_THRESHOLD, defects=None, stack=None,
                    temporal=None):
    """The Figures of a report, or of recorded frames if `stack` is given (its
    own report is then used); `defects` and `temporal` may pass find_defects'
    and find_temporal_defects' results."""
    if stack is not None:
        report = stack.report
    if report.frames == 0:
        return Figures(0, None, None, None, None, None, None, None)
    if defects is None:
        defects = find_defects(report, threshold)
    if report.frames >= 2:
        mean_delta = float(np.mean(report.meandelta[1:]))
        temporal_estimate = mean_delta * MEANDELTA_TO_SIGMA
    else:
        mean_delta = temporal_estimate = None
    extra = {}
    residual = correction_variance(report, stack)
    if residual is not None:
        split = dsnu_split(report.row_profile, report.col_profile, report.deviation, residual)
        extra.update(dsnu=split.total, dsnu_row=split.row, dsnu_col=split.col,
                     dsnu_pixel=split.pixel)
    extra["h_pattern_period"], extra["h_pattern_amplitude"] = \
        _pattern_figures(report.col_profile)
    extra["v_pattern_period"], extra["v_pattern_amplitude"] = \
        _pattern_figures(report.row_profile)
    if stack is not None and stack.sigma_map is not None:
        extra["temporal_noise"] = math.sqrt(float(np.mean(stack.sigma_map ** 2)))
        if temporal is None:
            temporal = find_temporal_defects(stack)
        extra["noisy_pixels"] = temporal.count("noisy")
        if temporal.stuck is not None:
            extra["stuck_pixels"] = temporal.count("stuck")
        if temporal.blinking is not None:
            extra["blinking_pixels"] = temporal.count("blinking")
    return Figures(
        frames=report.frames,
        global_mean=float(np.mean(report.row_profile)),
        row_fpn=float(np.std(report.row_profile)),
        col_fpn=float(np.std(report.col_profile)),
        pixel_fpn=float(np.std(report.deviation)),
        mean_meandelta=mean_delta,
        temporal_noise_estimate=temporal_estimate,
        defect_count=defects.count,
        **extra,
    )


def format_value(value):
    """A figure as text: counts whole, others with three decimals, or n/a."""
    if value is None:
        return "n/a"
    if isinstance(value, int):
        return str(value)
    return "%.3f" % value


def format_change(a, b):
    """b - a as signed text, or n/a when either is not known."""
    if a is None or b is None:
        return "n/a"
    if isinstance(a, int) and isinstance(b, int):
        return "%+d" % (b - a)
    return "%+.3f" % (b - a)
