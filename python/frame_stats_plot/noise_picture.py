"""The one-page picture of recorded frames: where the noise is and what it is.

Temporal sigma map, mean-frame deviation map with every defect class marked,
the horizontal and vertical spectrograms, the temporal spectrum of the frame
mean, both histograms and the figures, on a bare matplotlib Figure.  It
presents an `Analysis`: every number drawn was measured there.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING

import numpy as np

from .analysis import analyse
from .defect_rules import DEFAULT_THRESHOLD
from .drawing import axes, colour_limit, deviation_map, heading, log_counts, plain_text, style
from .figures import format_value
from .geometry import COLS, ROWS

if TYPE_CHECKING:
    from matplotlib.figure import Figure

FIG_WIDTH, FIG_HEIGHT = 16, 12.5  # inches

# Marker of each defect class on the deviation map: (marker, size).
CLASS_MARKERS = {"hot": ("o", 8), "cold": ("s", 8), "noisy": ("^", 9),
                 "stuck": ("X", 9), "blinking": ("D", 8)}


def _mark_classes(ax, defects, temporal):
    """Every defect pixel marked by its class, black on a white halo."""
    marks = []
    if defects is not None:
        for kind, c, r in zip(defects.kinds(), defects.columns, defects.rows):
            marks.append((kind, c, r))
    if temporal is not None:
        rows, cols, names = temporal.classes()
        marks += list(zip(names, cols, rows))
    for kind, (marker, size) in CLASS_MARKERS.items():
        cols = [c for k, c, _ in marks if k == kind]
        rows = [r for k, _, r in marks if k == kind]
        for colour, width, label in (("white", 2.6, "_halo"),
                                     ("black", 1.0, f"{kind} ({len(cols)})")):
            ax.plot(cols, rows, linestyle="none", marker=marker, markersize=size,
                    markerfacecolor="none", markeredgecolor=colour,
                    markeredgewidth=width, label=label)
    ax.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=8, framealpha=0.9,
              title="defects", title_fontsize=8, borderpad=0.4, handletextpad=0.3)


def _sigma_map(fig, ax, ax_bar, stack, temporal):
    sigma = stack.sigma_map
    top = float(np.percentile(sigma, 99.5)) if sigma is not None else 1.0
    image = ax.imshow(np.zeros((ROWS, COLS)) if sigma is None else sigma, cmap="viridis",
                      vmin=0, vmax=max(top, 0.1), interpolation="nearest", aspect="auto",
                      extent=(-0.5, COLS - 0.5, ROWS - 0.5, -0.5))
    heading(ax, "Temporal noise \u03c3\u209c of each pixel")
    ax.set_xlabel("column")
    ax.set_ylabel("row")
    bar = fig.colorbar(image, cax=ax_bar, orientation="horizontal", extend="max")
    bar.set_label("\u03c3\u209c (DN), colour scale clipped at the 99.5th percentile")


def _spectrum(ax, freq, amp, title, xlabel, pattern=None, floor=None):
    ax.plot(freq, amp, color="tab:blue", lw=1)
    heading(ax, title)
    ax.set_xlabel(xlabel)
    ax.set_ylabel("amplitude (DN)")
    ax.set_xlim(0, 0.5)
    ax.set_ylim(bottom=0)
    style(ax)
    if floor is not None:
        ax.axhline(floor, color="0.4", ls=":", lw=1, label=f"median {floor:.2f} DN")
    if pattern is not None:
        for f in pattern.harmonics:
            ax.axvline(f, color="tab:red", ls="--", lw=0.8, alpha=0.6)
        ax.plot([], [], color="tab:red", ls="--", lw=0.8,
                label=f"pattern: every {pattern.period:.4g} px, "
                      f"{pattern.amplitude:.2f} DN peak to peak")
    if floor is not None or pattern is not None:
        ax.legend(loc="upper right", fontsize=8, framealpha=0.9)


def _histogram(ax, values, title, xlabel, limits, note):
    counts, edges = np.histogram(values, bins=80)
    ax.stairs(counts, edges, fill=True, color="tab:blue", alpha=0.7, baseline=0.5)
    ax.set_yscale("log")
    ax.set_ylim(0.5, max(float(counts.max()), 1.0) * 12)
    log_counts(ax)
    for x in limits:
        ax.axvline(x, color="black", ls=":", lw=1)
    heading(ax, title)
    ax.set_xlabel(xlabel)
    ax.set_ylabel("pixels (log scale)")
    ax.grid(True, alpha=0.3)
    ax.text(0.98, 0.97, note, transform=ax.transAxes, ha="right", va="top", fontsize=8.5,
            linespacing=1.4, bbox=dict(facecolor="white", edgecolor="none", alpha=0.8))


def _table(ax, result):
    """Figures, uncorrected (as --summary prints them) beside corrected."""
    f = result.figures
    value = format_value
    ax.axis("off")
    heading(ax, "Figures (DN but counts)", fontweight="bold")
    rows = [("", "uncorrected", "corrected"),
            ("non-uniformity, all", value(result.total_fpn), value(f.dsnu)),
            ("  row part", value(f.row_fpn), value(f.dsnu_row)),
            ("  column part", value(f.col_fpn), value(f.dsnu_col)),
            ("  pixel part", value(f.pixel_fpn), value(f.dsnu_pixel)),
            ("", "", ""),
            ("frames L", value(f.frames), ""),
            ("mean level", value(f.global_mean), ""),
            ("temporal noise \u03c3\u209c", value(f.temporal_noise), ""),
            ("  meandelta \u00d7 \u221a\u03c0/2", value(f.temporal_noise_estimate), ""),
            ("hot + cold pixels", value(f.defect_count), ""),
            ("noisy / stuck / blinking", " / ".join(value(v) for v in (
                f.noisy_pixels, f.stuck_pixels, f.blinking_pixels)), "")]
    y = 0.93
    for label, a, b in rows:
        ax.text(0.0, y, label, transform=ax.transAxes, fontsize=10, va="top")
        ax.text(0.78, y, a, transform=ax.transAxes, fontsize=10, va="top", ha="right",
                family="monospace")
        ax.text(1.0, y, b, transform=ax.transAxes, fontsize=10, va="top", ha="right",
                family="monospace")
        y -= 0.062
    rules = ["Uncorrected: population \u03c3. Corrected: less the temporal",
             "noise left in the mean of L frames (\u03c3\u00b2/L), row and column",
             "parts also less the pixel part seen through a profile;",
             "unbiased (n \u2212 1)."]
    temporal = result.temporal
    if temporal is not None:
        rules.append(f"Noisy: \u03c3\u209c > {temporal.noisy_limit:.2f} DN. "
                     f"Blinking: lag-1 correlation > {temporal.blink_limit:.2f}.")
    ax.text(0.0, y - 0.01, "\n".join(rules), transform=ax.transAxes, fontsize=8.5,
            va="top", color="0.35", linespacing=1.4)


def draw_noise(source, title: str | None = None, threshold: float = DEFAULT_THRESHOLD,
               raw: bool = False) -> Figure:
    """The picture of recorded frames as a matplotlib Figure.  `source` is
    what `analyse` takes, of recorded frames; `threshold` and `raw` apply
    when it is not an Analysis yet."""
    from matplotlib.colors import Normalize
    from matplotlib.figure import Figure

    result = analyse(source, threshold, raw)
    stack = result.stack
    if stack is None:
        raise ValueError("the noise picture needs recorded frames, not a report: "
                         "draw a report with draw_report")
    if title is None:
        name = os.path.basename(os.fspath(source)) if isinstance(source, (str, os.PathLike)) \
            else ""
        title = f"Noise of recorded frames: {name}".rstrip(": ")
    report, figures, defects, temporal = (result.report, result.figures, result.defects,
                                          result.temporal)
    fig = Figure(figsize=(FIG_WIDTH, FIG_HEIGHT), dpi=100)
    fig.suptitle(plain_text(title), y=0.99, fontsize=15, fontweight="bold")

    ax_sigma = axes(fig, 0.045, 0.655, 0.315, 0.945)
    _sigma_map(fig, ax_sigma, axes(fig, 0.045, 0.6, 0.315, 0.61), stack, temporal)

    limit = colour_limit(report.deviation)
    ax_dev = axes(fig, 0.37, 0.655, 0.64, 0.945)
    image = deviation_map(ax_dev, report.deviation, Normalize(-limit, limit),
                           "Mean-frame deviation and defects")
    _mark_classes(ax_dev, defects, temporal)
    bar = fig.colorbar(image, cax=axes(fig, 0.37, 0.6, 0.64, 0.61),
                       orientation="horizontal", extend="both")
    bar.set_label(f"mean \u2212 row \u2212 column + global (DN), clipped at \u00b1{limit:.1f}")

    _table(axes(fig, 0.745, 0.6, 0.985, 0.945), result)

    for left, spectrum, pattern, name, along in (
            (0.045, result.h_spectrogram, result.h_pattern, "Horizontal", "along a row"),
            (0.37, result.v_spectrogram, result.v_pattern, "Vertical", "along a column")):
        _spectrum(axes(fig, left, 0.33, left + 0.27, 0.51), spectrum.frequency,
                  spectrum.amplitude, f"{name} spectrogram ({along})",
                  "frequency (cycles per pixel)", pattern, float(np.median(spectrum.amplitude)))
    ax_t = axes(fig, 0.705, 0.33, 0.985, 0.51)
    if result.temporal_spectrum is not None:
        _spectrum(ax_t, result.temporal_spectrum.frequency, result.temporal_spectrum.amplitude,
                  "Temporal spectrum of the frame mean", "frequency (cycles per frame)")
    else:
        heading(ax_t, "Temporal spectrum of the frame mean")
        ax_t.text(0.5, 0.5, "needs at least 4 frames", transform=ax_t.transAxes,
                  ha="center", va="center")

    if stack.sigma_map is not None:
        lim = [temporal.noisy_limit]
        _histogram(axes(fig, 0.06, 0.06, 0.46, 0.25), stack.sigma_map.ravel(),
                   "Temporal noise histogram", "\u03c3\u209c (DN)", lim,
                   f"\u03c3\u209c = {figures.temporal_noise:.3f} DN (rms over pixels)\n"
                   f"dotted: noisy above {lim[0]:.2f} DN")
    lo, hi = defects.median - defects.limit, defects.median + defects.limit
    _histogram(axes(fig, 0.545, 0.06, 0.985, 0.25), report.deviation.ravel(),
               "Mean-frame deviation histogram", "deviation (DN)", [lo, hi],
               f"dotted: cold below {lo:.2f}, hot above {hi:.2f} DN\n"
               f"({result.threshold:g} robust \u03c3)")
    return fig

