"""The mean frame split into a level, row and column profiles and the pixel
deviation, with defect pixels kept out of the profiles; and the spread of
each part, as measured and corrected for temporal noise.

frame_stats splits the mean frame with plain means: a row's profile is the
mean of its 160 pixels.  One pixel at 65535 in a sensor at 2,000 DN raises
its row's profile by 400 DN and its column's by 530, and the other 278
pixels of both lines then look 400 DN cold.  The split here keeps such
pixels out of the profiles:

1. pixels pinned at the end of the converter's range (at 0 or at the top
   code in every frame: clipped, saturated) are left out from the start:
   they show the range, not the sensor;
2. a first split with medians (row medians, then column medians of what is
   left, twice), which a few extreme pixels in a line cannot move, finds
   the hot and cold pixels by the rule of `defect_rules`;
3. the profiles are taken as means again over the pixels not left out (a
   least-squares fit of level + row + column, by alternating means), and
   the hot and cold rule is applied once more, to the deviation from them:
   the pixels it flags are left out of the figures.

Means in the end, not medians: a median's variance is pi/2 times a mean's,
so median profiles would move the row and column figures of a clean sensor,
while with nothing left out step 3 gives the plain split exactly (for a
report, its own sections).  Medians first, because a mean profile has
already smeared a bad pixel over its row and column, where a plain first
pass would flag the whole row and column as defects instead of the pixel.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass

import numpy as np

from .defect_rules import DEFAULT_THRESHOLD, Defects, hot_and_cold

# The hot and cold pixels left out of the profiles and the figures are those
# of the default rule, whatever K the defect list is asked for: the figures
# do not depend on how many defects a station wants listed.
LEAVE_OUT_THRESHOLD = DEFAULT_THRESHOLD
FIT_SWEEPS = 100       # at most; alternating means converge in a few when few pixels are out
FIT_TOLERANCE = 1e-9   # DN: a sweep that moves no line by more than this ends the fit


def mean_frame(row_profile: np.ndarray, col_profile: np.ndarray,
               deviation: np.ndarray) -> np.ndarray:
    """The mean frame rebuilt from its profiles and its pixel deviation."""
    return row_profile[:, None] + col_profile[None, :] - np.mean(row_profile) + deviation


def plain_split(frame: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The mean frame's plain split, as frame_stats' report gives it: the
    row profile and the column profile (plain means) and the deviation of
    each pixel from its row and column; mean_frame() rebuilds the frame."""
    row_profile = frame.mean(axis=1)
    col_profile = frame.mean(axis=0)
    return (row_profile, col_profile,
            frame - row_profile[:, None] - col_profile[None, :] + frame.mean())


@dataclass
class SpatialSplit:
    """The mean frame as level + row profile + column profile + deviation,
    the profiles over the pixels that are not left out."""

    level: float              # DN
    row_profile: np.ndarray   # DN, (ROWS,); NaN for a row without a pixel to measure it
    col_profile: np.ndarray   # DN, (COLS,); NaN likewise
    deviation: np.ndarray     # DN, mean - row - column + level (a missing profile counts
    #                           as the level); every pixel, left out or not
    saturated: np.ndarray     # bool, at the top code in every frame
    clipped: np.ndarray       # bool, at 0 in every frame
    outliers: np.ndarray      # bool, hot or cold by the default rule: left out
    defects: Defects          # hot and cold by the rule asked for, among the pixels not
    #                           saturated or clipped

    @property
    def measurable(self) -> bool:
        """True when enough is left to measure the spread of each part: two
        rows and two columns, and a pixel more than the lines fitted."""
        kept = ~self.left_out
        rows, cols = int(kept.any(axis=1).sum()), int(kept.any(axis=0).sum())
        return rows >= 2 and cols >= 2 and int(kept.sum()) > rows + cols - 1

    @property
    def left_out(self) -> np.ndarray:
        """bool: the pixels the figures leave out (saturated, clipped, and
        hot or cold by the default rule)."""
        return self.saturated | self.clipped | self.outliers

    def filled_profiles(self) -> tuple[np.ndarray, np.ndarray]:
        """The row and column profiles with a missing value as the level."""
        return (np.where(np.isnan(self.row_profile), self.level, self.row_profile),
                np.where(np.isnan(self.col_profile), self.level, self.col_profile))

    def frame(self) -> np.ndarray:
        """The mean frame, from the parts."""
        rows, cols = self.filled_profiles()
        return rows[:, None] + cols[None, :] - self.level + self.deviation

    def cleaned_frame(self) -> np.ndarray:
        """The mean frame with each pixel left out replaced by its row and
        column (deviation 0): what the spectrograms are taken of."""
        rows, cols = self.filled_profiles()
        return rows[:, None] + cols[None, :] - self.level + np.where(self.left_out, 0.0,
                                                                      self.deviation)


def _median_polish(values: np.ndarray, use: np.ndarray, sweeps: int = 2) -> np.ndarray:
    """values less row medians, then less column medians of the rest, over
    the pixels in `use` (NaN elsewhere); a line without one counts as 0."""
    v = np.where(use, values, np.nan)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a line without a pixel to use
        for _ in range(sweeps):
            v -= np.nan_to_num(np.nanmedian(v, axis=1))[:, None]
            v -= np.nan_to_num(np.nanmedian(v, axis=0))[None, :]
    return v


def line_fit(values: np.ndarray, keep: np.ndarray):
    """Least-squares fit values ~ c + a[row] + b[column] over the pixels in
    `keep`, by alternating means: (c, a, b, rows measured, columns
    measured), a and b of mean 0 over the lines measured and 0 elsewhere."""
    weight = keep.astype(float)
    v = np.where(keep, values, 0.0)
    per_row, per_col = weight.sum(axis=1), weight.sum(axis=0)
    rows_ok, cols_ok = per_row > 0, per_col > 0
    a, b = np.zeros(len(per_row)), np.zeros(len(per_col))
    for _ in range(FIT_SWEEPS):
        a_new = np.divide((v - b[None, :] * weight).sum(axis=1), per_row,
                          out=np.zeros_like(a), where=rows_ok)
        b_new = np.divide((v - a_new[:, None] * weight).sum(axis=0), per_col,
                          out=np.zeros_like(b), where=cols_ok)
        moved = max(np.max(np.abs(a_new - a)), np.max(np.abs(b_new - b)))
        a, b = a_new, b_new
        if moved < FIT_TOLERANCE:
            break
    a_mean, b_mean = float(np.mean(a[rows_ok])), float(np.mean(b[cols_ok]))
    return (a_mean + b_mean, np.where(rows_ok, a - a_mean, 0.0),
            np.where(cols_ok, b - b_mean, 0.0), rows_ok, cols_ok)


def spatial_split(row_profile: np.ndarray, col_profile: np.ndarray, deviation: np.ndarray,
                  threshold: float = DEFAULT_THRESHOLD, saturated: np.ndarray | None = None,
                  clipped: np.ndarray | None = None,
                  decimals: int | None = None) -> SpatialSplit:
    """The split of a mean frame given by its plain split (a report's
    sections, or frame_stats' split of recorded frames) with the saturated,
    clipped, hot and cold pixels kept out of the profiles (see the module's
    description).  `threshold` is K of the hot and cold rule for the
    defects it lists; the pixels left out are those of the default K.  With
    `decimals` (a report's 1) the deviation is rounded to them, as the
    report's own is."""
    none = np.zeros(deviation.shape, dtype=bool)
    saturated = none if saturated is None else saturated
    clipped = none if clipped is None else clipped
    pinned = saturated | clipped
    first = hot_and_cold(_median_polish(deviation, ~pinned), LEAVE_OUT_THRESHOLD, pinned)
    out = pinned | first.mask
    level = float(np.mean(row_profile))
    rows, cols, dev = row_profile.astype(float), col_profile.astype(float), deviation
    if out.any():
        frame = mean_frame(row_profile, col_profile, deviation)
        rows, cols = np.full(len(rows), np.nan), np.full(len(cols), np.nan)
        if not out.all():
            # The deviation of the pixels kept, fitted by row and column:
            # what the plain profiles hold of the pixels left out, to take out.
            c, a, b, rows_ok, cols_ok = line_fit(deviation, ~out)
            level += c
            rows[rows_ok] = (row_profile + c + a)[rows_ok]
            cols[cols_ok] = (col_profile + c + b)[cols_ok]
            # A line left out whole (a clipped row) had moved the level and
            # every profile across it: each profile's mean is made the level
            # again, which leaves row + column - level as it is.
            to_rows, to_cols = np.mean(cols[cols_ok]) - level, np.mean(rows[rows_ok]) - level
            rows, cols, level = rows + to_rows, cols + to_cols, level + to_rows + to_cols
        filled_rows = np.where(np.isnan(rows), level, rows)
        filled_cols = np.where(np.isnan(cols), level, cols)
        dev = frame - filled_rows[:, None] - filled_cols[None, :] + level
        if decimals is not None:
            dev = np.round(dev, decimals)
    outliers = hot_and_cold(dev, LEAVE_OUT_THRESHOLD, pinned)
    defects = outliers if threshold == LEAVE_OUT_THRESHOLD else \
        hot_and_cold(dev, threshold, pinned)
    return SpatialSplit(level, rows, cols, dev, saturated, clipped, outliers.mask, defects)


# --- the spread of each part -------------------------------------------------------

@dataclass
class Split:
    """Standard deviations (DN) of the mean frame's parts."""

    total: float
    row: float
    col: float
    pixel: float


def _root(variance):
    """A variance estimate as a standard deviation; a negative estimate (the
    part is below its statistical error) counts as 0."""
    return math.sqrt(max(variance, 0.0))


def measured_spread(split: SpatialSplit) -> Split:
    """Population standard deviations of the parts as measured, over the
    pixels and lines not left out: the uncorrected figures."""
    kept = ~split.left_out
    rows = split.row_profile[~np.isnan(split.row_profile)]
    cols = split.col_profile[~np.isnan(split.col_profile)]
    return Split(total=float(np.std(split.frame()[kept])), row=float(np.std(rows)),
                 col=float(np.std(cols)), pixel=float(np.std(split.deviation[kept])))


def dsnu_split(split: SpatialSplit, pixel_var: float, row_var: float = 0.0,
               col_var: float = 0.0, total_var: float | None = None) -> Split:
    """The mean frame's spatial spread split into row, column and pixel
    parts, each an unbiased (n - 1) estimate over the pixels not left out,
    less the temporal noise left in it.

    `pixel_var` is the temporal variance left in each pixel's deviation
    (the pixel term's sigma^2 / L), `row_var` and `col_var` that left in a
    profile value by noise that moves whole rows or columns together
    (their sigma^2 / L), `total_var` that left in each pixel of the mean
    frame (by default the three together); 0 gives the figures without
    correction.
    """
    kept = ~split.left_out
    rows_ok, cols_ok = ~np.isnan(split.row_profile), ~np.isnan(split.col_profile)
    per_row, per_col = kept.sum(axis=1)[rows_ok], kept.sum(axis=0)[cols_ok]
    # Degrees of freedom of the deviation: the pixels less the level and
    # the lines fitted (119 x 159 with every pixel kept).
    dof = max(int(kept.sum()) - int(rows_ok.sum()) - int(cols_ok.sum()) + 1, 1)
    s2_pixel = float(np.sum(split.deviation[kept] ** 2)) / dof
    s2_row = float(np.var(split.row_profile[rows_ok], ddof=1))
    s2_col = float(np.var(split.col_profile[cols_ok], ddof=1))
    s2_total = float(np.var(split.frame()[kept], ddof=1))
    if total_var is None:
        total_var = pixel_var + row_var + col_var
    # A row's mean holds 1/(its pixels) of the pixel part and of the pixel
    # term's temporal residual; s2_pixel estimates both together.
    return Split(total=_root(s2_total - total_var),
                 row=_root(s2_row - s2_pixel * float(np.mean(1.0 / np.maximum(per_row, 1)))
                           - row_var),
                 col=_root(s2_col - s2_pixel * float(np.mean(1.0 / np.maximum(per_col, 1)))
                           - col_var),
                 pixel=_root(s2_pixel - pixel_var))
