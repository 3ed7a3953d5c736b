"""Defect pixels: hot and cold ones in the mean frame's deviation map, and
from recorded frames the noisy, stuck and blinking ones.

Every rule is set by the chance that it flags a pixel of a clean sensor, so
that a listed pixel is almost never chance.
"""

from __future__ import annotations

import math
import statistics
from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

from .noise import chi2_upper_quantile

if TYPE_CHECKING:
    from .frames import Stack
    from .report import Report

# The median absolute deviation of Gaussian values times this is their
# standard deviation (1 / the 75th percentile of the standard normal).
MAD_TO_SIGMA = 1 / statistics.NormalDist().inv_cdf(0.75)

# Pixels whose deviation lies more than this many robust sigmas from the
# median are defects.  For 19,200 pixels of Gaussian spread, 5 sigmas flag
# 0.011 pixels per report by chance (4 would flag 1.2, 3 about 52).
DEFAULT_THRESHOLD = 5.0

# The report gives deviations to 0.1 DN, so a spread below that step cannot
# be measured; the robust sigma is never taken smaller.  A flat sensor
# (median absolute deviation 0) then flags only pixels more than K * 0.1 DN
# from the median, instead of dividing by zero or flagging everything.
MIN_SPREAD = 0.1

# Chance flags per capture that each temporal class allows: the thresholds
# below are set so that a clean sensor of 19,200 pixels with Gaussian
# temporal noise flags this many pixels per class on average.
FALSE_ALARMS = 0.01

STUCK_MIN_FRAMES = 20     # a stuck pixel repeats one value over at least these frames
BLINK_MIN_FRAMES = 50     # fewer frames put the lag-one limit near 1, beyond real blinking
NOISY_K = 5.0             # also beyond this many robust sigmas of the population's sigma_t


# --- hot and cold ----------------------------------------------------------------

@dataclass
class Defects:
    """Defect pixels of a deviation map and the rule that found them."""

    median: float      # DN, median of the pixel deviations
    sigma: float       # DN, robust sigma: MAD * MAD_TO_SIGMA, at least MIN_SPREAD
    threshold: float   # K: a defect lies more than K * sigma from the median
    columns: np.ndarray  # int, farthest first
    rows: np.ndarray     # int
    values: np.ndarray   # float, DN: the pixels' deviations
    shape: tuple[int, int] = (0, 0)  # of the deviation map

    @property
    def count(self) -> int:
        return len(self.columns)

    @property
    def limit(self) -> float:
        """Distance from the median beyond which a pixel is a defect (DN)."""
        return self.threshold * self.sigma

    @property
    def mask(self) -> np.ndarray:
        """bool, of the map's shape: the defect pixels."""
        mask = np.zeros(self.shape, dtype=bool)
        mask[self.rows, self.columns] = True
        return mask

    def kinds(self) -> list[str]:
        """ "hot" or "cold" for each defect, in order."""
        return ["hot" if v > self.median else "cold" for v in self.values]


def hot_and_cold(deviation: np.ndarray, threshold: float = DEFAULT_THRESHOLD,
                 excluded: np.ndarray | None = None) -> Defects:
    """The hot and cold pixels of a deviation map, by the rule above, among
    the pixels not `excluded` (which neither count in the median and its
    spread nor are defects); NaN counts as excluded."""
    skip = np.isnan(deviation) if excluded is None else excluded | np.isnan(deviation)
    values = deviation[~skip]
    median = float(np.median(values)) if values.size else 0.0
    distance = np.abs(deviation - median)
    sigma = max(float(np.median(distance[~skip])) * MAD_TO_SIGMA if values.size else 0.0,
                MIN_SPREAD)
    with np.errstate(invalid="ignore"):
        rows, cols = np.nonzero((distance > threshold * sigma) & ~skip)
    # Farthest first; equal distances in report order (row, then column).
    order = np.lexsort((cols, rows, -distance[rows, cols]))
    rows, cols = rows[order], cols[order]
    return Defects(median, sigma, threshold, cols, rows, deviation[rows, cols],
                   deviation.shape)


def find_defects(report: Report, threshold: float = DEFAULT_THRESHOLD) -> Defects | None:
    """Defects of the report's deviation map as it stands (the analysis
    takes them from its robust split, see `spatial`); None if it has no
    frames."""
    if report.frames == 0:
        return None
    return hot_and_cold(report.deviation, threshold)


# --- temporal classes ------------------------------------------------------------

@dataclass
class TemporalDefects:
    """Pixels whose behaviour over the frames is a defect, and the rules used."""

    stuck: np.ndarray | None     # bool (ROWS, COLS); None if too few frames
    blinking: np.ndarray | None  # bool; None if too few frames
    noisy: np.ndarray       # bool
    reference_sigma: float  # DN, the population's temporal sigma (robust)
    noisy_limit: float      # DN: sigma_t above this is noisy
    blink_limit: float      # lag-one autocorrelation above this is blinking
    stuck_frames: float     # frames it takes to call a pixel stuck (inf: never)

    def classes(self) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
        """(rows, cols, class names) of every flagged pixel, one class each:
        stuck before blinking before noisy."""
        names = np.full(self.noisy.shape, "", dtype=object)
        names[self.noisy] = "noisy"
        if self.blinking is not None:
            names[self.blinking] = "blinking"
        if self.stuck is not None:
            names[self.stuck] = "stuck"
        rows, cols = np.nonzero(names != "")
        return rows, cols, names[rows, cols]

    def count(self, name: str) -> int:
        _, _, names = self.classes()
        return int(np.count_nonzero(names == name))


def stuck_min_frames(sigma: float, p: float) -> float:
    """Frames over which a working pixel with Gaussian noise of `sigma` DN,
    rounded to whole DN, keeps one value with chance at most p, and at least
    STUCK_MIN_FRAMES; inf if it may never change (sigma 0).

    Each frame after the first repeats the value with chance at most that of
    the likeliest whole number, 2 Phi(0.5 / sigma) - 1.
    """
    if sigma <= 0:
        return math.inf
    repeat = 2 * statistics.NormalDist().cdf(0.5 / sigma) - 1
    if repeat >= 1:
        return math.inf
    return max(STUCK_MIN_FRAMES, 1 + math.ceil(math.log(p) / math.log(repeat)))


def find_temporal_defects(stack: Stack, false_alarms: float = FALSE_ALARMS,
                          noisy_k: float = NOISY_K,
                          pinned: np.ndarray | None = None) -> TemporalDefects | None:
    """Classes of the stack's pixels by their temporal behaviour; None with
    fewer than two frames.  `pinned` pixels (at 0 or at the top code in
    every frame: clipped or saturated, see `pixel_classes`) are not stuck.

    - noisy: sigma_t^2 above the chi-square bound that a pixel of the
      population's noise exceeds with chance false_alarms / pixels, and
      sigma_t more than noisy_k robust sigmas above the median sigma_t (a
      real sensor's pixels differ in noise more than chance alone makes);
    - stuck: one value in every frame, over at least stuck_min_frames of
      the population's noise before rounding (its variance less 1/12 DN^2);
    - blinking: lag-one autocorrelation (frame mean taken out) above
      -1/L + z * sqrt((L - 2) / (L (L - 1))), its mean and spread for white
      noise, where a normal value exceeds z with chance false_alarms /
      pixels (the correlation's own tails are lighter): the pixel's level
      persists from frame to frame and moves between levels; needs
      BLINK_MIN_FRAMES frames.
    """
    n = stack.frames
    if n < 2:
        return None
    sigma = stack.sigma_map
    pixels = sigma.size
    p = false_alarms / pixels
    var = sigma ** 2
    dof = n - 1
    chi2_median = chi2_upper_quantile(dof, 0.5)
    ref_var = float(np.median(var)) * dof / chi2_median
    chi2_limit = math.sqrt(ref_var * chi2_upper_quantile(dof, p) / dof)
    median = float(np.median(sigma))
    spread = float(np.median(np.abs(sigma - median))) * MAD_TO_SIGMA
    noisy_limit = max(chi2_limit, median + noisy_k * spread)
    noisy = sigma > noisy_limit
    # Rounding to whole DN adds about 1/12 DN^2 to each pixel's variance;
    # how often a value repeats is set by the noise before it.
    stuck_frames = stuck_min_frames(math.sqrt(max(ref_var - 1 / 12, 0.0)), p)
    stuck = None
    if n >= stuck_frames:
        stuck = stack.low == stack.high
        if pinned is not None:
            stuck &= ~pinned
    blink_limit = (-1 / n + statistics.NormalDist().inv_cdf(1 - p)
                   * math.sqrt((n - 2) / (n * (n - 1))))
    blinking = (stack.lag1 > blink_limit) if n >= BLINK_MIN_FRAMES else None
    return TemporalDefects(stuck, blinking, noisy, math.sqrt(ref_var), noisy_limit,
                           blink_limit, stuck_frames)


# --- every defect pixel, one a line ------------------------------------------------

@dataclass(frozen=True)
class DefectPixel:
    """One defect pixel, as `frame_stats_plot --defects` lists it."""

    column: int
    row: int
    deviation: float        # DN, in the mean frame's deviation map
    sigma_t: float | None   # DN, its temporal noise; None from a report or one frame
    kind: str               # hot, cold, saturated, clipped, stuck, blinking or noisy


def pixel_classes(saturated: np.ndarray, clipped: np.ndarray,
                  temporal: TemporalDefects | None = None
                  ) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(rows, cols, class names) of every pixel in a class besides hot and
    cold, in row order, each in the first that fits: saturated (at the top
    code in every frame), clipped (at 0 in every frame), then the temporal
    classes, stuck, blinking, noisy."""
    names = np.full(saturated.shape, "", dtype=object)
    if temporal is not None:
        rows, cols, kinds = temporal.classes()
        names[rows, cols] = kinds
    names[clipped] = "clipped"
    names[saturated] = "saturated"
    rows, cols = np.nonzero(names != "")
    return rows, cols, names[rows, cols]


def defect_pixels(deviation: np.ndarray, defects: Defects | None,
                  classes: tuple[np.ndarray, np.ndarray, np.ndarray] | None = None,
                  sigma_map: np.ndarray | None = None) -> list[DefectPixel] | None:
    """Hot and cold pixels, farthest from the median first, then the other
    classes (`pixel_classes`) in row order; None without frames to find
    them in."""
    if defects is None:
        return None

    def sigma(r, c):
        return None if sigma_map is None else float(sigma_map[r, c])

    pixels = [DefectPixel(int(c), int(r), float(v), sigma(r, c), kind)
              for c, r, v, kind in zip(defects.columns, defects.rows, defects.values,
                                       defects.kinds())]
    if classes is not None:
        pixels += [DefectPixel(int(c), int(r), float(deviation[r, c]), sigma(r, c), str(kind))
                   for r, c, kind in zip(*classes)]
    return pixels
