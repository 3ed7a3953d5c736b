"""The datasheet of a light series as one page: photon transfer, SNR,
linearity, dark current, the DSNU and PRNU maps and spectrograms, and the
table of figures with units and where the captures came from.  It presents
a `SeriesAnalysis`: every number drawn was measured there.
"""

from __future__ import annotations

import textwrap
from typing import TYPE_CHECKING

import numpy as np

from .datasheet import DATASHEET_NAMES, DATASHEET_TITLES, DATASHEET_UNITS, format_value
from .drawing import axes, colour_limit, heading, plain_text, style
from .light_series import SeriesAnalysis, measure_series

if TYPE_CHECKING:
    from matplotlib.figure import Figure

FIG_WIDTH, FIG_HEIGHT = 17, 22  # inches
FIT_COLOUR, DATA_COLOUR, RANGE_COLOUR = "tab:red", "tab:blue", "0.85"
UNIT_TEXT = {"e-": "e\u207b", "DN/e-": "DN/e\u207b", "e-/DN": "e\u207b/DN",
             "e-/s": "e\u207b/s", "1": ""}


def _unit(name: str) -> str:
    unit = DATASHEET_UNITS[name]
    return UNIT_TEXT.get(unit, unit)


def _note(ax, text: str) -> None:
    ax.text(0.5, 0.5, text, transform=ax.transAxes, ha="center", va="center", fontsize=10,
            color="0.35", wrap=True)


def _photon_transfer(ax, result: SeriesAnalysis) -> None:
    x, y = result.signal, result.variance
    fit = result.k_fit
    saturated = result.saturation is not None
    ax.axvspan(x[fit[0]], x[fit[-1]], color=RANGE_COLOUR,
               label="fit range: 0\u201370 % of saturation" if saturated
               else "fit range: every level (no saturation)")
    ax.plot(x, y, "o", color=DATA_COLOUR, ms=4, label="levels")
    line = np.array([0.0, x[result.saturation] if saturated else x.max()])
    ax.plot(line, result.k(line), color=FIT_COLOUR, lw=1.2,
            label=f"K = {format_value(result.datasheet.K)} DN/e\u207b (through the origin)")
    if saturated:
        ax.axvline(x[result.saturation], color="black", ls=":", lw=1,
                   label=f"saturation: {x[result.saturation]:.0f} DN above dark")
    heading(ax, "Photon transfer")
    ax.set_xlabel(r"$\mu_y - \mu_{y.dark}$ (DN)")
    ax.set_ylabel(r"$\sigma^2_y - \sigma^2_{y.dark}$ (DN$^2$)")
    ax.set_xlim(left=0)
    ax.set_ylim(bottom=0)
    style(ax)
    ax.legend(loc="upper left", fontsize=8.5, framealpha=0.9)


def _snr(ax, result: SeriesAnalysis) -> None:
    sheet = result.datasheet
    k = sheet.K
    snr = result.signal / np.sqrt(result.variance + result.dark_var)
    photons = result.photons
    if photons is not None:
        x, label, unit, efficiency = photons, r"photons per pixel $\mu_p$", "p", sheet.QE / 100
    else:
        # Without photon counts the curve is drawn against electrons.
        x, label, unit, efficiency = (result.signal / k,
                                      r"electrons per pixel $\mu_e$ (photon counts unknown)",
                                      "e", 1.0)
    last = len(x) - 1 if result.saturation is None else result.saturation
    below = np.arange(len(x)) <= last
    keep = (x > 0) & (snr > 0)
    ax.loglog(x[keep & below], snr[keep & below], "o", color=DATA_COLOUR, ms=4, label="levels")
    if np.any(keep & ~below):
        ax.loglog(x[keep & ~below], snr[keep & ~below], "o", mfc="none", color="0.5", ms=4,
                  label="beyond saturation")
    threshold = sheet.u_p_min if photons is not None else sheet.u_e_min
    grid = np.geomspace(min(x[keep].min(), threshold or np.inf) / 2, x[last], 200)
    electrons = grid * efficiency
    dark = sheet.sigma_y_dark ** 2 / k ** 2
    ax.loglog(grid, electrons / np.sqrt(dark + electrons), color=FIT_COLOUR, lw=1.2,
              label=r"fitted: $\eta\mu_p / \sqrt{\sigma^2_{y.dark}/K^2 + \eta\mu_p}$"
              if photons is not None else
              r"fitted: $\mu_e / \sqrt{\sigma^2_{y.dark}/K^2 + \mu_e}$")
    ax.loglog(grid, np.sqrt(grid), color="0.4", ls="--", lw=1,
              label=rf"ideal: $\sqrt{{\mu_{unit}}}$")
    if result.saturation is not None:
        ax.axvline(x[last], color="black", ls=":", lw=1,
                   label=f"saturation, SNR_max {format_value(sheet.SNR_max_dB)} dB")
    if threshold is not None:
        ax.axvline(threshold, color="0.4", ls="-.", lw=1,
                   label=f"threshold (SNR = 1): {threshold:.1f} "
                         f"{'p' if photons is not None else 'e' + chr(0x207b)}")
    heading(ax, "Signal-to-noise ratio")
    ax.set_xlabel(label)
    ax.set_ylabel("SNR")
    ax.grid(True, which="major", alpha=0.3)
    ax.grid(True, which="minor", alpha=0.1)
    ax.legend(loc="upper left", fontsize=8.5, framealpha=0.9)


def _linearity(ax, ax_dev, result: SeriesAnalysis) -> None:
    heading(ax, "Linearity")
    if result.linearity_x is None:
        _note(ax, "n/a: photon counts unknown and one exposure time")
        ax.set_xticks([])
        ax.set_yticks([])
        ax_dev.axis("off")
        return
    x, y = result.linearity_x, result.signal
    unit = r"photons per pixel $\mu_p$" if result.linearity_unit == "p" \
        else "exposure time (s), light held constant"
    ax.plot(x, y, "o", color=DATA_COLOUR, ms=4, label="levels")
    chosen = result.linearity_fit
    if chosen:
        ax.axvspan(x[chosen[0]], x[chosen[-1]], color=RANGE_COLOUR,
                   label="fit range: 5\u201395 % of saturation")
    if result.linearity is not None:
        line = np.array([0.0, x.max()])
        ax.plot(line, result.linearity(line), color=FIT_COLOUR, lw=1.2,
                label="fit, weights 1/signal\u00b2")
        fitted = result.linearity(x[chosen])
        ax_dev.axhline(0, color="black", lw=0.8)
        ax_dev.plot(x[chosen], (y[chosen] - fitted) / fitted * 100, "o-", color=DATA_COLOUR,
                    ms=4, lw=1)
        sheet = result.datasheet
        ax_dev.text(0.99, 0.94, f"LE_min {format_value(sheet.LE_min)} %, LE_max "
                    f"{format_value(sheet.LE_max)} %",
                    transform=ax_dev.transAxes, ha="right", va="top", fontsize=8.5,
                    bbox=dict(facecolor="white", edgecolor="none", alpha=0.8))
    else:
        _note(ax_dev, "linearity error n/a: fewer than 3 levels in the fit range")
    ax.set_ylabel(r"$\mu_y - \mu_{y.dark}$ (DN)")
    ax.set_xlim(left=0)
    ax.set_ylim(bottom=0)
    style(ax)
    ax.tick_params(labelbottom=False)
    ax.legend(loc="upper left", fontsize=8.5, framealpha=0.9)
    ax_dev.set_xlim(ax.get_xlim())
    ax_dev.set_xlabel(unit)
    ax_dev.set_ylabel("deviation (%)")
    style(ax_dev)


def _dark_current(ax_mean, ax_var, result: SeriesAnalysis) -> None:
    heading(ax_mean, "Dark current, from the means")
    heading(ax_var, "Dark current, from the variances")
    if result.dark_current_mean is None:
        for ax in (ax_mean, ax_var):
            _note(ax, "n/a: darks at one exposure time only")
            ax.set_xticks([])
            ax.set_yticks([])
        return
    t = np.array([d.exposure_s for d in result.darks])
    sheet = result.datasheet
    for ax, values, fit, text, ylabel in (
            (ax_mean, [d.mean for d in result.darks], result.dark_current_mean,
             f"{format_value(sheet.u_I_mean)} e\u207b/s ({format_value(sheet.u_I_mean_DN)} "
             "DN/s)", r"$\mu_{y.dark}$ (DN)"),
            (ax_var, [d.temporal_var for d in result.darks], result.dark_current_var,
             f"{format_value(sheet.u_I_var)} e\u207b/s ({format_value(sheet.u_I_var_DN)} "
             "DN/s)", r"$\sigma^2_{y.dark}$ (DN$^2$)")):
        ax.plot(t, values, "o", color=DATA_COLOUR, ms=4, label="darks")
        line = np.array([0.0, t.max()])
        ax.plot(line, fit(line), color=FIT_COLOUR, lw=1.2, label=f"fit: {text}")
        ax.set_ylabel(ylabel)
        ax.set_xlim(left=0)
        style(ax)
        ax.legend(loc="upper left", fontsize=8.5, framealpha=0.9)
    ax_mean.tick_params(labelbottom=False)
    ax_var.set_xlim(ax_mean.get_xlim())
    ax_var.set_xlabel("exposure time (s)")


def _map(fig, ax, ax_bar, image, title, label):
    from matplotlib.colors import Normalize
    limit = colour_limit(image)
    rows, cols = image.shape
    shown = ax.imshow(image, cmap="RdBu_r", norm=Normalize(-limit, limit),
                      interpolation="nearest", aspect="auto",
                      extent=(-0.5, cols - 0.5, rows - 0.5, -0.5))
    heading(ax, title)
    ax.set_xlabel("column")
    ax.set_ylabel("row")
    bar = fig.colorbar(shown, cax=ax_bar, orientation="horizontal", extend="both")
    bar.set_label(f"{label}, colour scale clipped at \u00b1{limit:.3g}")


def _spectrogram(ax, spatial, dsnu: bool, gain: float) -> None:
    scale = 1 / gain if dsnu else 1.0
    h, v = (spatial.dsnu_h, spatial.dsnu_v) if dsnu else (spatial.prnu_h, spatial.prnu_v)
    ax.plot(spatial.h_frequency, h * scale, color="tab:blue", lw=1,
            label="horizontal (along a row)")
    ax.plot(spatial.v_frequency, v * scale, color="tab:orange", lw=1,
            label="vertical (along a column)")
    heading(ax, f"{'DSNU' if dsnu else 'PRNU'} spectrogram")
    ax.set_xlabel("frequency (cycles per pixel)")
    ax.set_ylabel("amplitude (e\u207b)" if dsnu else "amplitude (% of the signal)")
    ax.set_xlim(0, 0.5)
    # Room above the curves for the legend.
    ax.set_ylim(0, 1.3 * max(float(np.max(h * scale)), float(np.max(v * scale)), 1e-9))
    style(ax)
    ax.legend(loc="upper right", fontsize=8.5, framealpha=0.9)


# The table's groups: a heading, then the figures under it.
TABLE_GROUPS = (
    ("Dark and gain", ("u_y_dark", "sigma_y_dark", "sigma_d", "K", "inverse_K", "K_fit_min",
                       "K_fit_max", "K_fit_levels", "levels")),
    ("Sensitivity", ("R", "QE", "u_e_min", "u_p_min")),
    ("Saturation and dynamic range", ("u_y_sat", "u_e_sat", "u_p_sat", "SNR_max",
                                      "SNR_max_dB", "SNR_max_bit", "DR", "DR_dB", "DR_bit")),
    ("Linearity", ("LE_min", "LE_max")),
    ("Dark current", ("u_I_mean", "u_I_mean_DN", "u_I_var", "u_I_var_DN")),
    ("Non-uniformity", tuple(n for n in DATASHEET_NAMES if n.startswith(("DSNU", "PRNU")))),
)


def _table(ax, result: SeriesAnalysis) -> None:
    ax.axis("off")
    heading(ax, "Figures (EMVA 1288 Release 4.0)", fontweight="bold", fontsize=12)
    y, step = 1.0, 0.0178
    columns = (0.0, 0.47, 0.49, 0.63)  # name, value (right edge), unit, what
    for group, names in TABLE_GROUPS:
        y -= 0.4 * step
        ax.text(columns[0], y, group, transform=ax.transAxes, fontsize=10, va="top",
                fontweight="bold")
        y -= step
        for name in names:
            ax.text(columns[0], y, name, transform=ax.transAxes, fontsize=9.5, va="top",
                    family="monospace")
            ax.text(columns[1], y, format_value(getattr(result.datasheet, name)),
                    transform=ax.transAxes, fontsize=9.5, va="top", ha="right",
                    family="monospace")
            ax.text(columns[2], y, _unit(name), transform=ax.transAxes, fontsize=9.5, va="top")
            ax.text(columns[3], y, DATASHEET_TITLES.get(name, ""), transform=ax.transAxes,
                    fontsize=8.5, va="top", color="0.35")
            y -= step
    if result.notes:
        wrapped = []
        for note in result.notes:
            wrapped += textwrap.wrap(f"Note: {note}", 70)
        ax.text(0.0, y - 0.5 * step, "\n".join(wrapped), transform=ax.transAxes, fontsize=8.5,
                va="top", color="0.25", linespacing=1.35)


def _count(n: int, what: str) -> str:
    return f"{n} {what}{'' if n == 1 else 's'}"


def describe_series(result: SeriesAnalysis) -> str:
    """One line that says what the series is: its size, levels, darks and
    the captures of the spatial figures."""
    d = result.descriptor
    exposures = sorted({s.capture.exposure_ns for s in result.levels})
    times = ", ".join("%g ms" % (t * 1e-6) for t in exposures[:3])
    if len(exposures) > 3:
        times = f"{len(exposures)} exposure times from {exposures[0] * 1e-6:g} ms to " \
                f"{exposures[-1] * 1e-6:g} ms"
    spatial = result.spatial
    return (f"{d.width} \u00d7 {d.height} pixels, {d.bits} bits (descriptor release "
            f"{d.version or 'not given'}); {_count(len(result.levels), 'bright level')} at "
            f"{times}, {_count(len(result.darks), 'dark')}; DSNU and PRNU from "
            f"{spatial.bright.frames} bright (line {spatial.bright.capture.line}) and "
            f"{spatial.dark.frames} dark frames "
            f"(line {spatial.dark.capture.line}), {spatial.bright_left_out} and "
            f"{spatial.dark_left_out} defect pixels left out")


def draw_datasheet(source, title: str | None = None, provenance: str | None = None) -> Figure:
    """The datasheet as a matplotlib Figure.  `source` is a SeriesAnalysis,
    or what `measure_series` takes; `provenance`, a line that says where the
    captures came from, goes under the title."""
    from matplotlib.figure import Figure

    result = source if isinstance(source, SeriesAnalysis) else measure_series(source)
    if title is None:
        title = f"EMVA 1288 datasheet: {result.descriptor.path}"
    fig = Figure(figsize=(FIG_WIDTH, FIG_HEIGHT), dpi=100)
    fig.suptitle(plain_text(title), y=0.993, fontsize=16, fontweight="bold")
    lines = [describe_series(result)] + ([provenance] if provenance else [])
    fig.text(0.5, 0.972, plain_text("\n".join(lines)), ha="center", va="top", fontsize=10,
             color="0.2", linespacing=1.5)
    a, b = (0.055, 0.335), (0.395, 0.675)
    _photon_transfer(axes(fig, a[0], 0.735, a[1], 0.925), result)
    _snr(axes(fig, b[0], 0.735, b[1], 0.925), result)
    _linearity(axes(fig, a[0], 0.555, a[1], 0.675), axes(fig, a[0], 0.48, a[1], 0.55), result)
    _dark_current(axes(fig, b[0], 0.595, b[1], 0.675), axes(fig, b[0], 0.48, b[1], 0.56),
                  result)
    spatial = result.spatial
    gain = result.datasheet.K
    dark_image = (spatial.dark.mean_image - spatial.dark.mean) / gain
    prnu_image = ((spatial.bright.mean_image - spatial.dark.mean_image) / spatial.signal
                  - 1) * 100
    _map(fig, axes(fig, a[0], 0.25, a[1], 0.42), axes(fig, a[0], 0.212, a[1], 0.22),
         dark_image, "DSNU map: the dark mean image less its mean", "e\u207b")
    _map(fig, axes(fig, b[0], 0.25, b[1], 0.42), axes(fig, b[0], 0.212, b[1], 0.22),
         prnu_image, "PRNU map: bright less dark, relative to its mean", "%")
    _spectrogram(axes(fig, a[0], 0.035, a[1], 0.165), spatial, True, gain)
    _spectrogram(axes(fig, b[0], 0.035, b[1], 0.165), spatial, False, gain)
    _table(axes(fig, 0.725, 0.035, 0.99, 0.925), result)
    return fig
