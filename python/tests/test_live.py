import io
import math
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from unittest import mock

import matplotlib
import numpy as np

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.backend_bases import KeyEvent  # noqa: E402

from frame_stats_plot import stream  # noqa: E402
from frame_stats_plot.geometry import COLS, FRAME_BYTES, ROWS  # noqa: E402
from frame_stats_plot.live import LiveView  # noqa: E402
from frame_stats_plot.stream import (FrameCutter, FrameSource, StreamError,  # noqa: E402
                                     parse_npy_header)
from tests.test_cli import SCRIPT  # noqa: E402


def frames(count, seed=7):
    """`count` distinct frames: a fixed random pattern shifted by the index."""
    base = np.random.default_rng(seed).integers(1000, 3000, (ROWS, COLS), dtype=np.uint16)
    return [(base + i).astype("<u2") for i in range(count)]


def wait_for(condition, what, limit=60.0):
    """Waits for a condition of another thread; the limit only ends a hung test."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"gave up waiting for {what}")
        time.sleep(0.01)


def snapshot_when(source, count):
    wait_for(lambda: source.snapshot()[0] >= count, f"frame {count - 1}")
    return source.snapshot()


class FrameCutterTest(unittest.TestCase):
    def test_frames_cut_from_any_chunking(self):
        data = b"".join(f.tobytes() for f in frames(4))
        f = FRAME_BYTES
        n = len(data)
        # sizes of the chunks fed, in order -> whole frames, bytes left over
        cases = [
            ([n], 4, 0),
            ([1, n - 1], 4, 0),
            ([f - 1, 1, f + 1, f - 1, 2 * f], 4, 0),
            ([997] * (n // 997) + [n % 997], 4, 0),
            ([f * 5 // 2], 2, f // 2),
            ([f, 2 * f + 7], 3, 7),
        ]
        for sizes, count, tail in cases:
            with self.subTest(sizes=sizes[:5]):
                cutter, at = FrameCutter(), 0
                for size in sizes:
                    cutter.feed(data[at:at + size])
                    at += size
                self.assertEqual((cutter.count, len(cutter.tail)), (count, tail))
                self.assertEqual(cutter.newest, data[(count - 1) * f:count * f])
                self.assertEqual(cutter.previous, data[(count - 2) * f:(count - 1) * f])

    def test_npy_header(self):
        def header(array):
            out = io.BytesIO()
            np.save(out, array)
            return out.getvalue()
        good = header(np.zeros((2, ROWS, COLS), dtype="<u2"))
        offset = len(good) - 2 * FRAME_BYTES
        self.assertEqual(parse_npy_header(good), offset)
        self.assertEqual(parse_npy_header(good[:offset]), offset)
        for cut in (0, 5, 9, offset - 1):
            self.assertIsNone(parse_npy_header(good[:cut]), cut)
        for bad in (header(np.zeros((2, ROWS, COLS), dtype=">u2")),
                    header(np.zeros((2, ROWS, COLS), dtype=np.float32)),
                    header(np.zeros((2, COLS, ROWS), dtype="<u2")),
                    header(np.zeros((ROWS, COLS), dtype="<u2")),
                    header(np.asfortranarray(np.zeros((2, ROWS, COLS), dtype="<u2"))),
                    b"\x00" * 20, frames(1)[0].tobytes(),
                    b"\x93NUMPY\x02\x00\xff\xff\xff\x7f"):
            with self.subTest(head=bad[:60]):
                with self.assertRaises(StreamError):
                    parse_npy_header(bad)


class LiveViewTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.figure = plt.figure()
        self.view = LiveView(self.figure, "test")

    def tearDown(self):
        plt.close("all")
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def start(self, path):
        source = FrameSource(path)
        source.start()
        self.addCleanup(source.stop)
        return source

    def assert_shows(self, index, pixels):
        self.assertEqual(self.view.shown_index, index)
        shown = self.view.image.get_array()
        self.assertEqual(shown.shape, (ROWS, COLS))
        np.testing.assert_array_equal(shown, pixels)
        self.assertTrue(self.view.frame_text.get_text().startswith(f"frame {index} "))

    def test_recorded_stream_shows_its_last_frame_and_its_figures(self):
        # The last two frames differ by +-6 DN in a checkerboard: the standard
        # deviation of their difference is 6, so the temporal noise 6 / sqrt(2).
        last = np.full((ROWS, COLS), 1494, dtype="<u2")
        last[::2, ::2] = last[1::2, 1::2] = 1506
        record = frames(5) + [np.full((ROWS, COLS), 1500, dtype="<u2"), last]
        for frame in record[-2:]:
            frame[7, 9] = 65535  # a hot pixel does not set the contrast
        raw, npy = self.path("run.raw"), self.path("run.npy")
        with open(raw, "wb") as f:
            f.write(b"".join(a.tobytes() for a in record))
        np.save(npy, np.array(record))
        noise = 6 / math.sqrt(2)
        for path in (raw, npy):
            with self.subTest(path=os.path.basename(path)):
                self.view = LiveView(plt.figure(), "test")
                self.assertTrue(self.view.update(snapshot_when(self.start(path), 7)))
                self.assert_shows(6, record[-1])
                lo, hi = self.view.image.get_clim()
                self.assertEqual((lo, hi), (1494.0, 1506.0))
                self.assertEqual(self.view.figures_text.get_text(),
                                 f"mean {record[-1].mean():.1f} DN   temporal noise "
                                 f"{noise:.2f} DN")
                self.view.figure.canvas.draw()  # the whole figure renders

    def test_a_flat_frame_and_a_first_frame(self):
        flat = np.full((ROWS, COLS), 4095, dtype=np.uint16)
        self.view.show_frame(0, flat)
        self.assertEqual(self.view.image.get_clim(), (4094.5, 4095.5))
        self.assertEqual(self.view.figures_text.get_text(),
                         "mean 4095.0 DN   temporal noise -")
        self.figure.canvas.draw()

    def test_fast_producer_is_never_held_up_and_the_newest_frame_is_shown(self):
        fifo = self.path("frames")
        os.mkfifo(fifo)
        source = self.start(fifo)
        sent = frames(600)

        def produce(part):
            with open(fifo, "wb") as f:
                for frame in sent[:300]:
                    f.write(frame.tobytes())
                part.wait()
                for frame in sent[300:]:
                    f.write(frame.tobytes())
        second_part = threading.Event()
        producer = threading.Thread(target=produce, args=(second_part,))
        producer.start()
        try:
            # 300 frames pass through a pipe that holds less than two while
            # nothing is drawn: the reading does not wait for the drawing.
            self.view.update(snapshot_when(source, 300))
            self.assert_shows(299, sent[299])
            second_part.set()
            producer.join(60)
            self.assertFalse(producer.is_alive())
            source.wait(60)
            self.view.update(source.snapshot())
        finally:
            second_part.set()
        # One redraw for each batch: the 298 frames in between were skipped.
        self.assert_shows(599, sent[599])
        count, _, _, ended, error, _ = source.snapshot()
        self.assertEqual((count, ended, error), (600, True, None))
        self.assertIn("end of the stream after 600 frames", self.view.status_text.get_text())

    def test_a_stream_that_ends_inside_a_frame(self):
        fifo = self.path("frames")
        os.mkfifo(fifo)
        source = self.start(fifo)
        sent = frames(3)
        with open(fifo, "wb") as f:
            f.write(b"".join(a.tobytes() for a in sent) + b"\x01" * 100)
        source.wait(60)
        self.view.update(source.snapshot())
        self.assert_shows(2, sent[2])
        error = source.snapshot()[4]
        self.assertIsInstance(error, StreamError)
        self.assertEqual(str(error), "the stream ends inside frame 3: 100 of 38,400 bytes")
        self.assertIn(str(error), self.view.status_text.get_text())

    def test_a_followed_file_that_ends_inside_a_frame_ends_as_a_stream_does(self):
        # When the view is closed, a partial last frame that has stopped
        # growing is a stream ending inside a frame; one still growing (a
        # capture writing it) is not, nor are whole frames.
        sent = b"".join(a.tobytes() for a in frames(2))
        # (bytes after 2 whole frames, seconds before a partial frame counts
        # as stopped, the error when the view closes)
        cases = [(100, 0.05, "the file ends inside frame 2: 100 of 38,400 bytes"),
                 (100, 600, None),
                 (0, 0.05, None)]
        for extra, still, error in cases:
            with self.subTest(extra=extra, still=still):
                path = self.path("run.raw")
                with open(path, "wb") as f:
                    f.write(sent + bytes(extra))
                with mock.patch.object(stream, "STILL_AFTER", still):
                    source = self.start(path)
                    self.view.update(snapshot_when(source, 2))
                    if still < 1:
                        wait_for(lambda: source.snapshot()[5] or not extra, "the stall")
                        time.sleep(2 * still)
                    source.stop()
                got = source.snapshot()[4]
                self.assertEqual(None if got is None else str(got), error)
                if error is not None:
                    self.assertIsInstance(got, StreamError)

    def test_followed_file_grows_and_starts_again_when_cut(self):
        path = self.path("growing.raw")
        sent = frames(4)
        with open(path, "wb") as f:
            f.write(sent[0].tobytes() + sent[1].tobytes()[:1000])
        source = self.start(path)
        self.view.update(snapshot_when(source, 1))
        self.assert_shows(0, sent[0])
        with open(path, "ab") as f:
            f.write(sent[1].tobytes()[1000:] + sent[2].tobytes())
        self.view.update(snapshot_when(source, 3))
        self.assert_shows(2, sent[2])
        # A new capture into the same file: it is read from its start again.
        with open(path, "wb") as f:
            f.write(sent[3].tobytes())
        wait_for(lambda: source.snapshot()[1] == sent[3].tobytes(), "the new first frame")
        self.view.update(source.snapshot())
        self.assert_shows(0, sent[3])
        self.assertEqual(source.snapshot()[4], None)

    def test_frame_rate_of_the_arrivals(self):
        stream = frames(1)[0].tobytes()
        # (time, frames seen) -> rate shown; 40 frames/s, then the stream stops
        steps = [(10.0, 1, "-"), (10.5, 21, "40.0"), (11.0, 41, "40.0"), (11.6, 41, "18.2"),
                 (12.2, 41, "0.0")]
        for now, count, rate in steps:
            with self.subTest(now=now):
                self.view.update((count, stream, None, False, None, 0), now=now)
                self.assertEqual(self.view.frame_text.get_text(),
                                 f"frame {count - 1}   {rate} frames/s")

    def test_frame_rate_after_a_followed_file_is_cut_and_starts_again(self):
        # 40 frames a second, then a new capture into the same file: the rate
        # starts again from the new frames and is never negative.
        path = self.path("run.raw")
        sent = frames(50)

        def write(mode, count):
            with open(path, mode) as f:
                f.write(b"".join(a.tobytes() for a in sent[:count]))
        write("wb", 40)
        source = self.start(path)
        # (time, what happens before it, frames counted, rate shown)
        steps = [(10.0, None, 40, "-"), (11.0, ("ab", 40), 80, "40.0"),
                 (11.5, ("wb", 3), 3, "-"), (12.0, ("ab", 20), 23, "40.0"),
                 (12.5, None, 23, "20.0")]
        for now, change, count, rate in steps:
            with self.subTest(now=now):
                if change is not None:
                    write(*change)
                wait_for(lambda: source.snapshot()[0] == count, f"frame {count - 1}")
                self.view.update(source.snapshot(), now=now)
                self.assertEqual(self.view.frame_text.get_text(),
                                 f"frame {count - 1}   {rate} frames/s")

    def test_keys_freeze_and_quit(self):
        def press(key):
            self.figure.canvas.callbacks.process(
                "key_press_event", KeyEvent("key_press_event", self.figure.canvas, key))
        stream = frames(3)
        snap = (1, stream[0].tobytes(), None, False, None, 0)
        self.view.update(snap)
        press(" ")
        self.view.update((3, stream[2].tobytes(), stream[1].tobytes(), False, None, 0))
        self.assert_shows(0, stream[0])
        self.assertIn("frozen at frame 0", self.view.status_text.get_text())
        press(" ")
        self.view.update((3, stream[2].tobytes(), stream[1].tobytes(), False, None, 0))
        self.assert_shows(2, stream[2])
        press("q")
        self.assertFalse(plt.fignum_exists(self.figure.number))


class LiveCommandTest(unittest.TestCase):
    """What the command says when it cannot show the stream: one line, status 1."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.raw = os.path.join(self.tmp.name, "run.raw")
        with open(self.raw, "wb") as f:
            f.write(frames(1)[0].tobytes())

    def tearDown(self):
        self.tmp.cleanup()

    def blocker(self, module):
        """A directory that makes `import module` fail as if it were missing."""
        path = os.path.join(self.tmp.name, "no-" + module)
        os.makedirs(os.path.join(path, module))
        with open(os.path.join(path, module, "__init__.py"), "w") as f:
            f.write(f"raise ImportError(\"No module named '{module}'\")\n")
        return path

    def run_live(self, *argv, env=None, **kwargs):
        base = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND")}
        base.update(env or {})
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        return subprocess.run([sys.executable, SCRIPT, "--live", *argv], env=base,
                              capture_output=True, text=True, timeout=120, **kwargs)

    def test_one_line_when_no_window_or_no_stream(self):
        missing = os.path.join(self.tmp.name, "missing.raw")
        # (arguments, environment, fragment of the one line on standard error)
        cases = [
            ([self.raw], {}, "--live: no display to open a window on (DISPLAY is not set)"),
            ([], {"DISPLAY": ":1", "MPLBACKEND": "Agg"}, "--live: MPLBACKEND=Agg opens no window"),
            ([self.raw], {"DISPLAY": ":1", "PYTHONPATH": self.blocker("matplotlib")},
             "--live needs matplotlib (Debian's python3-matplotlib)"),
            ([self.raw], {"PYTHONPATH": self.blocker("numpy")},
             "needs numpy, which this Python ("),
            ([missing], {}, "cannot read " + missing + ": No such file or directory"),
            ([self.tmp.name], {}, "cannot read " + self.tmp.name + ": Is a directory"),
            ([self.raw, self.raw], {}, "expected [FILE|-] with --live, got 2 file arguments"),
            (["--raw", self.raw], {}, "--raw does not go with --live"),
        ]
        for argv, env, fragment in cases:
            with self.subTest(argv=argv, env=env):
                done = self.run_live(*argv, env=env)
                self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
                self.assertEqual(done.stderr, f"frame_stats_plot: {fragment}"
                                 + done.stderr.partition(fragment)[2])
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)

    def test_a_terminal_is_no_stream(self):
        leader, follower = pty.openpty()
        try:
            done = self.run_live(stdin=follower)
        finally:
            os.close(leader)
            os.close(follower)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, "frame_stats_plot: --live: standard input is a terminal: "
                         "pipe frames in, e.g. frame_stats --frames - | frame_stats_plot "
                         "--live\n")


PRODUCER = """
import sys, time
frame = bytes(range(256)) * 150
try:
    while True:
        sys.stdout.buffer.write(frame)
        sys.stdout.buffer.flush()
        time.sleep(0.005)
except BrokenPipeError:
    sys.exit(3)
"""


@unittest.skipUnless(shutil.which("Xvfb") and shutil.which("xdotool"),
                     "needs Xvfb and xdotool (scripts/install-deps test)")
class LiveWindowTest(unittest.TestCase):
    """The command in a real window on a virtual X display, driven by keys."""

    @classmethod
    def setUpClass(cls):
        read_end, write_end = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                                     "-screen", "0", "1024x768x24"], pass_fds=(write_end,),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        if not number:
            cls.xvfb.wait(60)
            raise unittest.SkipTest("Xvfb did not start")
        cls.env = {k: v for k, v in os.environ.items() if k != "MPLBACKEND"}
        cls.env["DISPLAY"] = ":" + number

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.terminate()
        cls.xvfb.wait(60)

    def viewer(self, stdin, *argv):
        child = subprocess.Popen([sys.executable, SCRIPT, "--live", *argv], stdin=stdin,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 env=self.env)
        self.addCleanup(child.stderr.close)
        self.addCleanup(child.stdout.close)
        self.addCleanup(child.wait, 60)
        self.addCleanup(child.kill)
        return child

    def quit(self, child, name="standard input", after=0.0):
        """Press q in the view's window, `after` seconds once it is shown,
        until the view has ended: a key that comes before the window takes
        the keyboard is lost."""
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name",
                                f"^frame_stats live: {name}$"],
                               env=self.env, capture_output=True, text=True, timeout=120)
        window = found.stdout.split()[0]
        time.sleep(after)
        for _ in range(20):
            # Fails once the window is gone: the view is then ending.
            subprocess.run(["xdotool", "key", "--window", window, "q"], env=self.env,
                           capture_output=True, timeout=60)
            try:
                return child.wait(5)
            except subprocess.TimeoutExpired:
                pass
        self.fail("the view did not end on q")

    def test_quitting_closes_the_stream_of_the_capture(self):
        producer = subprocess.Popen([sys.executable, "-c", PRODUCER], stdout=subprocess.PIPE)
        self.addCleanup(producer.wait, 60)
        self.addCleanup(producer.kill)
        child = self.viewer(producer.stdout)
        producer.stdout.close()
        self.assertEqual(self.quit(child), 0)
        self.assertEqual((child.stdout.read(), child.stderr.read()), (b"", b""))
        # The writer finds its reader gone.
        self.assertEqual(producer.wait(60), 3)

    def test_a_stream_ending_inside_a_frame_is_told_at_once(self):
        child = self.viewer(subprocess.PIPE)
        child.stdin.write(bytes(2 * FRAME_BYTES + 100))
        child.stdin.close()
        # The line comes while the window still shows the last whole frame.
        ready, _, _ = select.select([child.stderr], [], [], 120)
        self.assertTrue(ready, "no line on standard error")
        line = child.stderr.readline()
        self.assertEqual(line, b"frame_stats_plot: standard input: the stream ends inside "
                         b"frame 2: 100 of 38,400 bytes\n")
        self.assertIsNone(child.poll())
        self.assertEqual(self.quit(child), 2)
        self.assertEqual((child.stdout.read(), child.stderr.read()), (b"", b""))

    def test_a_followed_file_ending_inside_a_frame_ends_as_a_stream_does(self):
        # The same line and status when the window closes on a file whose
        # last frame stopped growing part of the way.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "run.raw")
            with open(path, "wb") as f:
                f.write(bytes(2 * FRAME_BYTES + 100))
            child = self.viewer(subprocess.DEVNULL, path)
            self.assertEqual(self.quit(child, path, after=2 * stream.STILL_AFTER), 2)
        self.assertEqual(child.stdout.read(), b"")
        self.assertEqual(child.stderr.read(), f"frame_stats_plot: {path}: the file ends inside "
                         "frame 2: 100 of 38,400 bytes\n".encode())


if __name__ == "__main__":
    unittest.main()
