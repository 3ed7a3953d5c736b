import os
import shutil
import subprocess
import tempfile
import unittest

PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                    "frame_stats_plot.1")


class ManPageTest(unittest.TestCase):
    @unittest.skipUnless(shutil.which("man"), "man is not installed")
    def test_renders_without_warnings(self):
        with open(PAGE) as f:
            text = f.read()
        self.assertIn("@PROJECT_VERSION@", text.splitlines()[0])
        with tempfile.TemporaryDirectory() as tmp:
            page = os.path.join(tmp, "frame_stats_plot.1")
            with open(page, "w") as f:
                f.write(text.replace("@PROJECT_VERSION@", "1.0.0")
                        .replace("@FRAME_STATS_DATE@", "2026-01-01"))
            done = subprocess.run(["man", "--warnings", "-l", page], capture_output=True,
                                  text=True, timeout=60, env=dict(os.environ, MANWIDTH="80"))
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        for text in ("--compare", "--check", "--threshold", "LIMITS FILE", "EXIT STATUS",
                     "--live", "LIVE VIEW"):
            self.assertIn(text, done.stdout)


if __name__ == "__main__":
    unittest.main()
