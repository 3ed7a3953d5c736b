"""Clipping: samples at the ends of the converter's range.

A converter of B bits gives the codes 0 to 2^B - 1, the top code;
frame_stats stores them as 16-bit samples, so a camera with a 12-bit
converter never gives more than 4095.  A sample at 0 or at the top code
stands for whatever signal lay beyond it: the noise and non-uniformity of
such a pixel are not the sensor's.  EMVA 1288 asks for at most 0.5 % of the
samples of a dark image at 0.  A sample above the top code is one the
converter cannot give: a fault of the data, or a bit depth given wrong.

A pixel at 0 in every frame is `clipped`, one at the top code (or above it)
in every frame `saturated`; neither is measured as part of the sensor.
Recorded frames give every count exactly; a report has no samples, only
each frame's lowest and highest and the mean frame, which tells the pixels
pinned in every frame within the report's rounding.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import TYPE_CHECKING

import numpy as np

if TYPE_CHECKING:
    from .frames import Stack
    from .report import Report

BIT_DEPTHS = range(1, 17)
DEFAULT_BIT_DEPTH = 16

# A mean frame rebuilt from a report (three values rounded to 0.1 DN) lies
# within 0.15 DN of the true mean: a pixel whose rebuilt mean is this close
# to 0 or to the top code was there in every frame, or in all but a few.
REPORT_PINNED = 0.25  # DN


def top_code(bit_depth: int = DEFAULT_BIT_DEPTH) -> int:
    """The highest code of a converter of `bit_depth` bits."""
    if bit_depth not in BIT_DEPTHS:
        raise ValueError(f"a bit depth is a whole number from 1 to 16, not {bit_depth!r}")
    return (1 << bit_depth) - 1


@dataclass
class Clipping:
    """Samples and pixels at the ends of the range, for one bit depth."""

    bit_depth: int
    saturated: np.ndarray        # bool (ROWS, COLS): at the top code or above in every frame
    clipped: np.ndarray          # bool: at 0 in every frame
    samples: int | None          # every sample; None from a report
    zero_samples: int | None     # samples at 0
    top_samples: int | None      # samples at the top code
    over_range: int | None       # samples above the top code
    largest: int                 # the highest sample
    frames: int                  # frames with a sample at 0 or at the top code or above
    total_frames: int

    @property
    def top_code(self) -> int:
        return top_code(self.bit_depth)

    @property
    def percent(self) -> float | None:
        """Samples at 0 or at the top code, in % of all."""
        if self.samples is None:
            return None
        return 100.0 * (self.zero_samples + self.top_samples) / self.samples

    @property
    def pinned(self) -> np.ndarray:
        """bool: saturated or clipped."""
        return self.saturated | self.clipped

    def notes(self) -> list[str]:
        """One line on clipping, if there is any, and one on samples above
        the top code, if there are any."""
        top = self.top_code
        lines = []
        if self.samples is not None:
            if self.zero_samples or self.top_samples:
                lines.append(f"clipped: {self.zero_samples} samples at 0 and "
                             f"{self.top_samples} at the top code {top} "
                             f"({self.percent:.3g} % of all): their pixels' figures are "
                             "not the sensor's")
            if self.over_range:
                lines.append(f"{self.over_range} samples above {top}, the top code of "
                             f"{self.bit_depth} bits (the highest {self.largest}): "
                             f"not what a {self.bit_depth}-bit converter gives")
        elif self.frames:
            lines.append(f"clipped: {self.frames} of the {self.total_frames} frames reach 0 "
                         f"or the top code {top} (their min or max): their pixels' figures "
                         "are not the sensor's")
            if self.largest > top:
                lines.append(f"samples above {top}, the top code of {self.bit_depth} bits "
                             f"(the highest {self.largest}): not what a "
                             f"{self.bit_depth}-bit converter gives")
        return lines


def stack_clipping(stack: Stack, bit_depth: int = DEFAULT_BIT_DEPTH) -> Clipping:
    """The clipping of recorded frames."""
    top = top_code(bit_depth)
    counts = stack.histogram
    pinned = stack.low == stack.high
    at_ends = (stack.report.frame_min == 0) | (stack.report.frame_max >= top)
    nonzero = np.flatnonzero(counts)
    return Clipping(bit_depth, saturated=pinned & (stack.low >= top),
                    clipped=pinned & (stack.low == 0), samples=int(counts.sum()),
                    zero_samples=int(counts[0]), top_samples=int(counts[top]),
                    over_range=int(counts[top + 1:].sum()),
                    largest=int(nonzero[-1]) if nonzero.size else 0,
                    frames=int(np.count_nonzero(at_ends)), total_frames=stack.frames)


def report_clipping(report: Report, frame: np.ndarray,
                    bit_depth: int = DEFAULT_BIT_DEPTH) -> Clipping:
    """What a report tells of clipping: the frames that reach the ends (by
    their min and max), and the pixels whose mean `frame` (rebuilt from the
    report) lies at an end."""
    top = top_code(bit_depth)
    at_ends = (report.frame_min == 0) | (report.frame_max >= top)
    none = report.frames == 0
    return Clipping(bit_depth,
                    saturated=np.zeros(frame.shape, bool) if none else frame >= top - REPORT_PINNED,
                    clipped=np.zeros(frame.shape, bool) if none else frame <= REPORT_PINNED,
                    samples=None, zero_samples=None, top_samples=None, over_range=None,
                    largest=int(report.frame_max.max()) if report.frames else 0,
                    frames=int(np.count_nonzero(at_ends)), total_frames=report.frames)

