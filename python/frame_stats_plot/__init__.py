"""frame_stats_plot: the analysis of frame_stats reports and recorded frames.

The command `frame_stats_plot` draws, summarises, compares and checks them;
the same is at hand in Python:

    import frame_stats_plot as fsp

    result = fsp.analyse("dark.npy")         # every figure, map and spectrum
    result.figures.to_dict()                  # {"frames": 200, "global_mean": ...}
    fsp.check(result.figures, "station.limits").passed
    fsp.draw_noise(result).savefig("dark.png")

    series = fsp.measure_series("series/descriptor.txt")   # a light series (EMVA 1288)
    series.datasheet.K                        # DN/e-; units in fsp.DATASHEET_UNITS

Importing the package is cheap: numpy is loaded with the first name used
from it, and matplotlib only when something is drawn.
"""

from __future__ import annotations

import importlib
import os

# Public name -> the module that defines it.
_API = {
    "read_report": "report", "Report": "report", "ReportError": "report",
    "read_frames": "frames", "read_stack": "frames", "FrameFile": "frames",
    "Stack": "frames", "StackError": "frames",
    "analyse": "analysis", "Analysis": "analysis", "noise_figures": "analysis",
    "defects": "analysis",
    "Figures": "figures", "FIGURE_NAMES": "figures", "FIGURE_UNITS": "figures",
    "FIGURES_VERSION": "figures",
    "DefectPixel": "defect_rules", "DEFAULT_THRESHOLD": "defect_rules",
    "check": "limits", "read_limits": "limits", "parse_limits": "limits",
    "LimitsError": "limits",
    "draw_report": "report_picture", "draw_comparison": "report_picture",
    "draw_noise": "noise_picture",
    "read_descriptor": "descriptor", "Descriptor": "descriptor",
    "DescriptorError": "descriptor",
    "measure_series": "light_series", "SeriesAnalysis": "light_series",
    "Datasheet": "datasheet", "DATASHEET_NAMES": "datasheet", "DATASHEET_UNITS": "datasheet",
    "draw_datasheet": "datasheet_picture",
    "ROWS": "geometry", "COLS": "geometry",
    "spatial_split": "spatial", "SpatialSplit": "spatial", "dsnu_split": "spatial",
    "measured_spread": "spatial", "Split": "spatial",
    "temporal_split": "noise", "TemporalSplit": "noise",
    "stack_temporal_split": "analysis", "hot_and_cold": "defect_rules",
    "Clipping": "clipping", "stack_clipping": "clipping", "report_clipping": "clipping",
    "read_provenance": "provenance",
}

__all__ = sorted(_API) + ["__version__"]

def _version() -> str:
    """The project's version: from the source tree's VERSION file beside the
    package, or, installed, from the package's own metadata."""
    source_tree = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                               "VERSION")
    if os.path.isfile(source_tree):
        with open(source_tree, encoding="ascii") as f:
            return f.read().strip()
    from importlib.metadata import PackageNotFoundError, version
    try:
        return version("frame_stats_plot")
    except PackageNotFoundError:
        return "unknown"


def __getattr__(name: str):
    if name == "__version__":
        return _version()
    if name in _API:
        value = getattr(importlib.import_module(f".{_API[name]}", __name__), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(__all__))
