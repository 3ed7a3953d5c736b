"""What every picture of frame_stats_plot shares: axes at fixed places,
titles, styles, the deviation map and its colour scale, and the output.

Pictures are drawn on a bare matplotlib Figure (no pyplot, no display) and
saved into memory, so that a file is only written once the picture is whole.
"""

from __future__ import annotations

import io
import os

import numpy as np

from .geometry import COLS, ROWS

OUTPUT_FORMATS = {".png": "png", ".svg": "svg", ".pdf": "pdf"}
DEVIATION_CMAP = "RdBu_r"


def plain_text(text: str) -> str:
    """Text that matplotlib shows as it is ("$" would start mathtext)."""
    return text.replace("$", r"\$")


def colour_limit(dev: np.ndarray, kept: np.ndarray | None = None) -> float:
    """Symmetric colour-scale limit that ignores the outer 0.5 % each side
    of the pixels `kept` (all if None or none), so that neither a few
    defects nor a clipped row flatten the picture."""
    if kept is not None and kept.any():
        dev = dev[kept]
    lo, hi = np.percentile(dev, [0.5, 99.5])
    return max(-lo, hi, 0.1)  # 0.1 DN is the report's resolution


def heading(ax, text: str, **kwargs) -> None:
    """A title on the left above the axes.  Its place is given, so that
    matplotlib does not measure every tick label to place it on each draw."""
    ax.set_title(text, loc="left", y=1.0, pad=6, **kwargs)


def log_counts(ax) -> None:
    """Pixel counts on a log axis as plain numbers (1, 10, 100, ...), which
    also spares matplotlib typesetting powers of ten."""
    from matplotlib.ticker import FormatStrFormatter, NullFormatter
    ax.yaxis.set_major_formatter(FormatStrFormatter("%g"))
    ax.yaxis.set_minor_formatter(NullFormatter())


def style(ax) -> None:
    """A light grid, and plain numbers on the axes (no offset)."""
    ax.grid(True, alpha=0.3)
    ax.ticklabel_format(useOffset=False, style="plain")


def deviation_map(ax, dev: np.ndarray, norm, text: str):
    """A deviation map (rows down, columns across) on `ax`, titled `text`;
    returns its image, for a colour bar."""
    image = ax.imshow(dev, cmap=DEVIATION_CMAP, norm=norm, interpolation="nearest",
                      aspect="auto", extent=(-0.5, COLS - 0.5, ROWS - 0.5, -0.5))
    heading(ax, text)
    ax.set_xlabel("column")
    ax.set_ylabel("row")
    return image


def axes(fig, left: float, bottom: float, right: float, top: float, **kwargs):
    """Axes at a fixed place, in fractions of the figure."""
    return fig.add_axes((left, bottom, right - left, top - bottom), **kwargs)


# --- output ------------------------------------------------------------------

def output_format(path: str) -> str | None:
    """Image format for an output path, from its extension; None if unknown."""
    return OUTPUT_FORMATS.get(os.path.splitext(path)[1].lower())


def _metadata(fmt):
    # Leave out the creation date so the same report gives the same file.
    if fmt == "png":
        return {"Software": None}
    if fmt == "svg":
        return {"Date": None}
    return {"CreationDate": None}


def image_bytes(fig, fmt: str) -> bytes:
    """The figure saved in memory in the given format."""
    buffer = io.BytesIO()
    # PNG: zlib level 3 makes files as small as the default level 6, faster.
    extra = {"pil_kwargs": {"compress_level": 3}} if fmt == "png" else {}
    fig.savefig(buffer, format=fmt, metadata=_metadata(fmt), **extra)
    return buffer.getvalue()
