"""Compute once, then present: every figure, map and spectrum of a report or
of recorded frames in one result.

`analyse` measures a report or a stack of frames and returns an `Analysis`;
the summary, the JSON, the defect list, the limits check and the pictures
only present what it holds.
"""

from __future__ import annotations

import dataclasses
import math
import os
from dataclasses import dataclass, field

import numpy as np

from .clipping import DEFAULT_BIT_DEPTH, Clipping, report_clipping, stack_clipping
from .defect_rules import (DEFAULT_THRESHOLD, DefectPixel, Defects, TemporalDefects,
                           defect_pixels, find_temporal_defects, pixel_classes)
from .figures import MEANDELTA_TO_SIGMA, Figures
from .frames import FrameFile, Stack, read_stack
from .geometry import PIXELS
from .noise import (Pattern, TemporalSplit, find_pattern, spectrogram, temporal_spectrum,
                    temporal_split)
from .npy import has_npy_name, is_npy
from .provenance import read_provenance
from .report import DECIMALS, Report, read_report
from .spatial import SpatialSplit, dsnu_split, mean_frame, measured_spread, spatial_split


@dataclass
class Spectrum:
    """An amplitude spectrum: frequencies (cycles per pixel, or per frame)
    and amplitudes (DN)."""

    frequency: np.ndarray
    amplitude: np.ndarray


@dataclass
class Analysis:
    """Everything measured from one report or one stack of frames."""

    report: Report                 # frame lines, profiles and deviation map (from frames: unrounded)
    stack: Stack | None            # per-pixel maps of recorded frames; None for a report
    threshold: float               # K of the hot and cold rule
    figures: Figures
    defects: Defects | None        # hot and cold; None without frame lines
    temporal: TemporalDefects | None  # noisy, stuck, blinking; None without two frames
    residual: float | None         # DN^2, temporal variance left in each pixel of the mean frame
    mean_frame: np.ndarray         # DN, (ROWS, COLS)
    total_fpn: float | None        # DN, population standard deviation of the mean frame
    h_pattern: Pattern | None      # the strongest pattern along a row
    v_pattern: Pattern | None      # along a column
    h_spectrogram: Spectrum | None  # the mean frame's non-uniformity along the rows
    v_spectrogram: Spectrum | None  # along the columns
    temporal_spectrum: Spectrum | None  # of the frame mean over the frames; 4 frames of a stack
    split: SpatialSplit | None = None   # the mean frame's robust split; None without frame lines
    clipping: Clipping | None = None    # None without frame lines
    temporal_parts: TemporalSplit | None = None  # of recorded frames, two at least
    provenance: dict | None = None      # the frames' provenance record, if one was taken
    notes: list[str] = field(default_factory=list)  # what the command says on standard error

    @property
    def frames(self) -> int:
        return self.report.frames

    def classes(self) -> tuple[np.ndarray, np.ndarray, np.ndarray] | None:
        """(rows, cols, names) of the pixels in a class besides hot and
        cold (saturated, clipped, stuck, blinking, noisy); None without
        frame lines."""
        if self.split is None:
            return None
        return pixel_classes(self.split.saturated, self.split.clipped, self.temporal)

    def split_report(self) -> Report:
        """The report with the profiles and the deviation of the robust
        split (as it is without frame lines): what the pictures draw."""
        if self.split is None:
            return self.report
        return dataclasses.replace(self.report, row_profile=self.split.row_profile,
                                   col_profile=self.split.col_profile,
                                   deviation=self.split.deviation)

    def kept(self) -> np.ndarray | None:
        """bool: the pixels the figures take (not saturated, clipped, or
        hot or cold by the default rule); None without frame lines."""
        return None if self.split is None else ~self.split.left_out

    def defect_pixels(self) -> list[DefectPixel] | None:
        """Every defect pixel, as --defects lists them; None without frame lines."""
        if self.split is None:
            return None
        sigma = None if self.stack is None else self.stack.sigma_map
        return defect_pixels(self.split.deviation, self.defects, self.classes(), sigma)


def correction_variance(report: Report, stack: Stack | None = None) -> float | None:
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


def stack_temporal_split(stack: Stack) -> TemporalSplit | None:
    """The temporal noise of recorded frames split into its pixel, row,
    column and frame terms; None for one frame."""
    if stack.frames < 2:
        return None
    residual = stack.offset_free_var * (PIXELS - 1) / PIXELS
    return temporal_split(residual, stack.row_var, stack.col_var,
                          float(np.var(stack.frame_mean, ddof=1)))


def read_source(path: str | os.PathLike, raw: bool = False) -> Report | Stack:
    """A report, or recorded frames: a NumPy file known by its header or its
    name, raw frames if `raw`.  OSError, ReportError or StackError."""
    path = os.fspath(path)
    if raw or has_npy_name(path) or is_npy(path):
        return read_stack(path)
    return read_report(path)


def _uncounted(stack: Stack) -> str:
    """ "3 whole frames", "100 bytes" or "3 whole frames and 100 bytes"."""
    parts = []
    if stack.uncounted:
        parts.append(f"{stack.uncounted} whole frame{'' if stack.uncounted == 1 else 's'}")
    if stack.trailing:
        parts.append(f"{stack.trailing:,} byte{'' if stack.trailing == 1 else 's'}")
    return " and ".join(parts)


def _notes_of_file(stack: Stack) -> tuple[dict | None, list[str]]:
    """The provenance record of recorded frames, and the notes on the file."""
    notes = []
    if stack.uncounted or stack.trailing:
        notes.append(f"the file holds {_uncounted(stack)} beyond the {stack.frames} frames "
                     "its NumPy header counts (a capture still running, or ended by a hard "
                     f"kill): read the {stack.frames}, as numpy.load does")
    if stack.file is None:
        return None, notes
    provenance = read_provenance(stack.file)
    if provenance.note:
        notes.append(provenance.note)
    return provenance.record, notes


def analyse(source, threshold: float = DEFAULT_THRESHOLD, raw: bool = False,
            bit_depth: int = DEFAULT_BIT_DEPTH) -> Analysis:
    """Measure `source`: a path (as read_source reads it), a Report, a Stack,
    a FrameFile, or an Analysis (given back as it is).  `bit_depth` is the
    converter's: samples at 0 and at its top code are clipped."""
    if isinstance(source, Analysis):
        return source
    if isinstance(source, FrameFile):
        source = read_stack(source)
    elif not isinstance(source, (Report, Stack)):
        source = read_source(source, raw)
    stack = source if isinstance(source, Stack) else None
    report = source.report if stack is not None else source
    record, notes = _notes_of_file(stack) if stack is not None else (None, [])
    if stack is not None:
        frame = stack.mean_frame
    else:
        frame = mean_frame(report.row_profile, report.col_profile, report.deviation)
    if report.frames == 0:
        nothing = Figures(frames=0, global_mean=None, row_fpn=None, col_fpn=None,
                          pixel_fpn=None, mean_meandelta=None, temporal_noise_estimate=None,
                          defect_count=None)
        return Analysis(report, stack, threshold, nothing, defects=None, temporal=None,
                        residual=None, mean_frame=frame, total_fpn=None, h_pattern=None,
                        v_pattern=None, h_spectrogram=None, v_spectrogram=None,
                        temporal_spectrum=None, provenance=record, notes=notes)
    if stack is not None:
        clipping = stack_clipping(stack, bit_depth)
    else:
        clipping = report_clipping(report, frame, bit_depth)
    notes += clipping.notes()
    split = spatial_split(report.row_profile, report.col_profile, report.deviation,
                          threshold, clipping.saturated, clipping.clipped,
                          decimals=None if stack is not None else DECIMALS)
    temporal = parts = None
    if stack is not None:
        temporal = find_temporal_defects(stack, pinned=clipping.pinned)
        parts = stack_temporal_split(stack)
    residual = correction_variance(report, stack)
    spatial, patterns, spectrograms = _spatial(split, residual, parts, report.frames)
    over_time = None
    if stack is not None and stack.frames >= 4:
        over_time = Spectrum(*temporal_spectrum(stack.frame_mean))

    extra = {"mean_meandelta": None, "temporal_noise_estimate": None}
    if report.frames >= 2:
        extra["mean_meandelta"] = float(np.mean(report.meandelta[1:]))
        extra["temporal_noise_estimate"] = extra["mean_meandelta"] * MEANDELTA_TO_SIGMA
    if temporal is not None:
        extra["temporal_noise"] = math.sqrt(stack.dark_var)
        extra["temporal_noise_stack"] = math.sqrt(stack.stack_var)
        extra["noisy_pixels"] = temporal.count("noisy")
        if temporal.stuck is not None:
            extra["stuck_pixels"] = temporal.count("stuck")
        if temporal.blinking is not None:
            extra["blinking_pixels"] = temporal.count("blinking")
    if parts is not None:
        extra.update(temporal_row_noise=parts.row, temporal_col_noise=parts.col,
                     temporal_frame_noise=parts.frame)
    if clipping.samples is not None:
        extra.update(zero_samples=clipping.zero_samples,
                     top_code_samples=clipping.top_samples,
                     clipped_percent=clipping.percent,
                     over_range_samples=clipping.over_range)
    figures = Figures(
        frames=report.frames,
        defect_count=split.defects.count,
        saturated_pixels=int(np.count_nonzero(split.saturated)),
        clipped_pixels=int(np.count_nonzero(split.clipped)),
        **spatial,
        **extra,
    )
    return Analysis(report, stack, threshold, figures, split.defects, temporal, residual,
                    mean_frame=frame, total_fpn=figures.total_fpn, h_pattern=patterns[0],
                    v_pattern=patterns[1], h_spectrogram=spectrograms[0],
                    v_spectrogram=spectrograms[1], temporal_spectrum=over_time, split=split,
                    clipping=clipping, temporal_parts=parts, provenance=record, notes=notes)


SPATIAL_FIGURES = ("global_mean", "row_fpn", "col_fpn", "pixel_fpn", "total_fpn", "dsnu",
                   "dsnu_row", "dsnu_col", "dsnu_pixel", "h_pattern_period",
                   "h_pattern_amplitude", "v_pattern_period", "v_pattern_amplitude")


def _spatial(split: SpatialSplit, residual: float | None, parts: TemporalSplit | None,
             frames: int):
    """The spatial figures of the split (by name), its patterns along a row
    and a column, and its spectrograms along the rows and the columns; None
    each when too little of the frame is left to measure (every pixel
    saturated, say)."""
    if not split.measurable:
        return dict.fromkeys(SPATIAL_FIGURES), (None, None), (None, None)
    measured = measured_spread(split)
    figures = dict(global_mean=split.level, row_fpn=measured.row, col_fpn=measured.col,
                   pixel_fpn=measured.pixel, total_fpn=measured.total)
    if residual is not None:
        # What temporal noise leaves in each part of the mean of L frames:
        # the pixel term in the deviation, the row and column terms in the
        # profiles, all of it (but the frame's level) in the whole.  A
        # report knows only its meandelta estimate.
        if parts is not None:
            dsnu = dsnu_split(split, parts.pixel ** 2 / frames, parts.row ** 2 / frames,
                              parts.col ** 2 / frames, residual)
        else:
            dsnu = dsnu_split(split, residual, total_var=residual)
        figures.update(dsnu=dsnu.total, dsnu_row=dsnu.row, dsnu_col=dsnu.col,
                       dsnu_pixel=dsnu.pixel)
    rows, cols = split.filled_profiles()
    patterns = find_pattern(cols), find_pattern(rows)
    for prefix, pattern in zip("hv", patterns):
        figures[f"{prefix}_pattern_period"] = None if pattern is None else pattern.period
        figures[f"{prefix}_pattern_amplitude"] = 0.0 if pattern is None else pattern.amplitude
    cleaned = split.cleaned_frame()
    spectrograms = tuple(Spectrum(*spectrogram(cleaned, residual or 0.0, axis))
                         for axis in (1, 0))
    return figures, patterns, spectrograms


def compute_figures(report: Report | None, threshold: float = DEFAULT_THRESHOLD,
                    stack: Stack | None = None) -> Figures:
    """The Figures of a report, or of recorded frames if `stack` is given."""
    return analyse(stack if stack is not None else report, threshold).figures


# --- the notebook's short forms -------------------------------------------------

def noise_figures(source, threshold: float = DEFAULT_THRESHOLD, raw: bool = False,
                  bit_depth: int = DEFAULT_BIT_DEPTH) -> Figures:
    """Every figure of a report or of recorded frames (see `analyse`)."""
    return analyse(source, threshold, raw, bit_depth).figures


def defects(source, threshold: float = DEFAULT_THRESHOLD, raw: bool = False,
            bit_depth: int = DEFAULT_BIT_DEPTH) -> list[DefectPixel] | None:
    """Every defect pixel of a report or of recorded frames, as --defects
    lists them; None when there are no frame lines to find them in."""
    return analyse(source, threshold, raw, bit_depth).defect_pixels()
