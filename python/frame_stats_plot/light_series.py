"""A light series measured as EMVA 1288 (Release 4.0, linear cameras) says:
photon transfer, saturation, SNR, dynamic range, linearity, dark current,
DSNU and PRNU, from the captures a descriptor file lists.

Each capture is read once, a few frames at a time (`CaptureStats`): its
mean, its temporal variance as the standard takes it from two frames (the
variance of their difference less the square of their mean difference,
halved), averaged over each frame and the next, and each pixel's variance
over the frames (sigma^2_y.stack, which the spatial figures' correction
uses).  A capture that may give the spatial figures keeps its mean image.

Which capture serves what: every bright capture is a level of the photon
transfer series, but a spatial set.  A spatial set is a capture that
repeats an earlier one's kind, exposure and photon count, or, where every
other capture of its kind is a pair of frames as in the standard's own
files, the one with more.  DSNU and PRNU come from the spatial sets if
there are any, else from the level nearest half saturation and the dark at
its exposure.
"""

from __future__ import annotations

import json
import math
from dataclasses import dataclass, field

import numpy as np

from .datasheet import Datasheet
from .descriptor import Capture, Descriptor, DescriptorError, read_descriptor
from .frames import StackError, read_frames
from .images import capture_chunks, capture_frames
from .provenance import read_provenance
from .noise import spectrogram
from .spatial import Split, SpatialSplit, dsnu_split, plain_split, spatial_split

QUANTISATION_VAR = 1.0 / 12.0   # DN^2, of rounding to whole codes
MIN_QUANTISED_VAR = 0.24        # DN^2: below it, sigma_d is not measurable
K_FIT_TOP = 0.70                # of the saturation signal: the range of K and R
LINEARITY_RANGE = (0.05, 0.95)  # of the saturation signal
MIN_FIT_LEVELS = 3              # a line and at least one level to check it by
SATURATION_SIGMAS = 5.0         # a drop of the variance this many standard errors
SPATIAL_TARGET = 0.5            # of the saturation signal, for DSNU and PRNU


@dataclass
class CaptureStats:
    """What one pass over a capture's frames leaves (DN, DN^2)."""

    capture: Capture
    frames: int
    mean: float               # mu_y: over every pixel of every frame
    temporal_var: float       # sigma^2_y: two-frame variance, averaged over the pairs
    stack_var: float          # sigma^2_y.stack: each pixel's variance over the frames, averaged
    pixels: int
    mean_image: np.ndarray | None = None   # (height, width), if kept

    @property
    def exposure_s(self) -> float:
        return self.capture.exposure_s

    def residual(self) -> float:
        """Temporal variance left in each pixel of the mean image."""
        return self.stack_var / self.frames

    def variance_error(self) -> float:
        """Standard error of temporal_var (DN^2), about: two frames of P
        pixels give it to sqrt(2/P); more pairs, to a little less than
        sqrt(2/(P (L - 1)))."""
        return self.temporal_var * math.sqrt(3.0 / (self.pixels * (self.frames - 1)))


def read_capture(capture: Capture, descriptor: Descriptor, keep_image: bool) -> CaptureStats:
    """One pass over the capture's frames; DescriptorError for a frame that
    does not fit."""
    pixels = descriptor.width * descriptor.height
    total = np.zeros(pixels)
    squares = np.zeros(pixels)
    previous = None
    frames = pairs = 0
    pair_var = 0.0
    for chunk in capture_chunks(capture, descriptor):
        x = chunk.reshape(len(chunk), pixels).astype(np.float64)
        total += x.sum(axis=0)
        squares += np.einsum("ij,ij->j", x, x)
        # The two-frame variance of each frame and the next: a change of the
        # whole frame's level between them (drift, flicker) is taken out.
        d = np.diff(x, axis=0) if previous is None else np.diff(x, axis=0, prepend=previous)
        if len(d):
            pair_var += float(np.sum(np.einsum("ij,ij->i", d, d) / pixels
                                     - (d.sum(axis=1) / pixels) ** 2)) / 2
            pairs += len(d)
        previous = x[-1:].copy()
        frames += len(x)
    mean_image = total / frames
    stack_var = float(np.mean(squares - total * mean_image)) / (frames - 1)
    return CaptureStats(capture, frames, float(np.mean(mean_image)), pair_var / pairs,
                        stack_var, pixels,
                        mean_image.reshape(descriptor.height, descriptor.width)
                        if keep_image else None)


# --- the plan: which capture serves what ----------------------------------------

def spatial_sets(captures: list[Capture], frames: list[int]) -> list[bool]:
    """For each capture, whether it is a spatial set rather than a level of
    the temporal series (see the module's description)."""
    spatial = [any(c.same_level(e) for e in captures[:k]) for k, c in enumerate(captures)]
    for bright in (True, False):
        kind = [k for k, c in enumerate(captures) if c.bright == bright and not spatial[k]]
        more = [k for k in kind if frames[k] > 2]
        if len(more) == 1 and len(kind) > 2:
            spatial[more[0]] = True
    return spatial


@dataclass
class Fit:
    """y = offset + slope x."""

    slope: float
    offset: float = 0.0

    def __call__(self, x):
        return self.offset + self.slope * np.asarray(x, dtype=float)


def fit_through_origin(x: np.ndarray, y: np.ndarray) -> Fit:
    return Fit(float(np.dot(x, y) / np.dot(x, x)))


def fit_line(x: np.ndarray, y: np.ndarray, weights: np.ndarray | None = None) -> Fit:
    """Least squares of y = a + b x, each point weighted (default 1)."""
    w = np.ones_like(x) if weights is None else weights
    sw, sx, sy = w.sum(), (w * x).sum(), (w * y).sum()
    sxx, sxy = (w * x * x).sum(), (w * x * y).sum()
    slope = (sw * sxy - sx * sy) / (sw * sxx - sx * sx)
    return Fit(float(slope), float((sy - slope * sx) / sw))


@dataclass
class Spatial:
    """The spatial figures' captures and what they give."""

    dark: CaptureStats
    bright: CaptureStats
    dark_split: Split | None      # DN; None when too few pixels are left to split
    bright_split: Split | None    # DN
    signal: float                 # DN, bright mean less dark mean
    h_frequency: np.ndarray       # cycles per pixel, along a row
    v_frequency: np.ndarray       # along a column
    dsnu_h: np.ndarray            # DN, the dark non-uniformity's spectrogram along the rows
    dsnu_v: np.ndarray
    prnu_h: np.ndarray            # %, the photo-response non-uniformity's
    prnu_v: np.ndarray
    dark_left_out: int            # pixels kept out of the split: saturated, clipped,
    bright_left_out: int          # hot or cold


@dataclass
class SeriesAnalysis:
    """Everything measured from one light series: the datasheet, and the
    curves and maps it was read from."""

    descriptor: Descriptor
    datasheet: Datasheet
    levels: list[CaptureStats]        # the photon transfer series, by increasing light
    darks: list[CaptureStats]         # the temporal darks, by exposure
    dark_mean: np.ndarray             # DN, the dark mean under each level
    dark_var: np.ndarray              # DN^2
    saturation: int | None            # index into levels of the photon transfer maximum
    k_fit: list[int]                  # indices of K's (and R's) fit range
    k: Fit
    responsivity: Fit | None
    linearity_x: np.ndarray | None    # photons, or exposure (s), of each level
    linearity_unit: str | None        # "p" or "s"
    linearity: Fit | None
    linearity_fit: list[int]
    dark_current_mean: Fit | None     # DN against s
    dark_current_var: Fit | None      # DN^2 against s
    spatial: Spatial
    notes: list[str]                  # what a reader must know: n/a figures and why
    records: list[dict] = field(default_factory=list)  # provenance beside the stacks

    @property
    def signal(self) -> np.ndarray:
        """mu_y - mu_y.dark of each level (DN)."""
        return np.array([s.mean for s in self.levels]) - self.dark_mean

    @property
    def variance(self) -> np.ndarray:
        """sigma^2_y - sigma^2_y.dark of each level (DN^2)."""
        return np.array([s.temporal_var for s in self.levels]) - self.dark_var

    @property
    def photons(self) -> np.ndarray | None:
        """Photons per pixel of each level, or None if any is unknown."""
        p = [s.capture.photons for s in self.levels]
        return None if any(v is None for v in p) else np.array(p, dtype=float)


def _light_order(levels: list[CaptureStats]) -> list[CaptureStats]:
    """By photon count where every one is known, else by exposure where they
    differ, else by mean signal."""
    if all(s.capture.photons is not None for s in levels):
        return sorted(levels, key=lambda s: s.capture.photons)
    if len({s.capture.exposure_ns for s in levels}) > 1:
        return sorted(levels, key=lambda s: s.capture.exposure_ns)
    return sorted(levels, key=lambda s: s.mean)


def _first_at_each_exposure(darks) -> dict[float, CaptureStats]:
    by_exposure = {}
    for d in darks:
        by_exposure.setdefault(d.capture.exposure_ns, d)
    return by_exposure


def dark_lines(darks) -> tuple[Fit, Fit] | None:
    """The lines of the darks' means (DN) and variances (DN^2) against
    exposure time (s), through the first dark at each exposure time; None
    with darks at one exposure time."""
    by_exposure = _first_at_each_exposure(darks)
    if len(by_exposure) < 2:
        return None
    t = np.array([d.exposure_s for d in by_exposure.values()])
    return (fit_line(t, np.array([d.mean for d in by_exposure.values()])),
            fit_line(t, np.array([d.temporal_var for d in by_exposure.values()])))


def _dark_under(levels, darks, notes):
    """The dark mean and variance at each level's exposure: the dark at that
    exposure, else the line through the darks at two or more exposures,
    else the one dark exposure there is."""
    by_exposure = _first_at_each_exposure(darks)
    fits = dark_lines(darks)
    means, variances = [], []
    missing = set()
    for s in levels:
        d = by_exposure.get(s.capture.exposure_ns)
        if d is not None:
            means.append(d.mean)
            variances.append(d.temporal_var)
            continue
        missing.add(s.capture.exposure_ns)
        if fits is not None:
            means.append(float(fits[0](s.exposure_s)))
            variances.append(float(fits[1](s.exposure_s)))
        else:
            only = next(iter(by_exposure.values()))
            means.append(only.mean)
            variances.append(only.temporal_var)
    if missing:
        how = ("from the line through the darks at the other exposures" if fits is not None
               else f"the dark at {next(iter(by_exposure)) * 1e-6:g} ms stands for it")
        notes.append(f"no dark capture at {len(missing)} bright exposure time"
                     f"{'s' if len(missing) > 1 else ''} "
                     f"({', '.join('%g ms' % (t * 1e-6) for t in sorted(missing))}): "
                     f"the dark there is {how}")
    return np.array(means), np.array(variances)


def _saturation(levels, variance) -> int | None:
    """Index of the photon transfer maximum, or None while the variance
    still grows: some later level's variance must lie below the maximum by
    more than SATURATION_SIGMAS standard errors of the difference."""
    top = int(np.argmax(variance))
    error_top = levels[top].variance_error()
    for later in range(top + 1, len(levels)):
        error = math.hypot(error_top, levels[later].variance_error())
        if variance[top] - variance[later] > SATURATION_SIGMAS * error:
            return top
    return None


def _root(variance: float) -> float:
    return math.sqrt(max(variance, 0.0))


def _split_image(image: np.ndarray, residual: float, top_code: int) -> tuple[SpatialSplit,
                                                                               Split | None]:
    """The mean image's split with saturated, clipped, hot and cold pixels
    kept out of the profiles, as the dark figures keep them out, and the
    spread of its parts less the temporal variance left in them (None when
    too little is left to measure).  A mean at the top code or at 0 is a
    pixel there in every frame."""
    split = spatial_split(*plain_split(image), saturated=image >= top_code,
                          clipped=image <= 0)
    return split, dsnu_split(split, residual) if split.measurable else None


def _spectra(split: SpatialSplit, residual: float):
    """Amplitude spectra along the rows and along the columns (DN), of the
    mean image with the pixels left out replaced by their row and column."""
    image = split.cleaned_frame()
    fh, h = spectrogram(image, residual, 1)
    fv, v = spectrogram(image, residual, 0)
    return fh, h, fv, v


def _spatial(levels, darks, spatial_bright, spatial_dark, signal, saturation,
             top_code: int) -> Spatial:
    if spatial_bright:
        bright = max(spatial_bright, key=lambda s: s.frames)
    else:
        top = signal[saturation] if saturation is not None else signal.max()
        usable = [k for k in range(len(levels)) if saturation is None or k <= saturation]
        bright = levels[min(usable, key=lambda k: abs(signal[k] - SPATIAL_TARGET * top))]
    pool = spatial_dark or darks
    at_exposure = [d for d in pool if d.capture.exposure_ns == bright.capture.exposure_ns]
    if at_exposure:
        dark = max(at_exposure, key=lambda d: d.frames)
    else:
        dark = min(pool, key=lambda d: (abs(d.capture.exposure_ns
                                            - bright.capture.exposure_ns), -d.frames))
    dark_parts, dark_split = _split_image(dark.mean_image, dark.residual(), top_code)
    bright_parts, bright_split = _split_image(bright.mean_image, bright.residual(), top_code)
    mean_signal = bright.mean - dark.mean
    fh, dh, fv, dv = _spectra(dark_parts, dark.residual())
    _, bh, _, bv = _spectra(bright_parts, bright.residual())
    prnu_h = np.sqrt(np.maximum(bh ** 2 - dh ** 2, 0.0)) / mean_signal * 100
    prnu_v = np.sqrt(np.maximum(bv ** 2 - dv ** 2, 0.0)) / mean_signal * 100
    return Spatial(dark, bright, dark_split, bright_split, mean_signal, fh, fv, dh, dv,
                   prnu_h, prnu_v, int(dark_parts.left_out.sum()),
                   int(bright_parts.left_out.sum()))


def _spatial_figures(spatial: Spatial, gain: float) -> dict[str, float]:
    """DSNU1288 (e- and DN) and PRNU1288 (%), each with its row, column and
    pixel part."""
    figures = {}
    for suffix, part in (("", "total"), ("_row", "row"), ("_col", "col"), ("_pix", "pixel")):
        if spatial.dark_split is None or spatial.bright_split is None:
            figures.update({f"DSNU1288{suffix}": None, f"DSNU1288{suffix}_DN": None,
                            f"PRNU1288{suffix}": None})
            continue
        dark = getattr(spatial.dark_split, part)
        bright = getattr(spatial.bright_split, part)
        figures[f"DSNU1288{suffix}"] = dark / gain
        figures[f"DSNU1288{suffix}_DN"] = dark
        figures[f"PRNU1288{suffix}"] = _root(bright ** 2 - dark ** 2) / spatial.signal * 100
    return figures


def _linearity(levels, signal, saturation, notes):
    """(abscissa, its unit, the fit, the levels fitted) or Nones: the
    deviation of the signal from a straight line against the photon count
    (or, where it is unknown, the exposure time)."""
    if all(s.capture.photons is not None for s in levels):
        x, unit = np.array([s.capture.photons for s in levels], dtype=float), "p"
    elif len({s.capture.exposure_ns for s in levels}) > 1:
        x, unit = np.array([s.exposure_s for s in levels]), "s"
    else:
        notes.append("linearity error n/a: the photon counts are not known and every level "
                     "has the same exposure time, so nothing says how the light grew")
        return None, None, None, []
    if saturation is not None:
        low, high = (f * signal[saturation] for f in LINEARITY_RANGE)
    else:
        low, high = LINEARITY_RANGE[0] * signal.max(), signal.max()
    chosen = [k for k in range(len(levels)) if low <= signal[k] <= high
              and (saturation is None or k <= saturation)]
    if len(chosen) < MIN_FIT_LEVELS:
        notes.append(f"linearity error n/a: {len(chosen)} levels lie between 5 and 95 % of "
                     f"saturation, the fit needs at least {MIN_FIT_LEVELS}")
        return x, unit, None, chosen
    y = signal[chosen]
    # Weights 1/y^2: each level's relative deviation counts alike.
    return x, unit, fit_line(x[chosen], y, 1.0 / y ** 2), chosen


def measure_series(descriptor: Descriptor | str) -> SeriesAnalysis:
    """Measure the light series a descriptor lists (a Descriptor, or the
    path of its file); OSError or DescriptorError."""
    if not isinstance(descriptor, Descriptor):
        descriptor = read_descriptor(descriptor)
    captures = descriptor.captures
    notes: list[str] = []
    frames = [capture_frames(c, descriptor, notes) for c in captures]
    spatial = spatial_sets(captures, frames)
    # Mean images are kept where they may give the spatial figures.
    has_spatial = {b: any(s and c.bright == b for c, s in zip(captures, spatial))
                   for b in (True, False)}
    stats = [read_capture(c, descriptor, keep_image=s or not has_spatial[c.bright])
             for c, s in zip(captures, spatial)]
    levels = _light_order([s for s, sp in zip(stats, spatial) if s.capture.bright and not sp])
    darks = sorted((s for s, sp in zip(stats, spatial) if not s.capture.bright and not sp),
                   key=lambda s: s.capture.exposure_ns)
    if not darks:
        raise DescriptorError(None, "no dark capture outside the spatial sets: the dark "
                              "level and noise of every figure come from one")
    if not levels:
        raise DescriptorError(None, "no bright capture outside the spatial sets: nothing to "
                              "fit the photon transfer to")
    dark_mean, dark_var = _dark_under(levels, darks, notes)
    signal = np.array([s.mean for s in levels]) - dark_mean
    variance = np.array([s.temporal_var for s in levels]) - dark_var
    saturation = _saturation(levels, variance)
    if saturation is None:
        top = None
        notes.append(f"the series never saturates: its photon transfer variance still grows "
                     f"at its brightest level (line {levels[-1].capture.line}); u_y_sat, "
                     "u_e_sat, u_p_sat, SNR_max and DR are n/a, and K is fitted over every "
                     "level")
        k_fit = list(range(len(levels)))
    else:
        top = float(signal[saturation])
        k_fit = [k for k in range(saturation) if signal[k] <= K_FIT_TOP * top]
    if len(k_fit) < MIN_FIT_LEVELS:
        where = (f"below 70 % of the saturation at {top:.1f} DN above dark"
                 if top is not None else "in the series")
        line = levels[saturation if saturation is not None else -1].capture.line
        raise DescriptorError(line, f"{len(k_fit)} level{'s' if len(k_fit) != 1 else ''} "
                              f"{where}: the fit of the system gain needs at least "
                              f"{MIN_FIT_LEVELS}")
    k = fit_through_origin(signal[k_fit], variance[k_fit])
    if not k.slope > 0:  # also NaN: no signal at all
        raise DescriptorError(None, f"the photon transfer slope is {k.slope:.4g} DN/e-: the "
                              "variance does not grow with the signal, so these captures do "
                              "not make a light series")
    gain = k.slope
    shortest = min(range(len(levels)), key=lambda i: levels[i].capture.exposure_ns)
    dark_level, dark_noise_var = float(dark_mean[shortest]), float(dark_var[shortest])
    sigma_d = None
    if dark_noise_var >= MIN_QUANTISED_VAR:
        sigma_d = math.sqrt(dark_noise_var - QUANTISATION_VAR) / gain
    else:
        notes.append(f"sigma_d n/a: the dark variance {dark_noise_var:.3f} DN^2 is below "
                     f"{MIN_QUANTISED_VAR} DN^2, where quantisation hides the dark noise "
                     f"(sigma_d < {0.40 / gain:.3g} e-)")
    u_e_min = 0.5 + math.sqrt(0.25 + dark_noise_var / gain ** 2)
    photons = [s.capture.photons for s in levels]
    responsivity = qe = None
    if all(p is not None for p in photons):
        p = np.array(photons, dtype=float)
        responsivity = fit_through_origin(p[k_fit], signal[k_fit])
        qe = responsivity.slope / gain
    else:
        notes.append("no photon count for every level: R, QE, u_p_sat and u_p_min are n/a")
    sat = {}
    if saturation is not None:
        u_e_sat = top / gain
        snr_max = math.sqrt(u_e_sat)
        dr = u_e_sat / u_e_min
        sat = dict(u_y_sat=levels[saturation].mean, u_e_sat=u_e_sat,
                   u_p_sat=photons[saturation] if qe is not None else None,
                   SNR_max=snr_max, SNR_max_dB=20 * math.log10(snr_max),
                   SNR_max_bit=math.log2(snr_max), DR=dr, DR_dB=20 * math.log10(dr),
                   DR_bit=math.log2(dr))
    lin_x, lin_unit, linearity, lin_fit = _linearity(levels, signal, saturation, notes)
    le = {}
    if linearity is not None:
        deviation = (signal[lin_fit] - linearity(lin_x[lin_fit])) / linearity(lin_x[lin_fit])
        le = dict(LE_min=float(deviation.min()) * 100, LE_max=float(deviation.max()) * 100)
    dark_current_mean, dark_current_var = dark_lines(darks) or (None, None)
    current = {}
    if dark_current_mean is not None:
        current = dict(u_I_mean_DN=dark_current_mean.slope,
                       u_I_mean=dark_current_mean.slope / gain,
                       u_I_var_DN=dark_current_var.slope / gain,
                       u_I_var=dark_current_var.slope / gain ** 2)
    spatial_part = _spatial(levels, darks,
                            [s for s, sp in zip(stats, spatial) if sp and s.capture.bright],
                            [s for s, sp in zip(stats, spatial) if sp and not s.capture.bright],
                            signal, saturation, descriptor.top_code)
    datasheet = Datasheet(
        levels=len(levels), u_y_dark=dark_level, sigma_y_dark=math.sqrt(max(dark_noise_var, 0)),
        K=gain, inverse_K=1 / gain, K_fit_min=float(signal[k_fit[0]]),
        K_fit_max=float(signal[k_fit[-1]]), K_fit_levels=len(k_fit), sigma_d=sigma_d,
        u_y_sat=sat.get("u_y_sat"), u_e_sat=sat.get("u_e_sat"), u_p_sat=sat.get("u_p_sat"),
        u_e_min=u_e_min, u_p_min=u_e_min / qe if qe else None,
        SNR_max=sat.get("SNR_max"), SNR_max_dB=sat.get("SNR_max_dB"),
        SNR_max_bit=sat.get("SNR_max_bit"), DR=sat.get("DR"), DR_dB=sat.get("DR_dB"),
        DR_bit=sat.get("DR_bit"), LE_min=le.get("LE_min"), LE_max=le.get("LE_max"),
        R=responsivity.slope if responsivity else None, QE=qe * 100 if qe is not None else None,
        u_I_mean_DN=current.get("u_I_mean_DN"), u_I_mean=current.get("u_I_mean"),
        u_I_var_DN=current.get("u_I_var_DN"), u_I_var=current.get("u_I_var"),
        **_spatial_figures(spatial_part, gain))
    result = SeriesAnalysis(descriptor, datasheet, levels, darks, dark_mean, dark_var,
                            saturation, k_fit, k, responsivity, lin_x, lin_unit, linearity,
                            lin_fit, dark_current_mean, dark_current_var, spatial_part, notes)
    result.records, record_notes = capture_records(result)
    notes += record_notes
    return result


# --- where the captures came from ------------------------------------------------

def capture_records(result: SeriesAnalysis) -> tuple[list[dict], list[str]]:
    """The provenance records of the series' stacks, each with the i line's
    path under "capture", and a note for each record that cannot be used."""
    records, notes = [], []
    for capture in result.descriptor.captures:
        for source in capture.sources:
            if not source.stack:
                continue
            try:
                frames = read_frames(source.path)
            except (OSError, StackError):
                continue
            provenance = read_provenance(frames)
            if provenance.record is not None:
                records.append({"capture": source.text, **provenance.record})
            if provenance.note:
                notes.append(f"{source.shown}: {provenance.note}")
    return records, notes


def provenance_line(records: list[dict]) -> str | None:
    """One line: the camera, when, with which tool, at what frame rate; None
    without records."""
    if not records:
        return None
    cameras = {json.dumps(r.get("camera"), sort_keys=True) for r in records}
    camera = records[0].get("camera") or {}
    if len(cameras) > 1:
        what = f"{len(cameras)} different cameras"
    else:
        what = f"camera {camera.get('vendor_id', '?')}:{camera.get('product_id', '?')}"
        if camera.get("serial"):
            what += f", serial {camera['serial']}"
        if camera.get("port_path"):
            what += f", port {camera['port_path']}"
    times = sorted(t for r in records for t in (r.get("started_utc"), r.get("ended_utc"))
                   if isinstance(t, str))
    when = ""
    if times:
        first, last = times[0], times[-1]
        when = f"; recorded {first[:10]} {first[11:16]}"
        when += f" to {last[11:16] if last[:10] == first[:10] else last[:10] + ' ' + last[11:16]}"
        when += " UTC"
    tools = {(r.get("tool") or {}).get("version") for r in records}
    tool = records[0].get("tool") or {}
    tool_text = (f"; {tool.get('name', 'frame_stats')} {tool.get('version', '?')}"
                 if len(tools) == 1 else f"; {len(tools)} tool versions")
    if tool.get("os") and len(tools) == 1:
        tool_text += f" on {tool['os']}"
    rates = [r["frame_rate_hz"] for r in records if isinstance(r.get("frame_rate_hz"),
                                                               (int, float))]
    rate = f"; {sorted(rates)[len(rates) // 2]:.1f} frames/s" if rates else ""
    return f"{what}{when}{tool_text}{rate}; {len(records)} provenance records"
