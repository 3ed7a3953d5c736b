"""Pictures of frame_stats reports: one report, or two side by side.

They present an `Analysis` (a report's, or recorded frames' own report):
every number drawn was measured there.
"""

from __future__ import annotations

import math
import os
from typing import TYPE_CHECKING

import numpy as np

from .analysis import analyse
from .defect_rules import DEFAULT_THRESHOLD
from .drawing import (DEVIATION_CMAP, axes, colour_limit, deviation_map, log_counts,
                      plain_text, style, heading)
from .figures import MEANDELTA_TO_SIGMA, format_change, format_value
from .geometry import COLS, ROWS

if TYPE_CHECKING:
    from matplotlib.figure import Figure

FIG_WIDTH, FIG_HEIGHT = 16, 13.5  # inches, at 100 dpi for PNG
COLOUR_A, COLOUR_B = "tab:blue", "tab:orange"

# Labels of the figures in the pictures, in the order of FIGURE_NAMES.
FIGURE_LABELS = {
    "frames": "Frames analysed (type 0)",
    "global_mean": "Global mean level (DN)",
    "row_fpn": "Row FPN, \u03c3 of row profile (DN)",
    "col_fpn": "Column FPN, \u03c3 of column profile (DN)",
    "pixel_fpn": "Pixel FPN, \u03c3 of pixel deviation (DN)",
    "mean_meandelta": "Mean meandelta, frames 2 on (DN)",
    "temporal_noise_estimate": "Temporal noise \u03c3, estimate (DN)",
    "defect_count": "Defect pixels",
}

NOTE = ("\u03c3: population standard deviation. FPN: fixed-pattern noise.\n"
        "Temporal noise estimate = mean meandelta \u00d7 \u221a\u03c0 / 2, valid for\n"
        "Gaussian noise. Defect pixels: deviation more than K robust \u03c3\n"
        "(1.4826 \u00d7 median absolute deviation, at least 0.1 DN) from the\n"
        "median. n/a: the report holds too few frames for this figure.")
CORRECTED_NOTE = ("\nCorrected: unbiased part of the mean frame's spread less the\n"
                  "temporal noise left in it, (estimate)\u00b2 / frames.")


def _histogram_edges(limit):
    """Bin edges over +-3 colour limits, centred on multiples of 0.1 DN.

    The report gives deviations to 0.1 DN, so bins that are whole multiples
    of that step and centred on its values do not alias.
    """
    extent = 3.0 * limit
    step = 0.1 * max(1, math.ceil(extent / 0.1 / 60))
    half = math.ceil(extent / step - 1e-9)
    return (np.arange(-half, half + 2) - 0.5) * step


def _mark_defects(ax, defects, legend=True, pinned=None):
    """Rings round hot defect pixels, squares round cold ones; stars round
    saturated pixels and triangles round clipped ones, where `pinned`
    (the analysis' classes) holds any."""
    if defects is None:
        return
    kinds = np.array(defects.kinds())
    marks = [(kind, marker, defects.columns[kinds == kind], defects.rows[kinds == kind])
             for kind, marker in (("hot", "o"), ("cold", "s"))]
    if pinned is not None:
        rows, cols, names = pinned
        marks += [(kind, marker, cols[names == kind], rows[names == kind])
                  for kind, marker in (("saturated", "*"), ("clipped", "v"))
                  if np.any(names == kind)]
    for kind, marker, cols, rows in marks:
        # A white halo under the black outline shows on dark and light pixels.
        for colour, width, label in (("white", 2.6, "_halo"),
                                     ("black", 1.0, f"{kind} defect ({len(cols)})")):
            ax.plot(cols, rows, linestyle="none", marker=marker, markersize=8,
                    markerfacecolor="none", markeredgecolor=colour, markeredgewidth=width,
                    label=label)
    if legend and (defects.count or len(marks) > 2):
        ax.legend(loc="lower left", fontsize=8, framealpha=0.85, borderpad=0.4,
                  handletextpad=0.3)


def _figure_table(ax, names, columns, top=0.93, step=0.085, note=None):
    """Rows of label and values, right-aligned in the given x positions."""
    ax.axis("off")
    y = top
    for name, *values in names:
        ax.text(0.0, y, FIGURE_LABELS.get(name, name), transform=ax.transAxes,
                fontsize=11, va="top")
        for x, value in zip(columns, values):
            ax.text(x, y, value, transform=ax.transAxes, fontsize=11, va="top",
                    ha="right", family="monospace")
        y -= step
    if note:
        ax.text(0.0, y - 0.02, note, transform=ax.transAxes, fontsize=9, va="top",
                color="0.35", linespacing=1.4)


# --- one report --------------------------------------------------------------

def _figures_panel(ax, report, figures, defects):
    heading(ax, "Figures from the report", fontweight="bold")
    if report.frames:
        span = f"{report.frame_index[0]} to {report.frame_index[-1]}"
    else:
        span = "none"
    rows = [(name, "", format_value(getattr(figures, name))) for name in FIGURE_LABELS]
    rows.insert(1, ("Frame indices", "", span))
    if defects is not None:
        rows[-1] = (f"Defect pixels (beyond {defects.threshold:g} \u03c3 = "
                    f"{defects.limit:.2f} DN)", "", rows[-1][2])
    # Fixed-pattern noise as measured beside it corrected for the temporal
    # noise still in the mean of the frames.
    rows.insert([r[0] for r in rows].index("row_fpn"), ("", "measured", "corrected"))
    for name, short, corrected in (("row_fpn", "Row FPN \u03c3 (DN)", "dsnu_row"),
                                   ("col_fpn", "Column FPN \u03c3 (DN)", "dsnu_col"),
                                   ("pixel_fpn", "Pixel FPN \u03c3 (DN)", "dsnu_pixel")):
        k = [r[0] for r in rows].index(name)
        rows[k] = (short, format_value(getattr(figures, name)),
                   format_value(getattr(figures, corrected)))
    _figure_table(ax, rows, [0.78, 1.0], step=0.072, note=NOTE + CORRECTED_NOTE)


def _envelope(x, y, bins=2000):
    """A long series cut to the lowest and highest value of each of `bins`
    runs: drawn as a line it covers the same pixels, at a fraction of the
    cost and file size."""
    if len(x) <= 2 * bins:
        return x, y
    starts = np.linspace(0, len(x), bins, endpoint=False).astype(np.int64)
    low = np.minimum.reduceat(y, starts)
    high = np.maximum.reduceat(y, starts)
    return np.repeat(x[starts], 2), np.column_stack((low, high)).ravel()


def _frame_plots(ax_mean, ax_delta, report):
    heading(ax_mean, "Per-frame mean level")
    ax_mean.set_ylabel("frame mean (DN)")
    heading(ax_delta, "Mean absolute change from the previous type-0 frame (meandelta)")
    ax_delta.set_ylabel("meandelta (DN)")
    ax_delta.set_xlabel("frame index")
    for ax in (ax_mean, ax_delta):
        style(ax)
    marker = "." if report.frames <= 400 else None
    lw = 1.0 if report.frames <= 2000 else 0.5
    if report.frames:
        ax_mean.plot(*_envelope(report.frame_index, report.frame_mean), color="tab:blue",
                     lw=lw, marker=marker, ms=4)
    else:
        ax_mean.text(0.5, 0.5, "no type-0 frames in this report",
                     transform=ax_mean.transAxes, ha="center", va="center")
    if report.frames >= 2:
        ax_delta.plot(*_envelope(report.frame_index[1:], report.meandelta[1:]),
                      color="tab:orange",
                      lw=lw, marker=marker, ms=4)
        sec = ax_delta.secondary_yaxis(
            "right", functions=(lambda v: v * MEANDELTA_TO_SIGMA,
                                lambda s: s / MEANDELTA_TO_SIGMA))
        sec.set_ylabel("\u03c3 estimate (DN)")
    else:
        ax_delta.text(0.5, 0.5, "needs at least two frames",
                      transform=ax_delta.transAxes, ha="center", va="center")
    ax_mean.tick_params(labelbottom=False)


def _pixel_plots(ax_col, ax_heat, ax_row, ax_bar, report, defects, kept, pinned):
    from matplotlib.colors import Normalize
    from matplotlib.ticker import MaxNLocator
    limit = colour_limit(report.deviation, kept)
    image = deviation_map(ax_heat, report.deviation, Normalize(-limit, limit),
                           "Pixel deviation map (mean \u2212 row \u2212 col + global)")
    _mark_defects(ax_heat, defects, pinned=pinned)
    bar = ax_heat.figure.colorbar(image, cax=ax_bar, orientation="horizontal",
                                  extend="both")
    bar.set_label(f"pixel deviation (DN); colour scale clipped at \u00b1{limit:.1f} DN"
                  " (0.5th and 99.5th percentiles)")

    ax_col.plot(np.arange(COLS), report.col_profile, color="tab:green", lw=1)
    heading(ax_col, "Column profile (mean of each column of the mean frame)")
    ax_col.set_ylabel("column mean (DN)")
    ax_col.tick_params(labelbottom=False)

    ax_row.plot(report.row_profile, np.arange(ROWS), color="tab:purple", lw=1)
    heading(ax_row, "Row profile\n(mean of each row)")
    ax_row.set_xlabel("row mean (DN)")
    ax_row.tick_params(labelleft=False)
    ax_row.xaxis.set_major_locator(MaxNLocator(nbins=3, steps=[1, 2, 5, 10]))
    ax_row.tick_params(axis="x", labelrotation=45)
    for ax in (ax_col, ax_row):
        style(ax)


def _histogram(ax_hist, report, figures, defects, kept):
    import matplotlib
    from matplotlib.collections import PolyCollection
    from matplotlib.colors import Normalize
    limit = colour_limit(report.deviation, kept)
    norm = Normalize(-limit, limit)
    cm = matplotlib.colormaps[DEVIATION_CMAP]
    values = report.deviation.ravel()
    counts, edges = np.histogram(values, bins=_histogram_edges(limit))
    # The bars, in one collection, take the heat map's colours, so the two
    # read together.
    shown = counts > 0
    left, right, height = edges[:-1][shown], edges[1:][shown], counts[shown]
    bottom = np.full(left.shape, 0.5)  # below 1 on the log scale
    bars = np.stack([np.column_stack(corner) for corner in
                     ((left, bottom), (left, height), (right, height), (right, bottom))],
                    axis=1)
    ax_hist.add_collection(PolyCollection(bars, facecolors=cm(norm((left + right) / 2)),
                                          edgecolors="0.3", linewidths=0.3))
    ax_hist.set_yscale("log")
    ax_hist.set_xlim(edges[0] - 0.5 * (edges[1] - edges[0]),
                     edges[-1] + 0.5 * (edges[1] - edges[0]))
    for x in (-limit, limit):
        ax_hist.axvline(x, color="0.3", ls="--", lw=0.8)
    heading(ax_hist, "Pixel deviation histogram")
    ax_hist.set_xlabel("pixel deviation (DN)")
    ax_hist.set_ylabel("pixels (log scale)")
    log_counts(ax_hist)
    below = int(np.count_nonzero(values < edges[0]))
    above = int(np.count_nonzero(values > edges[-1]))
    notes = [f"\u03c3 = {format_value(figures.pixel_fpn)} DN",
             f"dashed: colour limits \u00b1{limit:.1f} DN"]
    if defects is not None:
        lo, hi = defects.median - defects.limit, defects.median + defects.limit
        for x in (lo, hi):
            if edges[0] <= x <= edges[-1]:
                ax_hist.axvline(x, color="black", ls=":", lw=1.0)
        notes.append(f"dotted: defect limits {lo:.2f} and {hi:.2f} DN")
    if below:
        notes.append(f"{below} pixels below {edges[0]:.1f} DN (min {values.min():.1f})")
    if above:
        notes.append(f"{above} pixels above {edges[-1]:.1f} DN (max {values.max():.1f})")
    ax_hist.text(0.98, 0.97, "\n".join(notes), transform=ax_hist.transAxes,
                 ha="right", va="top", fontsize=9, linespacing=1.4,
                 bbox=dict(facecolor="white", edgecolor="none", alpha=0.8))
    ax_hist.grid(True, alpha=0.3)
    # Headroom on the log scale keeps the tallest bars clear of the notes.
    ax_hist.set_ylim(0.5, max(float(counts.max()), 1.0) * 12)


def _name(source) -> str | None:
    """The file name of a source given by its path."""
    if isinstance(source, (str, os.PathLike)):
        return os.path.basename(os.fspath(source))
    return None


def draw_report(source, title: str | None = None, threshold: float = DEFAULT_THRESHOLD,
                raw: bool = False) -> Figure:
    """The picture of one report (or of recorded frames' own report) as a
    matplotlib Figure.  `source` is what `analyse` takes; `threshold` and
    `raw` apply when it is not an Analysis yet.

    The axes sit at fixed places: the figure has a fixed size, and a layout
    engine would cost another pass over every text on each save.
    """
    from matplotlib.figure import Figure

    result = analyse(source, threshold, raw)
    if title is None:
        title = f"frame_stats report: {_name(source) or ''}".rstrip(": ")
    # The profiles and deviation as split with defect pixels left out.
    report, figures, defects = result.split_report(), result.figures, result.defects
    kept = result.kept()
    fig = Figure(figsize=(FIG_WIDTH, FIG_HEIGHT), dpi=100)
    fig.suptitle(plain_text(title), y=0.99, fontsize=15, fontweight="bold")

    ax_mean = axes(fig, 0.055, 0.855, 0.595, 0.948)
    ax_delta = axes(fig, 0.055, 0.728, 0.595, 0.821, sharex=ax_mean)
    _frame_plots(ax_mean, ax_delta, report)
    _figures_panel(axes(fig, 0.685, 0.69, 0.985, 0.948), report, figures, defects)

    ax_heat = axes(fig, 0.055, 0.105, 0.58, 0.525)
    ax_col = axes(fig, 0.055, 0.56, 0.58, 0.655, sharex=ax_heat)
    ax_row = axes(fig, 0.592, 0.105, 0.68, 0.525, sharey=ax_heat)
    ax_bar = axes(fig, 0.055, 0.042, 0.58, 0.056)
    _pixel_plots(ax_col, ax_heat, ax_row, ax_bar, report, defects, kept, result.classes())
    _histogram(axes(fig, 0.745, 0.105, 0.985, 0.615), report, figures, defects, kept)
    return fig


# --- two reports -------------------------------------------------------------

def _profile_overlay(ax, x, a, b, names, text, xlabel):
    ax.plot(x, a, color=COLOUR_A, lw=1, label=f"A: {names[0]}")
    ax.plot(x, b, color=COLOUR_B, lw=1, label=f"B: {names[1]}")
    heading(ax, text)
    ax.set_xlabel(xlabel)
    ax.set_ylabel("mean (DN)")
    ax.legend(loc="best", fontsize=8, framealpha=0.85)
    style(ax)


def draw_comparison(source_a, source_b, names: list[str] | None = None,
                    title: str | None = None, threshold: float = DEFAULT_THRESHOLD,
                    raw: bool = False) -> Figure:
    """A and B side by side as a matplotlib Figure; `names` label A and B
    (by default their file names, or "A" and "B").  The sources are what
    `analyse` takes; `threshold` and `raw` apply to those not analysed yet."""
    from matplotlib.colors import Normalize
    from matplotlib.figure import Figure

    results = [analyse(s, threshold, raw) for s in (source_a, source_b)]
    if names is None:
        names = [_name(source_a) or "A", _name(source_b) or "B"]
    if title is None:
        title = f"frame_stats comparison: A = {names[0]}, B = {names[1]}"
    names = [plain_text(n) for n in names]
    report_a, report_b = (r.split_report() for r in results)
    kept_a, kept_b = (r.kept() for r in results)
    defects = [r.defects for r in results]
    figures = [r.figures for r in results]
    threshold = results[0].threshold
    diff = report_b.deviation - report_a.deviation

    fig = Figure(figsize=(FIG_WIDTH, 14), dpi=100)
    fig.suptitle(plain_text(title), y=0.99, fontsize=15, fontweight="bold")

    _profile_overlay(axes(fig, 0.05, 0.775, 0.60, 0.945), np.arange(COLS),
                     report_a.col_profile, report_b.col_profile, names,
                     "Column profiles (mean of each column)", "column")
    _profile_overlay(axes(fig, 0.66, 0.775, 0.985, 0.945), np.arange(ROWS),
                     report_a.row_profile, report_b.row_profile, names,
                     "Row profiles (mean of each row)", "row")

    # One colour scale for all three maps, so that they read against each other.
    both = None if kept_a is None or kept_b is None else kept_a & kept_b
    limit = max(colour_limit(report_a.deviation, kept_a),
                colour_limit(report_b.deviation, kept_b), colour_limit(diff, both))
    norm = Normalize(-limit, limit)
    maps = [axes(fig, left, 0.41, left + 0.285, 0.71) for left in (0.05, 0.375, 0.70)]
    for ax, report, d, result, label in zip(maps, (report_a, report_b), defects, results,
                                            ("A", "B")):
        deviation_map(ax, report.deviation, norm, f"A: {names[0]}" if label == "A"
                       else f"B: {names[1]}")
        _mark_defects(ax, d, pinned=result.classes())
    image = deviation_map(maps[2], diff, norm, "B \u2212 A: change of the pixel deviation")
    for ax in maps[1:]:
        ax.set_ylabel("")
    bar = fig.colorbar(image, cax=axes(fig, 0.05, 0.342, 0.985, 0.355),
                       orientation="horizontal", extend="both")
    bar.set_label(f"pixel deviation (DN), one scale for all three maps, clipped at "
                  f"\u00b1{limit:.1f} DN; rings: hot defects, squares: cold defects")

    ax_table = axes(fig, 0.01, 0.02, 0.53, 0.27)
    heading(ax_table, f"Figures (defects beyond {threshold:g} robust \u03c3)",
                       fontweight="bold")
    rows = [("", "A", "B", "change B \u2212 A")]
    for name in FIGURE_LABELS:
        a, b = (getattr(f, name) for f in figures)
        rows.append((name, format_value(a), format_value(b), format_change(a, b)))
    _figure_table(ax_table, rows, [0.64, 0.81, 1.0], top=1.0, step=0.085, note=NOTE)

    ax_hist = axes(fig, 0.62, 0.05, 0.985, 0.27)
    edges = _histogram_edges(max(colour_limit(report_a.deviation, kept_a),
                                 colour_limit(report_b.deviation, kept_b)))
    for report, colour, label in ((report_a, COLOUR_A, "A"), (report_b, COLOUR_B, "B")):
        ax_hist.hist(np.clip(report.deviation.ravel(), edges[0], edges[-1]), bins=edges,
                     log=True, histtype="step", color=colour, lw=1.2, label=label)
    heading(ax_hist, "Pixel deviation histograms (outliers piled at the ends)")
    ax_hist.set_xlabel("pixel deviation (DN)")
    ax_hist.set_ylabel("pixels (log scale)")
    log_counts(ax_hist)
    ax_hist.legend(loc="upper right", fontsize=9)
    ax_hist.grid(True, alpha=0.3)
    return fig


