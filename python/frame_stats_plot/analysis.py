"""Compute once, then present: every figure, map and spectrum of a report or
of recorded frames in one result.

`analyse` measures a report or a stack of frames and returns an `Analysis`;
the summary, the JSON, the defect list, the limits check and the pictures
only present what it holds.
"""

from __future__ import annotations

import math
import os
from dataclasses import dataclass

import numpy as np

from .defect_rules import (DEFAULT_THRESHOLD, DefectPixel, Defects, TemporalDefects,
                           defect_pixels, find_defects, find_temporal_defects)
from .figures import MEANDELTA_TO_SIGMA, Figures
from .frames import FrameFile, Stack, read_stack
from .noise import (Pattern, dsnu_split, find_pattern, mean_frame, spectrogram,
                    temporal_spectrum)
from .npy import has_npy_name, is_npy
from .report import Report, read_report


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

    @property
    def frames(self) -> int:
        return self.report.frames

    def defect_pixels(self) -> list[DefectPixel] | None:
        """Every defect pixel, as --defects lists them; None without frame lines."""
        sigma = None if self.stack is None else self.stack.sigma_map
        return defect_pixels(self.report.deviation, self.defects, self.temporal, sigma)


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


def read_source(path: str | os.PathLike, raw: bool = False) -> Report | Stack:
    """A report, or recorded frames: a NumPy file known by its header or its
    name, raw frames if `raw`.  OSError, ReportError or StackError."""
    path = os.fspath(path)
    if raw or has_npy_name(path) or is_npy(path):
        return read_stack(path)
    return read_report(path)


def analyse(source, threshold: float = DEFAULT_THRESHOLD, raw: bool = False) -> Analysis:
    """Measure `source`: a path (as read_source reads it), a Report, a Stack,
    a FrameFile, or an Analysis (given back as it is)."""
    if isinstance(source, Analysis):
        return source
    if isinstance(source, FrameFile):
        source = read_stack(source)
    elif not isinstance(source, (Report, Stack)):
        source = read_source(source, raw)
    stack = source if isinstance(source, Stack) else None
    report = source.report if stack is not None else source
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
                        temporal_spectrum=None)
    defects = find_defects(report, threshold)
    temporal = find_temporal_defects(stack) if stack is not None else None
    residual = correction_variance(report, stack)
    h_pattern, v_pattern = find_pattern(report.col_profile), find_pattern(report.row_profile)
    h_spectrogram, v_spectrogram = (Spectrum(*spectrogram(frame, residual or 0.0, axis))
                                    for axis in (1, 0))
    over_time = None
    if stack is not None and stack.frames >= 4:
        over_time = Spectrum(*temporal_spectrum(stack.frame_mean))

    extra = {"mean_meandelta": None, "temporal_noise_estimate": None}
    if report.frames >= 2:
        extra["mean_meandelta"] = float(np.mean(report.meandelta[1:]))
        extra["temporal_noise_estimate"] = extra["mean_meandelta"] * MEANDELTA_TO_SIGMA
    if residual is not None:
        split = dsnu_split(report.row_profile, report.col_profile, report.deviation, residual)
        extra.update(dsnu=split.total, dsnu_row=split.row, dsnu_col=split.col,
                     dsnu_pixel=split.pixel)
    for prefix, pattern in (("h", h_pattern), ("v", v_pattern)):
        extra[f"{prefix}_pattern_period"] = None if pattern is None else pattern.period
        extra[f"{prefix}_pattern_amplitude"] = 0.0 if pattern is None else pattern.amplitude
    if temporal is not None:
        extra["temporal_noise"] = math.sqrt(float(np.mean(stack.sigma_map ** 2)))
        extra["noisy_pixels"] = temporal.count("noisy")
        if temporal.stuck is not None:
            extra["stuck_pixels"] = temporal.count("stuck")
        if temporal.blinking is not None:
            extra["blinking_pixels"] = temporal.count("blinking")
    figures = Figures(
        frames=report.frames,
        global_mean=float(np.mean(report.row_profile)),
        row_fpn=float(np.std(report.row_profile)),
        col_fpn=float(np.std(report.col_profile)),
        pixel_fpn=float(np.std(report.deviation)),
        defect_count=defects.count,
        **extra,
    )
    return Analysis(report, stack, threshold, figures, defects, temporal, residual,
                    mean_frame=frame, total_fpn=float(np.std(frame)), h_pattern=h_pattern,
                    v_pattern=v_pattern, h_spectrogram=h_spectrogram,
                    v_spectrogram=v_spectrogram, temporal_spectrum=over_time)


def compute_figures(report: Report | None, threshold: float = DEFAULT_THRESHOLD,
                    stack: Stack | None = None) -> Figures:
    """The Figures of a report, or of recorded frames if `stack` is given."""
    return analyse(stack if stack is not None else report, threshold).figures


# --- the notebook's short forms -------------------------------------------------

def noise_figures(source, threshold: float = DEFAULT_THRESHOLD, raw: bool = False) -> Figures:
    """Every figure of a report or of recorded frames (see `analyse`)."""
    return analyse(source, threshold, raw).figures


def defects(source, threshold: float = DEFAULT_THRESHOLD,
            raw: bool = False) -> list[DefectPixel] | None:
    """Every defect pixel of a report or of recorded frames, as --defects
    lists them; None when there are no frame lines to find them in."""
    return analyse(source, threshold, raw).defect_pixels()
