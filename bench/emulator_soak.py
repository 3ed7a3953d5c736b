#!/usr/bin/python3
"""The emulated camera's memory over a long capture.

    bench/emulator_soak.py [--frames N] [--interval S] [--build DIR]

Runs ``frame_stats_emulator --frame-period 1 -- frame_stats --until-stopped N
REPORT`` (one million frames by default, at most 1,000 a second: some 17
minutes) and prints, every S seconds, the frames captured so far (from the
report's last frame line), the resident memory of the emulator's process and
of the tool's, and how much the emulator has grown per frame since the first
10,000 frames.  Neither may grow with the length of the run: a live view at the
default frame rate runs for hours.  The default preset's build is used
(``cmake --build --preset default`` first).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WARM_UP = 10_000  # frames before growth is counted: buffers and code pages settle


def rss_kib(pid):
    """Resident memory of a process in KiB, or None once it has gone."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def child_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children", encoding="ascii") as children:
            found = children.read().split()
        return int(found[0]) if found else None
    except OSError:
        return None


def frames_so_far(report):
    """Frames read so far: one more than the index of the report's last whole frame line."""
    try:
        with open(report, "rb") as f:
            f.seek(max(0, os.path.getsize(report) - 200))
            lines = f.read().split(b"\n")[:-1]
    except OSError:
        return 0
    for line in reversed(lines):
        if line.startswith(b"FRAME "):
            return int(line.split()[1]) + 1
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--frames", type=int, default=1_000_000)
    parser.add_argument("--interval", type=float, default=30.0, help="seconds between samples")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "default"))
    opts = parser.parse_args(argv)
    emulator = os.path.join(opts.build, "emulator", "frame_stats_emulator")
    tool = os.path.join(opts.build, "frame_stats")
    with tempfile.TemporaryDirectory() as tmp:
        report = os.path.join(tmp, "r.txt")
        run = subprocess.Popen(
            [emulator, "--frame-period", "1", "--", tool, "--until-stopped", str(opts.frames),
             report], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        start = time.monotonic()
        base = None  # (frames, emulator KiB) once warmed up
        print(f"{'seconds':>8} {'frames':>9} {'emulator MiB':>13} {'tool MiB':>9} "
              f"{'emulator B/frame':>17}", flush=True)
        while run.poll() is None:
            time.sleep(opts.interval)
            frames = frames_so_far(report)
            emulator_kib = rss_kib(run.pid)
            tool_pid = child_of(run.pid)
            tool_kib = rss_kib(tool_pid) if tool_pid else None
            if emulator_kib is None or tool_kib is None:
                continue
            if base is None and frames >= WARM_UP:
                base = (frames, emulator_kib)
            growth = ""
            if base is not None and frames > base[0]:
                growth = f"{(emulator_kib - base[1]) * 1024 / (frames - base[0]):.1f}"
            print(f"{time.monotonic() - start:8.0f} {frames:9d} {emulator_kib / 1024:13.1f} "
                  f"{tool_kib / 1024:9.1f} {growth:>17}", flush=True)
        out, err = run.communicate()
        print(out + err, end="")
        return run.returncode


if __name__ == "__main__":
    sys.exit(main())
