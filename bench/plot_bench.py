#!/usr/bin/python3
"""Time every frame_stats_plot command on reports of 100,000 frames, the
noise figures of a recorded stack of 10,000 frames, and the datasheet of a
light series.

    bench/plot_bench.py [--frames N] [--runs R] [--keep DIR] [--stack-frames S]
                        [--series-levels L] [--series-frames F]

Writes two synthetic reports of N frames (a sensor with row, column and
pixel patterns and planted hot and cold pixels; B is A warmed up: higher
level, more noise, two more hot pixels) and a limits file, then runs each
command R times as a user would, through the source tree's frame_stats_plot in a
fresh Python process, and prints the wall-clock time (best, median, worst)
and the CPU time (user + system) of the median run.  The target is under
2 s per command.  Each command runs on one core; on a shared, busy machine
it waits for one, and its wall-clock time then exceeds its CPU time by that
wait, so the verdict is given on both, with the load average.

The stack (S frames as frame_stats --frames writes them, 38,400 bytes each)
is then analysed twice, each in a fresh process whose peak resident memory
is measured: by `frame_stats_plot --summary`, which reads it in one bounded
pass, and by a straightforward numpy version that loads the whole array
and takes the same per-pixel and per-frame figures from it.  The target
for the bounded pass is a peak under 100 MB.

The light series is L levels of F frames each (stacks as frame_stats
--frames writes them, a linear camera from dark to beyond saturation), one
more at half saturation and two darks; its datasheet is measured
(`--summary` of the descriptor) and drawn (PNG), each in a fresh process
whose peak resident memory is measured.  The target is a peak under 150 MB.
"""

import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE_ROOT = os.path.join(os.path.dirname(HERE), "python")
SCRIPT = os.path.join(PACKAGE_ROOT, "frame_stats_plot")
sys.path.insert(0, PACKAGE_ROOT)

from tests.make_synthetic_report import COLS, ROWS, format_report  # noqa: E402

TARGET_S = 2.0
TARGET_STACK_MB = 100
TARGET_SERIES_MB = 150

# Run as `plot_bench.py --measure CMD...`: runs CMD and prints its CPU time
# and peak resident memory, which only its parent can see.
MEASURE = "--measure"
# Run as `plot_bench.py --load-all PATH`: the load-everything numpy version.
LOAD_ALL = "--load-all"


def make_stack(path, frames, seed=1):
    """A recorded stack of a sensor with fixed pattern and temporal noise,
    written a chunk at a time so that the benchmark itself stays small."""
    rng = np.random.default_rng(seed)
    fixed = (2000.0 + rng.normal(0, 1.2, (ROWS, 1)) + rng.normal(0, 1.5, (1, COLS))
             + rng.normal(0, 3.0, (ROWS, COLS)))
    out = np.lib.format.open_memmap(path, mode="w+", dtype="<u2", shape=(frames, ROWS, COLS))
    for start in range(0, frames, 500):
        n = min(500, frames - start)
        out[start:start + n] = np.rint(fixed + rng.normal(0, 6.0, (n, ROWS, COLS)))
    out.flush()
    del out


def make_series(directory, levels, frames, seed=1):
    """A light series of stacks: a dark, `levels` levels up to 1.2 times
    saturation, one more at half saturation and a second dark, written a
    chunk at a time; returns the descriptor's path."""
    rng = np.random.default_rng(seed)
    gain, full_well, qe = 0.25, 20000.0, 0.6
    response = 1 + 0.01 * rng.standard_normal((ROWS, COLS))
    pattern = 500.0 + 3.0 * rng.standard_normal((ROWS, COLS))
    saturation = full_well / qe
    captures = [("d", 0.0)] + [("b", p) for p in np.linspace(0.05, 1.2, levels) * saturation]
    captures += [("b", 0.5 * saturation), ("d", 0.0)]
    lines = ["v 4.0", f"n 16 {COLS} {ROWS}"]
    for index, (kind, photons) in enumerate(captures):
        name = f"{kind}_{index:02d}.npy"
        out = np.lib.format.open_memmap(os.path.join(directory, name), mode="w+", dtype="<u2",
                                        shape=(frames, ROWS, COLS))
        for start in range(0, frames, 25):
            n = min(25, frames - start)
            electrons = np.minimum(rng.poisson(qe * photons * response, (n, ROWS, COLS)),
                                   full_well)
            out[start:start + n] = np.rint(pattern + gain * electrons
                                           + rng.normal(0, 4.0, (n, ROWS, COLS)))
        out.flush()
        del out
        lines += ["d 10000000" if kind == "d" else f"b 10000000 {photons:.1f}", f"i {name}"]
    path = os.path.join(directory, "descriptor.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def load_all(path):
    """The figures a user would first write: the whole array in memory."""
    a = np.load(path)
    mean_frame = a.mean(axis=0)
    sigma = a.std(axis=0, ddof=1)
    frame_mean = a.mean(axis=(1, 2))
    meandelta = np.abs(np.diff(a.astype(np.int32), axis=0)).mean(axis=(1, 2))
    residual = a - frame_mean[:, None, None]
    residual -= residual.mean(axis=0)
    lag1 = (residual[1:] * residual[:-1]).sum(axis=0) / (residual ** 2).sum(axis=0)
    print(float(np.sqrt(np.mean(sigma ** 2))), float(mean_frame.std()),
          float(meandelta.mean()), float(lag1.mean()))


def measured(argv):
    """(wall s, CPU s, peak MiB) of a command run in a fresh process."""
    start = time.perf_counter()
    done = subprocess.run([sys.executable, os.path.abspath(__file__), MEASURE, *argv],
                          capture_output=True, text=True)
    wall = time.perf_counter() - start
    if done.returncode:
        sys.exit(f"{' '.join(argv)} failed: {done.stderr}")
    cpu, peak_kib = done.stdout.split()[-2:]
    return wall, float(cpu), int(peak_kib) / 1024


def make_report(frames, seed, level, noise, extra_hot=()):
    """Report text of a synthetic sensor, without simulating every frame."""
    rng = np.random.default_rng(seed)
    other = np.arange(frames) % 50 == 49  # every 50th frame of another type
    index = np.flatnonzero(~other)
    n = len(index)
    drift = 9.0 * (1.0 - np.exp(-index / 7000.0))
    mean = np.rint(level + drift + rng.normal(0, 0.05, n))
    vmin = mean - 60 - rng.integers(0, 10, n)
    vmax = mean + 400 + rng.integers(0, 10, n)
    delta = np.round(noise * 2 / np.sqrt(np.pi) + rng.normal(0, 0.02, n), 1)
    delta[0] = 0.0

    pattern = np.random.default_rng(99)  # the same sensor in A and B
    rows = np.arange(ROWS)[:, None]
    cols = np.arange(COLS)[None, :]
    row_term = pattern.normal(0, 1.2, (ROWS, 1)) + 0.02 * (rows - ROWS / 2)
    col_term = pattern.normal(0, 1.5, (1, COLS)) + 6.0 * (cols % 16 == 5)
    pixel = pattern.normal(0, 3.0, (ROWS, COLS))
    for r, c, v in [(10, 20, 60.0), (80, 130, 45.0), (55, 70, -40.0), (100, 12, 90.0)]:
        pixel[r, c] += v
    pixel -= 14.0 * np.exp(-((rows - 38) ** 2 + (cols - 112) ** 2) / 40.0)
    for r, c, v in extra_hot:
        pixel[r, c] += v
    pixel += rng.normal(0, noise / np.sqrt(n), (ROWS, COLS))
    frame = level + drift[-1] + row_term + col_term + pixel
    row_profile = frame.mean(axis=1)
    col_profile = frame.mean(axis=0)
    deviation = frame - row_profile[:, None] - col_profile[None, :] + frame.mean()
    return format_report(index, mean, vmin, vmax, delta, row_profile, col_profile, deviation)


def time_command(argv, runs):
    walls, cpus = [], []
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        done = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        if done.returncode not in (0, 3):
            sys.exit(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr.decode()}")
        walls.append(wall)
        cpus.append((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime))
    median_run = sorted(range(runs), key=walls.__getitem__)[runs // 2]
    return min(walls), statistics.median(walls), max(walls), cpus[median_run]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--keep", metavar="DIR", help="write the files here and keep them")
    parser.add_argument("--stack-frames", type=int, default=10_000)
    parser.add_argument("--series-levels", type=int, default=20)
    parser.add_argument("--series-frames", type=int, default=100)
    args = parser.parse_args()

    tmp = None
    if args.keep:
        work = args.keep
        os.makedirs(work, exist_ok=True)
    else:
        tmp = tempfile.TemporaryDirectory()
        work = tmp.name
    a, b = os.path.join(work, "a.txt"), os.path.join(work, "b.txt")
    limits = os.path.join(work, "limits.txt")
    with open(a, "w", newline="\n") as f:
        f.write(make_report(args.frames, 1, 2000.0, 6.0))
    with open(b, "w", newline="\n") as f:
        f.write(make_report(args.frames, 2, 2150.0, 7.5, extra_hot=[(30, 40, 70.0),
                                                                    (90, 150, 55.0)]))
    with open(limits, "w") as f:
        f.write("pixel_fpn max 5.0\nglobal_mean min 1000 max 3000\ndefect_count max 10\n"
                "temporal_noise_estimate max 8\n")
    size = os.path.getsize(a)

    commands = [
        ("--summary", ["--summary", a]),
        ("--summary --json (2 reports)", ["--summary", "--json", a, b]),
        ("--defects", ["--defects", a]),
        ("--check", ["--check", limits, a]),
        ("draw PNG", [a, os.path.join(work, "a.png")]),
        ("draw SVG", [a, os.path.join(work, "a.svg")]),
        ("draw PDF", [a, os.path.join(work, "a.pdf")]),
        ("--compare PNG", ["--compare", a, b, os.path.join(work, "compare.png")]),
    ]
    print(f"reports of {args.frames:,} frames ({size / 1e6:.1f} MB each), {args.runs} runs "
          f"each; load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    print(f"{'':<30} {'wall-clock time':^26}  {'CPU':>5}   under {TARGET_S:g} s")
    print(f"{'command':<30} {'best s':>7} {'median s':>9} {'worst s':>8}  {'s':>5}   "
          "wall  CPU")
    for name, argv in commands:
        best, median, worst, cpu = time_command([sys.executable, SCRIPT] + argv, args.runs)
        verdicts = ["yes" if t < TARGET_S else "NO" for t in (median, cpu)]
        print(f"{name:<30} {best:7.2f} {median:9.2f} {worst:8.2f}  {cpu:5.2f}   "
              f"{verdicts[0]:<4}  {verdicts[1]}")
    print(f"load average after: {os.getloadavg()[0]:.1f}")

    stack = os.path.join(work, "frames.npy")
    make_stack(stack, args.stack_frames)
    print(f"\nstack of {args.stack_frames:,} frames ({os.path.getsize(stack) / 1e6:.0f} MB), "
          f"one run each; load average before: {os.getloadavg()[0]:.1f}")
    print(f"{'analysis':<30} {'wall s':>7} {'CPU s':>7} {'peak MiB':>9}   "
          f"under {TARGET_STACK_MB} MB")
    for name, argv in (("--summary (one bounded pass)", [SCRIPT, "--summary", stack]),
                       ("numpy, whole array loaded", [os.path.abspath(__file__), LOAD_ALL,
                                                      stack])):
        wall, cpu, peak = measured([sys.executable, *argv])
        print(f"{name:<30} {wall:7.2f} {cpu:7.2f} {peak:9.0f}   "
              f"{'yes' if peak * 1.048576 < TARGET_STACK_MB else 'NO'}")

    series = os.path.join(work, "series")
    os.makedirs(series, exist_ok=True)
    descriptor = make_series(series, args.series_levels, args.series_frames)
    size = sum(os.path.getsize(os.path.join(series, n)) for n in os.listdir(series))
    print(f"\nlight series of {args.series_levels} levels x {args.series_frames} frames, "
          f"plus one at half saturation and two darks ({size / 1e6:.0f} MB), one run each; load "
          f"average before: {os.getloadavg()[0]:.1f}")
    print(f"{'datasheet':<30} {'wall s':>7} {'CPU s':>7} {'peak MiB':>9}   "
          f"under {TARGET_SERIES_MB} MB")
    for name, argv in (("--summary (measured)", ["--summary", descriptor]),
                       ("drawn as PNG", [descriptor, os.path.join(work, "datasheet.png")])):
        wall, cpu, peak = measured([sys.executable, SCRIPT, *argv])
        print(f"{name:<30} {wall:7.2f} {cpu:7.2f} {peak:9.0f}   "
              f"{'yes' if peak * 1.048576 < TARGET_SERIES_MB else 'NO'}")
    if tmp:
        tmp.cleanup()
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == [MEASURE]:
        status = subprocess.run(sys.argv[2:], stdout=subprocess.DEVNULL).returncode
        usage = resource.getrusage(resource.RUSAGE_CHILDREN)
        print(usage.ru_utime + usage.ru_stime, usage.ru_maxrss)
        sys.exit(status)
    if sys.argv[1:2] == [LOAD_ALL]:
        sys.exit(load_all(sys.argv[2]))
    sys.exit(main())
