"""Pass/fail limits on figures.

A limits file holds one figure a line, with a lower limit, an upper limit or
both (inclusive), in either order:

    pixel_fpn max 5.0
    global_mean min 1000 max 3000   # a comment
    defect_count max 10
    temporal_noise <= 5             # "<=" is max, ">=" is min

`#` starts a comment; blank lines are skipped.  A figure that the report
cannot give fails its limit: a unit is passed only on what was measured.
A pattern's period is n/a also when it was measured and no pattern stands
out (its amplitude is then 0): that is a good result, and a limit on the
period passes it.  How strong a pattern may be is a limit on its amplitude.
The figures are those of a report or of recorded frames, or those of a
light series' datasheet (K, sigma_d, PRNU1288, ...); a file names those of
the input it is checked against.
"""

from __future__ import annotations

import math
import os
import re
from dataclasses import dataclass

from .datasheet import DATASHEET_NAMES, decimals
from .figures import FIGURE_NAMES, Figures, format_value
from .names import shown

MAX_LIMITS_BYTES = 65536  # a limits file holds a few lines; more is not one

# "<=" is "max" and ">=" is "min": both inclusive.
_BOUNDS = {"min": "min", "max": "max", ">=": "min", "<=": "max"}
_COMPARISON_RE = re.compile(r"(<=|>=)")
_NUMBER_RE = re.compile(r"[-+]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]+)?")


# A period and the amplitude that tells whether a pattern was looked for.
_PATTERN_AMPLITUDE = {"h_pattern_period": "h_pattern_amplitude",
                      "v_pattern_period": "v_pattern_amplitude"}


class LimitsError(Exception):
    """A limits file that does not fit; `line` is 1-based, or None."""

    def __init__(self, line, message):
        super().__init__(message if line is None else f"line {line}: {message}")
        self.line = line


@dataclass
class Limit:
    """One line of a limits file."""

    name: str
    low: float | None    # None: no lower limit
    high: float | None   # None: no upper limit
    text: str            # the limit as written, e.g. "min 1000 max 3000"
    line: int

    def passes(self, value: float | int | None) -> bool:
        if value is None:
            return False
        return ((self.low is None or value >= self.low)
                and (self.high is None or value <= self.high))

    def shown_value(self, value: float | int | None) -> str:
        """The value as text with at least three decimals, more where the
        rounded text would read as the other verdict: 0.5483 against
        "max 0.548" shows as 0.5483, not as 0.548 next to a FAIL."""
        if value is None or isinstance(value, int):
            return format_value(value)
        verdict = self.passes(value)
        # A light series' figures have four significant digits at least.
        first = decimals(value) if self.name in DATASHEET_NAMES else 3
        for places in range(first, 18):
            text = "%.*f" % (places, value)
            if self.passes(float(text)) == verdict:
                return text
        return repr(value)


def _number(text, number, keyword):
    if not _NUMBER_RE.fullmatch(text):
        raise LimitsError(number, f"{keyword} needs a number, found '{shown(text)}'")
    value = float(text)
    if not math.isfinite(value):
        raise LimitsError(number, f"{keyword} {text} is not a finite number")
    return value


def parse_limits(data: bytes) -> list[Limit]:
    """Limits from the bytes of a limits file; raise LimitsError."""
    if len(data) > MAX_LIMITS_BYTES:
        raise LimitsError(None, f"larger than {MAX_LIMITS_BYTES} bytes: not a limits file")
    limits = []
    seen = {}
    # Editors on Windows may start a UTF-8 file with a byte order mark.
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    for number, raw in enumerate(data.split(b"\n"), start=1):
        try:
            line = raw.decode("utf-8")
        except UnicodeDecodeError:
            raise LimitsError(number, "not UTF-8 text") from None
        # "<=" and ">=" may touch the name or the number: "dsnu_pixel<=3".
        words = _COMPARISON_RE.sub(r" \1 ", line.split("#", 1)[0]).split()
        if not words:
            continue
        name, rest = words[0], words[1:]
        if name not in FIGURE_NAMES and name not in DATASHEET_NAMES:
            raise LimitsError(number, f"unknown figure '{shown(name)}' (figures: "
                              f"{', '.join(FIGURE_NAMES)}; of a light series: "
                              f"{', '.join(DATASHEET_NAMES)})")
        if name in seen:
            raise LimitsError(number, f"{name} has its limits on line {seen[name]} already")
        if not rest or len(rest) % 2 or len(rest) > 4:
            raise LimitsError(number, f"expected '{name} min V', '{name} max V' or "
                              f"'{name} min V max V' (or >= V, <= V), found "
                              f"'{shown(' '.join(words))}'")
        bounds = {}
        for keyword, value in zip(rest[0::2], rest[1::2]):
            if keyword not in _BOUNDS:
                raise LimitsError(number, f"expected min, max, >= or <=, found '{shown(keyword)}'")
            bound = _BOUNDS[keyword]
            if bound in bounds:
                raise LimitsError(number, f"{bound} is given twice")
            bounds[bound] = _number(value, number, keyword)
        low, high = bounds.get("min"), bounds.get("max")
        if low is not None and high is not None and low > high:
            raise LimitsError(number, f"min {low:g} is above max {high:g}")
        seen[name] = number
        limits.append(Limit(name, low, high, " ".join(rest), number))
    if not limits:
        raise LimitsError(None, "holds no limits")
    return limits


def read_limits(path: str | os.PathLike) -> list[Limit]:
    """Limits from the file at `path`; OSError or LimitsError."""
    with open(path, "rb") as f:
        return parse_limits(f.read(MAX_LIMITS_BYTES + 1))


@dataclass
class Verdict:
    """A figure judged against its limit."""

    limit: Limit
    value: float | int | None
    passed: bool

    def __str__(self) -> str:
        """ "name value limit PASS|FAIL", as --check prints it."""
        return (f"{self.limit.name} {self.limit.shown_value(self.value)} {self.limit.text} "
                f"{'PASS' if self.passed else 'FAIL'}")


class Verdicts(list):
    """The verdicts of a check, in the order of the limits file."""

    @property
    def passed(self) -> bool:
        """True when every figure is within its limits."""
        return all(v.passed for v in self)

    def text(self) -> str:
        """One line per verdict."""
        return "".join(f"{v}\n" for v in self)


def require_kind(limits: list[Limit], series: bool) -> None:
    """LimitsError for the first limit on a figure that the input does not
    have: a light series' (series) or a report's or frames' (not series)."""
    for limit in limits:
        if (limit.name in DATASHEET_NAMES) != series:
            if series:
                raise LimitsError(limit.line, f"{limit.name} is a figure of a report or of "
                                  "recorded frames, not of a light series")
            raise LimitsError(limit.line, f"{limit.name} is a figure of a light series, not "
                              "of a report or frames")


def _passes(limit: Limit, figures) -> bool:
    value = getattr(figures, limit.name)
    amplitude = _PATTERN_AMPLITUDE.get(limit.name)
    if value is None and amplitude is not None and getattr(figures, amplitude) == 0:
        return True  # measured, and no pattern stands out
    return limit.passes(value)


def check(figures, limits) -> Verdicts:
    """Judge `figures` (Figures, or a light series' Datasheet) against
    `limits`: a list of Limit, or the path of a limits file (OSError or
    LimitsError, also for a figure the other kind of input has).  A figure
    that could not be measured fails its limit; a pattern's period passes
    when no pattern stands out."""
    if isinstance(limits, (str, bytes, os.PathLike)):
        limits = read_limits(limits)
    require_kind(limits, not isinstance(figures, Figures))
    return Verdicts(Verdict(limit, getattr(figures, limit.name), _passes(limit, figures))
                    for limit in limits)
