#!/usr/bin/python3
"""Synthetic frame stacks of a sensor whose truth is known.

A `Sensor` is a fixed pattern (row, column and pixel offsets drawn once from
its seed, an optional periodic column pattern) and per-pixel Gaussian
temporal noise.  `frames` captures L frames of it as uint16, rounded like
an ADC; planted defects are written into the frames afterwards.

    make_synthetic_stack.py OUTPUT.npy [--frames N] [--seed S]

writes a dark capture with a column pattern every 8 columns and one pixel
of each defect class.  docs/noise-example.png was drawn from the default
(200 frames, seed 1) by `frame_stats_plot frames.npy noise.png`, then
reduced to 256 colours with Pillow (FASTOCTREE, no dithering).
"""

import argparse
import sys
from dataclasses import dataclass, field

import numpy as np

ROWS, COLS = 120, 160


@dataclass
class Sensor:
    seed: int = 1
    level: float = 2000.0
    row_sd: float = 1.2
    col_sd: float = 1.5
    pixel_sd: float = 3.0
    temporal_sd: float = 6.0
    col_comb: tuple = None    # (every, height): + height DN on every every-th column
    row_comb: tuple = None    # the same on rows
    fixed: np.ndarray = field(init=False)

    def __post_init__(self):
        rng = np.random.default_rng(self.seed)
        fixed = (self.level + rng.normal(0, self.row_sd, (ROWS, 1))
                 + rng.normal(0, self.col_sd, (1, COLS))
                 + rng.normal(0, self.pixel_sd, (ROWS, COLS)))
        if self.col_comb:
            every, height = self.col_comb
            fixed[:, ::every] += height
        if self.row_comb:
            every, height = self.row_comb
            fixed[::every, :] += height
        self.fixed = fixed

    def frames(self, count, seed=0, flicker=None):
        """`count` frames; flicker = (amplitude DN, cycles per frame) moves
        every pixel's level together."""
        rng = np.random.default_rng([self.seed, seed])
        out = np.empty((count, ROWS, COLS), dtype="<u2")
        for k in range(count):
            frame = self.fixed + rng.normal(0, self.temporal_sd, (ROWS, COLS))
            if flicker:
                amplitude, frequency = flicker
                frame += amplitude * np.sin(2 * np.pi * frequency * k)
            out[k] = np.clip(np.rint(frame), 0, 65535)
        return out


def telegraph(rng, count, levels, dwell):
    """A random telegraph signal: one of `levels` (DN), switching to another
    with chance 1/dwell per frame."""
    state = 0
    out = np.empty(count)
    for k in range(count):
        if rng.random() < 1 / dwell:
            state = (state + 1 + rng.integers(len(levels) - 1)) % len(levels)
        out[k] = levels[state]
    return out


def truth(fixed):
    """Row, column and pixel parts (DN) of a noise-free frame, written out
    plainly: a part's variance less what the pixel part adds to a profile."""
    rows, cols = fixed.shape
    row_means = [sum(r) / cols for r in fixed.tolist()]
    col_means = [sum(c) / rows for c in fixed.T.tolist()]
    grand = sum(row_means) / rows
    resid = [[fixed[r, c] - row_means[r] - col_means[c] + grand for c in range(cols)]
             for r in range(rows)]
    pixel = sum(v * v for line in resid for v in line) / ((rows - 1) * (cols - 1))
    row = sum((m - grand) ** 2 for m in row_means) / (rows - 1) - pixel / cols
    col = sum((m - grand) ** 2 for m in col_means) / (cols - 1) - pixel / rows
    total = sum((v - grand) ** 2 for v in fixed.ravel().tolist()) / (rows * cols - 1)
    return {"dsnu": total ** 0.5, "dsnu_row": row ** 0.5, "dsnu_col": col ** 0.5,
            "dsnu_pixel": pixel ** 0.5}


def demo(frames=200, seed=1):
    """A dark capture with a pattern every 8 columns and planted defects."""
    sensor = Sensor(seed=seed, col_comb=(8, 5.0))
    x = sensor.frames(frames).astype(float)
    rng = np.random.default_rng(seed + 1)
    fixed = sensor.fixed
    x[:, 30, 120] = fixed[30, 120] + rng.normal(0, 24.0, frames)          # noisy
    x[:, 90, 25] = round(fixed[90, 25])                                    # stuck
    x[:, 60, 80] += telegraph(rng, frames, [-15.0, 15.0], dwell=20)        # blinking
    x[:, 15, 45] += 60.0                                                   # hot
    x[:, 100, 140] -= 60.0                                                 # cold
    return np.clip(np.rint(x), 0, 65535).astype("<u2")


def main():
    parser = argparse.ArgumentParser(description="Write a synthetic frames file (.npy).")
    parser.add_argument("output")
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    np.save(args.output, demo(args.frames, args.seed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
