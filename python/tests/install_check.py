"""The package as a user installs it: pip into a fresh virtual environment
that sees the system's numpy and matplotlib, with no network; then the
command on a report and on a .npy, the worked example of
docs/python-api.md cell by cell as a notebook runs it (a light series
among them), and the wheel.

Run alone (it takes some seconds): python -m unittest tests.install_check
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

import numpy as np

from tests.make_light_series import default_series
from tests.make_synthetic_report import synthesize
from tests.make_synthetic_stack import demo

PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_SCRIPT = os.path.join(PACKAGE_ROOT, "frame_stats_plot")
API_PAGE = os.path.join(PACKAGE_ROOT, "..", "docs", "python-api.md")

# Runs the page's python blocks in order in one namespace, as notebook cells.
CELLS = """
import re, sys
text = open(sys.argv[1], encoding="utf-8").read()
namespace = {}
for number, cell in enumerate(re.findall(r"```python\\n(.*?)```", text, re.S), start=1):
    exec(compile(cell, f"<cell {number}>", "exec"), namespace)
"""


class InstalledPackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = cls.tmp.name
        # pip builds in the tree it is given: a copy keeps the source clean
        # (and VERSION, a link in the tree, becomes a file).
        cls.source = os.path.join(cls.dir, "python")
        shutil.copytree(PACKAGE_ROOT, cls.source, ignore=shutil.ignore_patterns(
            "build", "*.egg-info", "__pycache__"))
        # The environment of a user's shell: nothing points into the tree.
        cls.env = {k: v for k, v in os.environ.items()
                   if k not in ("PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP")}
        cls.env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PIP_NO_CACHE_DIR="1")
        venv = os.path.join(cls.dir, "env")
        cls.run_checked([sys.executable, "-m", "venv", "--system-site-packages", venv])
        cls.bin = os.path.join(venv, "bin")
        cls.run_checked([cls.python(), "-m", "pip", "install", "--quiet",
                         "--no-build-isolation", "--no-index", cls.source])
        cls.work = os.path.join(cls.dir, "work")
        os.mkdir(cls.work)
        with open(os.path.join(cls.work, "dark.txt"), "w") as f:
            f.write(synthesize(frames=30, seed=2))
        np.save(os.path.join(cls.work, "dark.npy"), demo(frames=60))
        with open(os.path.join(cls.work, "station.limits"), "w") as f:
            f.write("temporal_noise max 8\nstuck_pixels max 0\ndsnu_pixel <= 5\n")
        default_series(levels=14, spatial_frames=4).write(os.path.join(cls.work, "series"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    @classmethod
    def python(cls):
        return os.path.join(cls.bin, "python")

    @classmethod
    def run_checked(cls, argv, **kwargs):
        done = subprocess.run(argv, capture_output=True, text=True, timeout=300,
                              env=cls.env, **kwargs)
        if done.returncode != 0:
            raise AssertionError(f"{argv} ended {done.returncode}:\n{done.stdout}{done.stderr}")
        return done

    def test_command_gives_what_the_source_tree_gives(self):
        for name in ("dark.txt", "dark.npy"):
            with self.subTest(name):
                installed = self.run_checked([os.path.join(self.bin, "frame_stats_plot"),
                                              "--summary", name], cwd=self.work)
                source = self.run_checked([sys.executable, SOURCE_SCRIPT, "--summary", name],
                                          cwd=self.work)
                self.assertEqual((installed.stdout, installed.stderr), (source.stdout, ""))
                self.assertTrue(installed.stdout.startswith(
                    "frames 30\n" if name.endswith(".txt") else "frames 60\n"))
        done = self.run_checked([self.python(), "-m", "frame_stats_plot", "--help"],
                                cwd=self.work)
        self.assertIn("man frame_stats_plot", done.stdout)

    def test_import_finds_the_installed_package_and_its_version(self):
        done = self.run_checked([self.python(), "-c", "import frame_stats_plot as f; "
                                 "print(f.__file__); print(f.__version__)"], cwd=self.work)
        where, version = done.stdout.splitlines()
        self.assertTrue(where.startswith(os.path.join(self.dir, "env")), where)
        with open(os.path.join(PACKAGE_ROOT, "VERSION")) as f:
            self.assertEqual(version, f.read().strip())

    def test_worked_example_runs_cell_by_cell(self):
        done = self.run_checked([self.python(), "-c", CELLS, API_PAGE], cwd=self.work)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], "60 6.00 DN 1")
        self.assertIn("stuck_pixels 1 max 0 FAIL", lines)
        self.assertIn("unit fails", lines)
        self.assertIn("25 90 -2.7 stuck", lines)
        self.assertRegex(done.stdout, r"\nK 0\.2[45][0-9]* DN/e-\n")
        self.assertIn("\n[]\n", done.stdout)
        for picture in ("dark-noise.png", "dark-report.png"):
            with open(os.path.join(self.work, picture), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

    def test_wheel(self):
        dist = os.path.join(self.dir, "dist")
        self.run_checked([self.python(), "-m", "pip", "wheel", "--quiet", "--no-build-isolation",
                          "--no-index", "--no-deps", "--wheel-dir", dist, self.source])
        (wheel,) = os.listdir(dist)
        self.assertRegex(wheel, r"^frame_stats_plot-[0-9.]+-py3-none-any\.whl$")
        with zipfile.ZipFile(os.path.join(dist, wheel)) as z:
            names = z.namelist()
            entry_points = z.read(next(n for n in names if n.endswith("entry_points.txt")))
        self.assertIn("frame_stats_plot/cli.py", names)
        self.assertFalse([n for n in names if n.startswith("tests/")], names)
        self.assertTrue(re.search(rb"^frame_stats_plot = frame_stats_plot.__main__:main$",
                                  entry_points, re.M), entry_points)


if __name__ == "__main__":
    unittest.main()
