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
from .clipping import DEFAULT_BIT_DEPTH
from .defect_rules import DEFAULT_THRESHOLD
from .drawing import axes, colour_limit, deviation_map, heading, log_counts, plain_text, style
from .figures import format_value
from .geometry import COLS, ROWS
from .provenance import title_line

if TYPE_CHECKING:
    from matplotlib.figure import Figure

FIG_WIDTH, FIG_HEIGHT = 16, 12.5  # inches

# Marker of each defect class on the deviation map: (marker, size).
CLASS_MARKERS = {"hot": ("o", 8), "cold": ("s", 8), "saturated": ("*", 10),
                 "clipped": ("v", 8), "noisy": ("^", 9), "stuck": ("X", 9),
                 "blinking": ("D", 8)}


def _mark_classes(ax, defects, classes):
    """Every defect pixel marked by its class, black on a white halo."""
    marks = []
    if defects is not None:
        for kind, c, r in zip(defects.kinds(), defects.columns, defects.rows):
            marks.append((kind, c, r))
    if classes is not None:
        rows, cols, names = classes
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


def _nothing(ax, title, why):
    """A titled panel that says why it is empty."""
    heading(ax, title)
    ax.text(0.5, 0.5, why, transform=ax.transAxes, ha="center", va="center")


def _histogram(ax, values, title, xlabel, limits, note, span=None):
    """A histogram of `values` on a log scale, with dotted lines at
    `limits`; values beyond `span` (low, high) are piled at its ends."""
    if span is not None:
        values = np.clip(values, *span)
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

    def several(*names):
        return " / ".join(value(getattr(f, name)) for name in names)

    ax.axis("off")
    heading(ax, "Figures (DN but counts)", fontweight="bold")
    rows = [("", "uncorrected", "corrected"),
            ("non-uniformity, all", value(f.total_fpn), value(f.dsnu)),
            ("  row part", value(f.row_fpn), value(f.dsnu_row)),
            ("  column part", value(f.col_fpn), value(f.dsnu_col)),
            ("  pixel part", value(f.pixel_fpn), value(f.dsnu_pixel)),
            ("", "", ""),
            ("frames L", value(f.frames), ""),
            ("mean level", value(f.global_mean), ""),
            (r"temporal noise $\sigma_{y.dark}$ (EMVA)", value(f.temporal_noise), ""),
            (r"  of the stack, $\sigma_{y.stack}$", value(f.temporal_noise_stack), ""),
            ("  meandelta \u00d7 \u221a\u03c0/2", value(f.temporal_noise_estimate), ""),
            ("  moving whole rows", value(f.temporal_row_noise), ""),
            ("  moving whole columns", value(f.temporal_col_noise), ""),
            ("  moving the whole frame", value(f.temporal_frame_noise), ""),
            ("hot + cold pixels", value(f.defect_count), ""),
            ("noisy / stuck / blinking", several("noisy_pixels", "stuck_pixels",
                                                 "blinking_pixels"), ""),
            ("saturated / clipped pixels", several("saturated_pixels", "clipped_pixels"), ""),
            ("samples at 0 / top code", several("zero_samples", "top_code_samples"), "")]
    y = 0.93
    for label, a, b in rows:
        ax.text(0.0, y, label, transform=ax.transAxes, fontsize=9.5, va="top")
        ax.text(0.78, y, a, transform=ax.transAxes, fontsize=9.5, va="top", ha="right",
                family="monospace")
        ax.text(1.0, y, b, transform=ax.transAxes, fontsize=9.5, va="top", ha="right",
                family="monospace")
        y -= 0.046
    rules = ["Uncorrected: population \u03c3, defect pixels left out. Corrected:",
             "less the temporal noise left in the mean of L frames, row",
             "and column parts also less the pixel part seen through a",
             "profile; unbiased (n \u2212 1)."]
    temporal = result.temporal
    if temporal is not None:
        rules.append(f"Noisy: \u03c3\u209c > {temporal.noisy_limit:.2f} DN. "
                     f"Blinking: lag-1 correlation > {temporal.blink_limit:.2f}.")
    ax.text(0.0, y - 0.01, "\n".join(rules), transform=ax.transAxes, fontsize=8.5,
            va="top", color="0.35", linespacing=1.4)


def draw_noise(source, title: str | None = None, threshold: float = DEFAULT_THRESHOLD,
               raw: bool = False, bit_depth: int = DEFAULT_BIT_DEPTH) -> Figure:
    """The picture of recorded frames as a matplotlib Figure.  `source` is
    what `analyse` takes, of recorded frames; `threshold`, `raw` and
    `bit_depth` apply when it is not an Analysis yet.  Under the title, the
    capture's provenance record, if there is one."""
    from matplotlib.colors import Normalize
    from matplotlib.figure import Figure

    result = analyse(source, threshold, raw, bit_depth)
    stack = result.stack
    if stack is None:
        raise ValueError("the noise picture needs recorded frames, not a report: "
                         "draw a report with draw_report")
    if title is None:
        name = os.path.basename(os.fspath(source)) if isinstance(source, (str, os.PathLike)) \
            else ""
        title = f"Noise of recorded frames: {name}".rstrip(": ")
    figures, defects, temporal = result.figures, result.defects, result.temporal
    deviation = result.split.deviation
    fig = Figure(figsize=(FIG_WIDTH, FIG_HEIGHT), dpi=100)
    fig.suptitle(plain_text(title), y=0.99, fontsize=15, fontweight="bold")
    if result.provenance is not None:
        fig.text(0.5, 0.964, plain_text(title_line(result.provenance)), ha="center",
                 va="top", fontsize=10.5, color="0.25")

    ax_sigma = axes(fig, 0.045, 0.655, 0.315, 0.93)
    _sigma_map(fig, ax_sigma, axes(fig, 0.045, 0.6, 0.315, 0.61), stack, temporal)

    limit = colour_limit(deviation, ~result.split.left_out)
    ax_dev = axes(fig, 0.37, 0.655, 0.64, 0.93)
    image = deviation_map(ax_dev, deviation, Normalize(-limit, limit),
                           "Mean-frame deviation and defects")
    _mark_classes(ax_dev, defects, result.classes())
    bar = fig.colorbar(image, cax=axes(fig, 0.37, 0.6, 0.64, 0.61),
                       orientation="horizontal", extend="both")
    bar.set_label(f"mean \u2212 row \u2212 column + global (DN), clipped at \u00b1{limit:.1f}")

    _table(axes(fig, 0.745, 0.6, 0.985, 0.93), result)

    for left, spectrum, pattern, name, along in (
            (0.045, result.h_spectrogram, result.h_pattern, "Horizontal", "along a row"),
            (0.37, result.v_spectrogram, result.v_pattern, "Vertical", "along a column")):
        ax = axes(fig, left, 0.33, left + 0.27, 0.51)
        if spectrum is None:
            _nothing(ax, f"{name} spectrogram ({along})", "no pixels left to measure")
            continue
        _spectrum(ax, spectrum.frequency, spectrum.amplitude, f"{name} spectrogram ({along})",
                  "frequency (cycles per pixel)", pattern, float(np.median(spectrum.amplitude)))
    ax_t = axes(fig, 0.705, 0.33, 0.985, 0.51)
    if result.temporal_spectrum is not None:
        _spectrum(ax_t, result.temporal_spectrum.frequency, result.temporal_spectrum.amplitude,
                  "Temporal spectrum of the frame mean", "frequency (cycles per frame)")
    else:
        _nothing(ax_t, "Temporal spectrum of the frame mean", "needs at least 4 frames")

    if stack.sigma_map is not None:
        lim = [temporal.noisy_limit]
        _histogram(axes(fig, 0.06, 0.06, 0.46, 0.25), stack.sigma_map.ravel(),
                   "Temporal noise histogram", "\u03c3\u209c (DN)", lim,
                   f"rms over pixels {figures.temporal_noise_stack:.3f} DN "
                   "(\u03c3\u209c of the stack)\n"
                   f"dotted: noisy above {lim[0]:.2f} DN")
    lo, hi = defects.median - defects.limit, defects.median + defects.limit
    # Far defects (a saturated pixel lies 60,000 DN off) are piled at the
    # ends, so that the spread of the others shows.
    reach = max(3 * limit, 1.5 * defects.limit)
    span = (defects.median - reach, defects.median + reach)
    beyond = int(np.count_nonzero((deviation < span[0]) | (deviation > span[1])))
    _histogram(axes(fig, 0.545, 0.06, 0.985, 0.25), deviation.ravel(),
               "Mean-frame deviation histogram", "deviation (DN)", [lo, hi],
               f"dotted: cold below {lo:.2f}, hot above {hi:.2f} DN\n"
               f"({result.threshold:g} robust \u03c3)"
               + (f"\n{beyond} pixels beyond, piled at the ends" if beyond else ""), span)
    return fig

