#!/usr/bin/python3
"""How fast the live view reads a frame stream and draws a frame.

    bench/live_bench.py [--frames N] [--draws D] [--runs R]

Reading: another process writes N raw frames into a pipe as fast as it can,
and the view's reader takes them; printed are the frames per second of wall
time and per CPU second of this process (the reader, while nothing is
drawn).  The reader must keep far ahead of the camera (about 1,300 frames/s
on a USB 2.0 high-speed bus at most), or the writer would wait for it.

Drawing: D frames shown one after another and the whole window rendered off
screen (matplotlib's Agg, as the window's backend renders before it shows
the picture); printed is the CPU time per frame, which sets how many frames
a second the window can show.  Frames that come faster are skipped.
Each figure is the median of R runs.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "python"))

import matplotlib  # noqa: E402

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

from frame_stats_plot.geometry import COLS, FRAME_BYTES, ROWS  # noqa: E402
from frame_stats_plot.live import LiveView  # noqa: E402
from frame_stats_plot.stream import FrameSource  # noqa: E402

WRITER = """
import os, sys
frame = bytes(range(256)) * ({bytes} // 256)
with open(sys.argv[1], "wb", buffering=0) as f:
    for _ in range(int(sys.argv[2])):
        f.write(frame)
"""


def read_run(frames, tmp):
    fifo = os.path.join(tmp, "frames")
    os.mkfifo(fifo)
    try:
        source = FrameSource(fifo)
        writer = subprocess.Popen([sys.executable, "-c", WRITER.format(bytes=FRAME_BYTES),
                                   fifo, str(frames)])
        wall0, process0, main0 = time.perf_counter(), time.process_time(), time.thread_time()
        source.start()
        source.wait()
        wall = time.perf_counter() - wall0
        # The reader's CPU time: the process's, less this (waiting) thread's.
        cpu = time.process_time() - process0 - (time.thread_time() - main0)
        writer.wait()
        count, _, _, ended, error, _ = source.snapshot()
        assert (count, ended, error) == (frames, True, None), (count, ended, error)
        return frames / wall, frames / max(cpu, 1e-9)
    finally:
        os.remove(fifo)


def draw_run(draws):
    figure = plt.figure(figsize=(7.5, 6.2))
    view = LiveView(figure, "bench")
    rng = np.random.default_rng(1)
    stream = [rng.integers(1000, 3000, (ROWS, COLS), dtype=np.uint16).astype("<u2").tobytes()
              for _ in range(8)]
    figure.canvas.draw()
    start = time.process_time()
    for i in range(1, draws + 1):
        view.update((i + 1, stream[i % 8], stream[(i - 1) % 8], False, None, 0))
        figure.canvas.draw()
    per_frame = (time.process_time() - start) / draws
    plt.close(figure)
    return per_frame


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=20000)
    parser.add_argument("--draws", type=int, default=100)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        reads = [read_run(args.frames, tmp) for _ in range(args.runs)]
    wall = statistics.median(r[0] for r in reads)
    cpu = statistics.median(r[1] for r in reads)
    draw = statistics.median(draw_run(args.draws) for _ in range(args.runs))
    print(f"read {args.frames} frames through a pipe: {wall:,.0f} frames/s "
          f"({cpu:,.0f} frames per CPU second)")
    print(f"show and render one frame: {draw * 1000:.1f} ms CPU "
          f"(up to {1 / draw:.0f} frames/s on screen)")
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
