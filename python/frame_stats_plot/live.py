"""The live view: the newest frame of a frame stream, shown in a window.

A `FrameSource` reads the stream in a thread of its own; the window looks
at it every few tens of milliseconds and shows the newest frame, skipping
any that arrived in between, so it never lags.  The drawing itself
(`LiveView`) works on any matplotlib figure, a window or an off-screen one.
"""

from __future__ import annotations

import collections
import math
import os
import sys
import time

import numpy as np

from .geometry import COLS, FRAME_BYTES, ROWS, SAMPLE_DTYPE
from .names import shown
from .stream import FrameSource, thousands

CONTRAST_PERCENTILES = (0.5, 99.5)  # a few hot or dead pixels do not set the contrast
REDRAW_MS = 30           # ms between looks at the stream from the window
RATE_SPAN = 1.0          # s of arrivals the frame rate is taken over


class DisplayError(Exception):
    """No window can be opened."""


class InputError(Exception):
    """The input cannot be a frame stream (a terminal, say)."""


def frame_pixels(data):
    """A frame's bytes as a 120 x 160 array of samples."""
    return np.frombuffer(data, dtype=SAMPLE_DTYPE).reshape(ROWS, COLS)


def contrast(frame):
    """Colour limits from robust percentiles; never an empty range."""
    lo, hi = (float(v) for v in np.percentile(frame, CONTRAST_PERCENTILES))
    return (lo, hi) if hi > lo else (lo - 0.5, lo + 0.5)


def temporal_noise(frame, previous):
    """Temporal noise of one frame from the last two: the standard deviation
    of their difference over sqrt(2), as each holds its own noise."""
    diff = frame.astype(np.int32) - previous.astype(np.int32)
    return float(diff.std()) / math.sqrt(2.0)


class LiveView:
    """The artists of the live view on a figure, and what updates them."""

    def __init__(self, figure, name):
        self.figure = figure
        self.frozen = False
        self.shown_index = None     # the index of the frame on screen
        self._arrivals = collections.deque()   # (time, count), for the frame rate
        self._rate_shown_at = 0.0
        figure.text(0.08, 0.955, f"frame_stats live: {name}".replace("$", r"\$"),
                    fontsize=12, va="top")
        ax = figure.add_axes([0.08, 0.26, 0.72, 0.64])
        self.axes = ax
        self.image = ax.imshow(np.zeros((ROWS, COLS), dtype=np.uint16), cmap="gray",
                               vmin=0, vmax=1, interpolation="nearest",
                               extent=(-0.5, COLS - 0.5, ROWS - 0.5, -0.5))
        ax.set_xlabel("column")
        ax.set_ylabel("row")
        bar_ax = figure.add_axes([0.83, 0.26, 0.035, 0.64])
        self.colour_bar = figure.colorbar(self.image, cax=bar_ax)
        self.colour_bar.set_label("DN")
        self.frame_text = figure.text(0.08, 0.125, "waiting for frames", fontsize=11,
                                      family="monospace")
        self.figures_text = figure.text(0.08, 0.075, "", fontsize=11, family="monospace")
        self.status_text = figure.text(0.08, 0.02, "", fontsize=9, color="dimgray")
        figure.canvas.mpl_connect("key_press_event", self.key)

    def show_frame(self, index, frame, previous=None, rate=None):
        """Draw `frame` (120 x 160 samples), the `index`-th of the stream;
        `previous` is frame index - 1 where it is known."""
        self.image.set_data(frame)
        # Both limits at once: the colour bar is laid out once per frame, and
        # never sees a range whose minimum is above its maximum.
        norm = self.image.norm
        with norm.callbacks.blocked():
            norm.vmin, norm.vmax = contrast(frame)
        self.image.changed()
        self.shown_index = index
        self.frame_text.set_text(_frame_line(index, rate))
        noise = "-" if previous is None else f"{temporal_noise(frame, previous):.2f} DN"
        self.figures_text.set_text(f"mean {frame.mean():.1f} DN   temporal noise {noise}")

    def set_status(self, text, alarm=False):
        self.status_text.set_text(text)
        self.status_text.set_color("firebrick" if alarm else "dimgray")

    def frame_rate(self, now, count):
        """Frames per second that arrived over about the last RATE_SPAN seconds."""
        arrivals = self._arrivals
        if arrivals and count < arrivals[-1][1]:
            arrivals.clear()  # the file was cut and is read from its start again
        arrivals.append((now, count))
        while len(arrivals) > 2 and now - arrivals[1][0] >= RATE_SPAN:
            arrivals.popleft()
        then, first = arrivals[0]
        if now - then < RATE_SPAN / 4:
            return None
        return (count - first) / (now - then)

    def update(self, snapshot, now=None):
        """Show the newest frame of a FrameSource snapshot, unless frozen;
        True if anything on the figure changed."""
        count, newest, previous, ended, error, stalled = snapshot
        before = (self.shown_index, self.frame_text.get_text(), self.status_text.get_text())
        now = time.monotonic() if now is None else now
        rate = None if newest is None else self.frame_rate(now, count)
        keys = "space: freeze   q: quit"
        if error is not None:
            self.set_status(f"{describe(error)}   q: quit", alarm=True)
        elif self.frozen:
            self.set_status(f"frozen at frame {self.shown_index}   space: go on   q: quit")
        elif ended:
            self.set_status(f"end of the stream after {thousands(count)} frames   q: quit")
        elif stalled:
            self.set_status(f"the file ends inside frame {count} ({thousands(stalled)} of "
                            f"{thousands(FRAME_BYTES)} bytes)   {keys}", alarm=True)
        else:
            self.set_status(keys)
        if newest is not None and not self.frozen:
            index = count - 1
            if index != self.shown_index:
                self.show_frame(index, frame_pixels(newest),
                                None if previous is None else frame_pixels(previous), rate)
                self._rate_shown_at = now
            elif now - self._rate_shown_at >= RATE_SPAN / 2:
                # A stream that slowed down or ended: its rate, twice a second.
                self.frame_text.set_text(_frame_line(index, rate))
                self._rate_shown_at = now
        after = (self.shown_index, self.frame_text.get_text(), self.status_text.get_text())
        return after != before

    def key(self, event):
        """Space freezes and goes on; q, Escape or Ctrl-W closes the window."""
        if event.key == " ":
            self.frozen = not self.frozen
        elif event.key in ("q", "escape", "ctrl+w"):
            import matplotlib.pyplot as plt
            plt.close(self.figure)


def _frame_line(index, rate):
    return f"frame {index}   {'-' if rate is None else f'{rate:.1f}'} frames/s"


def describe(error):
    if isinstance(error, OSError):
        return f"cannot read: {error.strerror or error}"
    return str(error)


def open_window(name):
    """A pyplot figure in a window.  ImportError without matplotlib;
    DisplayError if no window can be opened."""
    import matplotlib
    try:
        matplotlib.rcParams["keymap.quit"] = []   # q and Ctrl-W are the view's own keys
        import matplotlib.pyplot as plt
        from matplotlib import rcsetup
        backend = matplotlib.get_backend()
    except ImportError as err:   # a GUI toolkit asked for by MPLBACKEND is missing
        raise DisplayError(f"cannot open a window: {err}") from None
    if backend.lower() in rcsetup.non_interactive_bk:
        display = os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")
        if os.environ.get("MPLBACKEND", "").lower() in rcsetup.non_interactive_bk:
            raise DisplayError(f"MPLBACKEND={os.environ['MPLBACKEND']} opens no window "
                               "(set it to a GUI backend such as TkAgg, or unset it)")
        if os.name == "posix" and sys.platform != "darwin" and not display:
            raise DisplayError("no display to open a window on (DISPLAY is not set)")
        raise DisplayError(f"no window can be opened{f' on display {display}' if display else ''}"
                           ": the display does not answer, or no GUI toolkit for matplotlib "
                           "is installed (Debian's python3-tk)")
    try:
        figure = plt.figure(figsize=(7.5, 6.2))
        figure.canvas.manager.set_window_title(f"frame_stats live: {name}")
    except Exception as err:  # each GUI toolkit has its own error for a display it cannot reach
        raise DisplayError(f"cannot open a window: {err}") from None
    return plt, figure


def run_live(path, on_end):
    """Show the stream at `path` ("-": standard input) until the window is
    closed.  `on_end(error)` is called once, as soon as the stream ends with
    a StreamError or OSError (a followed file: when the window is closed
    while its last frame is partial and has stopped growing), and that error
    is returned (None otherwise).
    Raises OSError if the input cannot be opened, InputError, ImportError
    without matplotlib, DisplayError if no window can be opened, and
    KeyboardInterrupt on Ctrl-C."""
    import signal
    source = FrameSource(path)
    if path == "-" and os.isatty(0):
        raise InputError("standard input is a terminal: pipe frames in, e.g. "
                         "frame_stats --frames - | frame_stats_plot --live")
    name = "standard input" if path == "-" else shown(path)
    plt, figure = open_window(name)
    view = LiveView(figure, name)
    interrupted, reported = [], []

    def report(error):
        if error is not None and not reported:
            reported.append(error)
            on_end(error)

    def tick():
        if interrupted:
            plt.close(figure)
            return
        snapshot = source.snapshot()
        report(snapshot[4])
        if view.update(snapshot):
            figure.canvas.draw_idle()

    timer = figure.canvas.new_timer(interval=REDRAW_MS)
    timer.add_callback(tick)
    # Ctrl-C is taken at the next redraw: raised inside the GUI's loop it
    # would only be printed there.
    old = signal.signal(signal.SIGINT, lambda signum, frame: interrupted.append(signum))
    try:
        source.start()
        timer.start()
        plt.show()
    finally:
        timer.stop()
        signal.signal(signal.SIGINT, old)
    if interrupted:
        raise KeyboardInterrupt
    source.stop()
    report(source.snapshot()[4])
    return reported[0] if reported else None
