#!/usr/bin/python3
"""Synthetic light series of a linear camera whose truth is known, as
EMVA 1288 models one: per pixel i and frame,

    electrons = min(Poisson(QE * photons * w_i + dark_current * t), full_well)
    code = clip(round(offset + dark_pattern_i + K * electrons * (1 + b * electrons / full_well)
                      + N(0, K * sigma_d)), 0, 2^bits - 1)

w_i has mean 1 and a standard deviation of exactly prnu (over the pixels),
the dark pattern a standard deviation of exactly dsnu DN; b (nonlinearity)
is 0 for a linear camera.  A `Series` writes
its captures as .npy stacks (one per capture), raw stacks or PNG images,
and the descriptor that lists them.

    make_light_series.py DIR [--form npy|raw|png|tif] [--seed S]

writes a series of the default camera into DIR.
"""

import argparse
import os
import sys
from dataclasses import dataclass, field

import numpy as np

ROWS, COLS = 120, 160


@dataclass
class Camera:
    K: float = 0.25               # DN per electron
    sigma_d: float = 16.0         # e-
    full_well: float = 20000.0    # e-
    qe: float = 0.6
    dark_current: float = 0.0     # e- per second
    prnu: float = 0.01            # relative standard deviation of the response
    dsnu: float = 3.0             # DN, standard deviation of the dark pattern
    offset: float = 500.0         # DN
    nonlinearity: float = 0.0     # b: relative change of the gain at the full well
    bits: int = 16
    rows: int = ROWS
    cols: int = COLS
    seed: int = 1
    response: np.ndarray = field(init=False, repr=False)
    pattern: np.ndarray = field(init=False, repr=False)

    def __post_init__(self):
        rng = np.random.default_rng([self.seed, 0])
        w = rng.normal(0, 1, (self.rows, self.cols))
        self.response = 1 + self.prnu * (w - w.mean()) / w.std()
        d = rng.normal(0, 1, (self.rows, self.cols))
        self.pattern = self.dsnu * (d - d.mean()) / d.std(ddof=1)

    def frames(self, count, photons=0.0, exposure_s=0.01, seed=0):
        """`count` frames (uint16) at `photons` per pixel and `exposure_s`."""
        rng = np.random.default_rng([self.seed, 1, seed])
        out = np.empty((count, self.rows, self.cols), dtype="<u2")
        mean_electrons = self.qe * photons * self.response + self.dark_current * exposure_s
        for k in range(count):
            electrons = np.minimum(rng.poisson(mean_electrons), self.full_well)
            code = (self.offset + self.pattern
                    + self.K * electrons * (1 + self.nonlinearity * electrons / self.full_well)
                    + rng.normal(0, self.K * self.sigma_d, (self.rows, self.cols)))
            out[k] = np.clip(np.rint(code), 0, (1 << self.bits) - 1)
        return out


@dataclass
class Series:
    """Captures as a descriptor lists them: (kind, exposure in s, photons,
    frames), kind "b" or "d"."""

    camera: Camera
    captures: list

    def write(self, directory, form="npy", name="descriptor.txt", header="v 4.0",
              photons_known=True):
        """Write every capture (form "npy", "raw", "png" or "tif") and the
        descriptor; returns the descriptor's path.  Without `photons_known`
        every photon count is written '-'."""
        os.makedirs(os.path.join(directory, "images"), exist_ok=True)
        lines = [header, f"n {self.camera.bits} {self.camera.cols} {self.camera.rows}"]
        for index, (kind, exposure, photons, count) in enumerate(self.captures):
            frames = self.camera.frames(count, photons, exposure, seed=index)
            exposure_ns = "%.1f" % (exposure * 1e9)
            if kind == "d":
                lines.append(f"d {exposure_ns}")
            else:
                lines.append(f"b {exposure_ns} {photons if photons_known else '-'}")
            stem = f"images/{kind}_{index:03d}"
            if form == "npy":
                np.save(os.path.join(directory, stem + ".npy"), frames)
                lines.append(f"i {stem}.npy")
            elif form == "raw":
                frames.tofile(os.path.join(directory, stem + ".raw"))
                lines.append(f"i {stem}.raw")
            else:
                from PIL import Image
                stored = frames.astype(np.uint8) if self.camera.bits <= 8 else frames
                for k, frame in enumerate(stored):
                    Image.fromarray(frame).save(os.path.join(directory, f"{stem}_{k}.{form}"))
                    # Backslashes, as the standard's own files have them.
                    lines.append(f"i {stem}_{k}.{form}".replace("/", "\\"))
        path = os.path.join(directory, name)
        with open(path, "w", newline="\n") as f:
            f.write("\n".join(lines) + "\n")
        return path


def default_series(camera=None, frames=2, spatial_frames=16, levels=24):
    """A dark at 10 ms, levels of light from dark to beyond saturation at
    10 ms (finer near saturation), and a spatial set at half saturation
    with its dark, as the standard's files list them."""
    camera = camera or Camera()
    saturation = camera.full_well / camera.qe
    steps = list(np.linspace(0.03, 0.9, levels - 8)) + [0.93, 0.95, 0.97, 0.99, 1.01, 1.04,
                                                        1.08, 1.2]
    captures = [("d", 0.01, 0.0, frames)]
    captures += [("b", 0.01, round(f * saturation, 1), frames) for f in steps]
    captures += [("b", 0.01, round(0.5 * saturation, 1), spatial_frames),
                 ("d", 0.01, 0.0, spatial_frames)]
    return Series(camera, captures)


def main():
    parser = argparse.ArgumentParser(description="Write a synthetic light series.")
    parser.add_argument("dir")
    parser.add_argument("--form", choices=("npy", "raw", "png", "tif"), default="npy")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    print(default_series(Camera(seed=args.seed)).write(args.dir, args.form))
    return 0


if __name__ == "__main__":
    sys.exit(main())
