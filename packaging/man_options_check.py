#!/usr/bin/python3
"""Checks that every option a program's --help names is in its manual page.

    man_options_check.py PAGE COMMAND...

Runs COMMAND (e.g. `frame_stats --help`), takes every option it prints
(-x, --long-name) and looks for each in PAGE, the roff source, where a
dash is written \\-.  Exits 1 naming those that are missing.
"""

import re
import subprocess
import sys

OPTION_RE = re.compile(r"(?<![\w./-])(--?[a-zA-Z][a-zA-Z-]*)")


def main(page, command):
    help_text = subprocess.run(command, capture_output=True, text=True, check=True,
                               timeout=60).stdout
    options = sorted(set(OPTION_RE.findall(help_text)))
    with open(page, encoding="utf-8") as f:
        text = f.read().replace("\\-", "-")
    documented = set(OPTION_RE.findall(text))
    missing = [o for o in options if o not in documented]
    if not options or missing:
        print(f"{page}: options of '{' '.join(command)}' missing from the page: "
              f"{', '.join(missing) or '(none found in --help)'}", file=sys.stderr)
        return 1
    print(f"{page}: all {len(options)} options of --help are documented: {' '.join(options)}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: man_options_check.py PAGE COMMAND...")
    sys.exit(main(sys.argv[1], sys.argv[2:]))
