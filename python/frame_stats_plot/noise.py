"""Noise of a sensor: the parts of its temporal noise, spectrograms,
periodic patterns, and the distributions their limits come from.  (The
split of the non-uniformity is in `spatial`.)
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np

from .geometry import COLS, ROWS

PATTERN_FALSE_ALARMS = 0.01  # chance patterns named per profile of a patternless sensor


# --- distributions -------------------------------------------------------------

def log_gamma_upper(a: float, x: float) -> float:
    """Logarithm of the regularized upper incomplete gamma Q(a, x), which
    stays finite far into the tail where Q itself is below 1e-308."""
    if x <= 0:
        return 0.0
    log_front = -x + a * math.log(x) - math.lgamma(a)
    if x < a + 1:
        term = total = 1.0 / a
        n = a
        while term > total * 1e-16:
            n += 1
            term *= x / n
            total += term
        return math.log(max(1e-300, 1.0 - total * math.exp(log_front)))
    # Continued fraction (modified Lentz).
    tiny = 1e-300
    b = x + 1 - a
    c, d = 1 / tiny, 1 / b
    h = d
    for i in range(1, 10000):
        an = -i * (i - a)
        b += 2
        d = an * d + b
        d = tiny if abs(d) < tiny else d
        c = b + an / c
        c = tiny if abs(c) < tiny else c
        d = 1 / d
        h *= d * c
        if abs(d * c - 1) < 1e-15:
            break
    return log_front + math.log(h)


def chi2_upper_quantile(dof: int, p: float) -> float:
    """x with P(chi-square of `dof` degrees > x) = p."""
    lo, hi = 0.0, dof + 10.0
    log_p = math.log(p)
    while log_gamma_upper(dof / 2, hi / 2) > log_p:
        hi *= 2
    for _ in range(200):
        mid = (lo + hi) / 2
        if log_gamma_upper(dof / 2, mid / 2) > log_p:
            lo = mid
        else:
            hi = mid
    return (lo + hi) / 2


# --- temporal noise --------------------------------------------------------------

@dataclass
class TemporalSplit:
    """Standard deviations (DN) over time of the temporal noise's parts, the
    temporal terms of the 3-D noise model: what moves each pixel on its own,
    whole rows together, whole columns together, and the whole frame."""

    pixel: float
    row: float
    col: float
    frame: float


def temporal_split(residual_var: float, row_var: float, col_var: float, frame_var: float,
                   rows: int = ROWS, cols: int = COLS) -> TemporalSplit:
    """The parts of the temporal noise from what a stack's pass measures,
    each a variance over time (n - 1) in DN^2:

    - `residual_var`: of each sample less its frame's mean, averaged over
      the pixels;
    - `row_var`, `col_var`: of each row's (column's) mean less its frame's
      mean, averaged over the rows (columns);
    - `frame_var`: of the frame's mean.

    A sample less its frame's mean splits, frame by frame, into its row's
    part, its column's part and the rest, whose squares add up; so the
    pixel term's variance is what the row and column means leave of the
    residual, scaled for the row and column means it lost.  A row's mean
    holds 1/cols of the pixel term's variance, a frame's mean 1/rows of the
    row term's, 1/cols of the column term's and 1/(rows cols) of the pixel
    term's: each share is taken out.  A negative estimate counts as 0.
    """
    pixel = (residual_var - row_var - col_var) / ((1 - 1 / rows) * (1 - 1 / cols))
    row = row_var / (1 - 1 / rows) - pixel / cols
    col = col_var / (1 - 1 / cols) - pixel / rows
    frame = frame_var - row / rows - col / cols - pixel / (rows * cols)
    return TemporalSplit(*(math.sqrt(max(v, 0.0)) for v in (pixel, row, col, frame)))


# --- spectra -------------------------------------------------------------------

def spectrogram(frame: np.ndarray, temporal_var: float,
                axis: int) -> tuple[np.ndarray, np.ndarray]:
    """Amplitude spectrum (DN) of the non-uniformity along `axis` (1: along a
    row, the horizontal spectrogram; 0: along a column), averaged over the
    other axis in power, with the flat temporal residual taken out.

    The transform is scaled by 1/sqrt(n), so white non-uniformity of sigma
    DN lies flat at sigma.  Returns (cycles per pixel, DN) from 1/n to 1/2.
    """
    data = np.moveaxis(frame, axis, -1)
    n = data.shape[-1]
    spectrum = np.fft.rfft(data - data.mean(axis=-1, keepdims=True), axis=-1) / math.sqrt(n)
    power = np.mean(np.abs(spectrum) ** 2, axis=0)[1:] - temporal_var
    return np.arange(1, n // 2 + 1) / n, np.sqrt(np.maximum(power, 0.0))


@dataclass
class Pattern:
    """The strongest pattern that repeats along a profile."""

    period: float      # pixels
    amplitude: float   # DN, peak to peak of one repeat
    harmonics: list[float]  # the frequencies (cycles per pixel) it is made of


def find_pattern(profile: np.ndarray) -> Pattern | None:
    """The strongest periodic pattern of a profile above its noise floor, or None.

    A profile's random non-uniformity spreads over all frequencies: the
    power of each frequency is then about exponential, its mean estimated
    robustly as the median power / ln 2.  A pattern that repeats every n/k
    pixels puts its power on the multiples of k; the sum of the powers there
    is, for noise alone, a gamma variable of as many degrees as multiples.
    The pattern named is the k (at least 4 repeats) whose sum is least
    likely to be noise, if noise would give it less than
    PATTERN_FALSE_ALARMS times per profile over all k tried.  It is rebuilt
    from every multiple of k; its amplitude is its peak-to-peak height.
    """
    n = len(profile)
    spectrum = np.fft.rfft(profile - np.mean(profile)) / math.sqrt(n)
    power = np.abs(spectrum) ** 2
    # A floor of at least 1e-6 DN^2, far below any sensor's, keeps a profile
    # without noise (a made-up one) comparable across k.
    floor = max(float(np.median(power[1:(n + 1) // 2])) / math.log(2), 1e-6)
    candidates = range(n // 2, 3, -1)  # equally likely: the shorter period
    best_k, best_log_p = None, 0.0
    for k in candidates:
        multiples = power[k::k]
        log_p = log_gamma_upper(len(multiples), float(multiples.sum()) / floor)
        if log_p < best_log_p:
            best_k, best_log_p = k, log_p
    if best_k is None or best_log_p > math.log(PATTERN_FALSE_ALARMS / len(candidates)):
        return None
    keep = np.zeros_like(spectrum)
    keep[best_k::best_k] = spectrum[best_k::best_k]
    repeat = np.fft.irfft(keep * math.sqrt(n), n)
    return Pattern(period=n / best_k, amplitude=float(repeat.max() - repeat.min()),
                   harmonics=[k / n for k in range(best_k, n // 2 + 1, best_k)])


def temporal_spectrum(frame_mean: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Amplitude spectrum of the frame mean over the frames: (cycles per
    frame, DN); a sine of amplitude a DN shows as a."""
    n = len(frame_mean)
    spectrum = np.fft.rfft(frame_mean - np.mean(frame_mean))
    amplitude = 2 * np.abs(spectrum) / n
    if n % 2 == 0:
        amplitude[-1] /= 2
    return np.arange(len(spectrum))[1:] / n, amplitude[1:]
