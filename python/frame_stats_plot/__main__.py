"""Start frame_stats_plot: `python -m frame_stats_plot`, the installed
`frame_stats_plot` command, or `python3 python/frame_stats_plot` in the
source tree.

A Python that cannot import numpy (missing, or broken) gets one line that
says so, not a traceback.
"""

import os
import sys
import traceback

if __name__ == "__main__" and not __package__:
    # Run as a directory of the source tree: import the package from the
    # directory above it, not its modules as top-level ones.
    _here = os.path.dirname(os.path.abspath(__file__))
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or os.curdir) != _here]
    sys.path.insert(0, os.path.dirname(_here))


def _missing_module(err):
    """One line that names what this Python could not import."""
    # Missing (its name), or present but broken (raised from inside it).
    inside = traceback.extract_tb(err.__traceback__)
    if ((err.name or "").partition(".")[0] == "numpy"
            or any(f"{os.sep}numpy{os.sep}" in frame.filename for frame in inside)):
        return (f"frame_stats_plot: needs numpy, which this Python ({sys.executable}) cannot "
                f"import: install Debian's python3-numpy or run "
                f"'{sys.executable} -m pip install numpy'")
    text = str(err).strip()
    return f"frame_stats_plot: cannot start: {text.splitlines()[0] if text else repr(err)}"


def main():
    """Run the command line; exits with its status."""
    try:
        from frame_stats_plot.cli import run
    except KeyboardInterrupt:
        sys.exit(130)
    except ImportError as err:
        sys.exit(_missing_module(err))
    run()


if __name__ == "__main__":
    main()
