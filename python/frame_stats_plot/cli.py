"""The command line of frame_stats_plot.

Every failure ends with one line on standard error that names the file (and
the line, where there is one) and an exit status; nothing ends in a Python
traceback.  Output files are written only once their content is complete.
The reference of the options and statuses is the manual page,
frame_stats_plot(1); --help gives the usage and one line per option.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import re
import sys
import textwrap
from dataclasses import dataclass, field

from .analysis import Analysis, analyse, read_source
from .clipping import BIT_DEPTHS, DEFAULT_BIT_DEPTH
from .datasheet import DATASHEET_NAMES, DATASHEET_UNITS, Datasheet
from .datasheet import format_value as datasheet_value
from .datasheet_picture import draw_datasheet
from .defect_rules import DEFAULT_THRESHOLD
from .descriptor import DescriptorError, is_descriptor
from .drawing import image_bytes, output_format
from .figures import FIGURE_NAMES, FIGURE_UNITS, FIGURES_VERSION, Figures, format_value
from .frames import StackError
from .light_series import SeriesAnalysis, measure_series, provenance_line
from .limits import LimitsError, check, read_limits, require_kind
from .names import decoded, shown
from .noise_picture import draw_noise
from .provenance import SUMMARY_NAMES, summary_values
from .report import ReportError
from .report_picture import draw_comparison, draw_report

PROG = "frame_stats_plot"

EXIT_OK = 0
EXIT_USAGE = 1          # bad arguments or limits file, unreadable input, unwritable output
EXIT_BAD_REPORT = 2     # a report, frames file, light series or live stream is malformed
EXIT_CHECK_FAILED = 3   # --check: a figure is outside its limits or cannot be measured
EXIT_NOT_MEASURED = 4   # --defects: the report has no frames to find defects in

USAGE = f"""\
{PROG} [--threshold K] [--bit-depth B] [--raw] REPORT OUTPUT
       {PROG} --summary [--json] [--threshold K] [--bit-depth B] [--raw] REPORT...
       {PROG} --defects [--threshold K] [--bit-depth B] [--raw] REPORT
       {PROG} --compare [--threshold K] [--bit-depth B] [--raw] REPORT_A REPORT_B OUTPUT
       {PROG} --check LIMITS [--threshold K] [--bit-depth B] [--raw] REPORT
       {PROG} --live [FILE|-]
       {PROG} -h | --help"""

DESCRIPTION = """\
Read frame_stats reports, or the frames it recorded (a .npy file, or raw
frames with --raw): draw one as a picture (REPORT OUTPUT, .png, .svg or
.pdf), print its figures or defect pixels, compare two, or judge one against
limits; or watch the frames of a running capture.  An EMVA 1288 descriptor
file given as a REPORT is a light series: its datasheet is drawn, printed or
judged.  Options come first."""

EPILOG = "\n".join([
    textwrap.fill("figures: " + " ".join(FIGURE_NAMES), 78, subsequent_indent="  "),
    textwrap.fill("of a light series: " + " ".join(DATASHEET_NAMES), 78,
                  subsequent_indent="  "),
    "limits file: one figure a line, NAME min V max V (or >= V, <= V); # comments",
    "exit status: 0 success; 1 usage, file or limits error; 2 malformed input;",
    "  3 --check failed; 4 --defects without frame lines; 130 interrupted",
    f"The whole manual, with every definition: man {PROG}",
])

# (options, value name or None, one line of help); the parser and --help
# are made from this table.
OPTIONS = [
    (("--summary",), None, 'print every figure, "name value" (several: a table)'),
    (("--json",), None, "with --summary: JSON, null where n/a; units, provenance"),
    (("--defects",), None, "list the defect pixels, farthest first"),
    (("--compare",), None, "draw REPORT_A and REPORT_B side by side"),
    (("--check",), "LIMITS", "PASS or FAIL per limit in the file LIMITS"),
    (("--live",), None, "show a raw frame stream in a window"),
    (("--threshold",), "K", f"defects beyond K robust sigmas (default {DEFAULT_THRESHOLD:g})"),
    (("--bit-depth",), "B", f"the converter's bits: its top code is 2^B - 1 "
                            f"(default {DEFAULT_BIT_DEPTH})"),
    (("--raw",), None, "files that are not NumPy files hold raw frames"),
    (("-h", "--help"), None, "print this help and exit"),
]
_MODES = {"--summary": "summary", "--defects": "defects", "--compare": "compare",
          "--check": "check", "--live": "live"}
# Positional arguments each mode takes: (names, at least, at most).
_OPERANDS = {
    "draw": ("REPORT OUTPUT", 2, 2),
    "summary": ("REPORT...", 1, None),
    "defects": ("REPORT", 1, 1),
    "compare": ("REPORT_A REPORT_B OUTPUT", 3, 3),
    "check": ("REPORT", 1, 1),
    "live": ("[FILE|-]", 0, 1),
}
_NUMBER_RE = re.compile(r"(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][-+]?[0-9]+)?")


class UsageError(Exception):
    pass


class Failure(Exception):
    """Ends the command with `status` and one line on standard error."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


@dataclass
class Options:
    mode: str = "draw"
    json: bool = False
    threshold: float = DEFAULT_THRESHOLD
    limits: str | None = None
    raw: bool = False
    paths: list[str] = field(default_factory=list)
    help: bool = False
    bit_depth: int = DEFAULT_BIT_DEPTH


# --- the parser ----------------------------------------------------------------

class _Mode(argparse.Action):
    """One of the commands: --summary, --defects, --compare, --check, --live."""

    def __call__(self, parser, namespace, values, option_string=None):
        if namespace.mode != "draw":
            raise UsageError("choose one of --summary, --defects, --compare, --check "
                             "and --live")
        namespace.mode = _MODES[option_string]
        if self.nargs is None:  # --check LIMITS
            namespace.limits = values


class _Threshold(argparse.Action):
    """--threshold K: a number above 0."""

    def __call__(self, parser, namespace, values, option_string=None):
        value = float(values) if _NUMBER_RE.fullmatch(values) else math.nan
        if not (math.isfinite(value) and value > 0):
            raise UsageError(f"--threshold needs a number above 0, not '{shown(values)}'")
        namespace.threshold = value


class _BitDepth(argparse.Action):
    """--bit-depth B: a whole number of bits from 1 to 16."""

    def __call__(self, parser, namespace, values, option_string=None):
        if not (values.isascii() and values.isdigit() and int(values) in BIT_DEPTHS):
            raise UsageError(f"--bit-depth needs a whole number of bits from "
                             f"{BIT_DEPTHS[0]} to {BIT_DEPTHS[-1]}, not '{shown(values)}'")
        namespace.bit_depth = int(values)


_VALUED = {"--threshold": _Threshold, "--bit-depth": _BitDepth}


class _Parser(argparse.ArgumentParser):
    """argparse, with this tool's conventions: options come before the
    files, each at most once, and a usage error is a UsageError (status 1)."""

    def __init__(self):
        super().__init__(prog=PROG, usage=USAGE, description=DESCRIPTION, epilog=EPILOG,
                         add_help=False, allow_abbrev=False, exit_on_error=False,
                         formatter_class=lambda prog: argparse.RawDescriptionHelpFormatter(
                             prog, max_help_position=22, width=80))
        self.takes_value = set()
        for names, value, text in OPTIONS:
            if names[0] in _MODES:
                kind = dict(action=_Mode, nargs=None if value else 0, metavar=value)
            elif value:
                kind = dict(action=_VALUED[names[0]], metavar=value)
            else:
                kind = dict(action="store_true")
            self.add_argument(*names, help=text, dest=names[-1][2:].replace("-", "_"), **kind)
            if value is not None:
                self.takes_value.update(names)
        self.add_argument("paths", nargs="*", help=argparse.SUPPRESS)
        self.known = {name for names, _, _ in OPTIONS for name in names}

    def error(self, message):
        raise UsageError(message)

    def arguments(self, argv):
        """(the arguments, the options given): every option checked in turn,
        and an option's value joined to it (--check=LIMITS), so that a value
        that looks like an option is taken as the value, as written."""
        out = []
        given = set()
        files = False
        args = list(argv)
        while args:
            arg = args.pop(0)
            if arg == "--":
                return out + [arg] + args, given
            if arg == "-" or not arg.startswith("-"):
                out.append(arg)
                files = True
                continue
            if files:
                raise UsageError(f"option {shown(arg)} after a file argument (options come "
                                 "first; use ./NAME for a file whose name begins with -)")
            name, has_value, _ = arg.partition("=")
            if name not in self.known:
                raise UsageError(f"unknown option {shown(name)}")
            if name in given:
                raise UsageError(f"{name} is given twice")
            given.add(name)
            if name in self.takes_value and not has_value:
                if not args:
                    raise UsageError(f"{name} needs a value")
                arg = f"{name}={args.pop(0)}"
            elif name not in self.takes_value and has_value:
                raise UsageError(f"{name} takes no value")
            out.append(arg)
        return out, given

    def options(self, argv):
        """The parsed arguments, and the set of options given."""
        args, given = self.arguments(argv)
        namespace = argparse.Namespace(mode="draw", limits=None, threshold=DEFAULT_THRESHOLD,
                                       bit_depth=DEFAULT_BIT_DEPTH)
        try:
            return self.parse_args(args, namespace), given
        except argparse.ArgumentError as err:
            raise UsageError(str(err)) from None


def parse_arguments(argv: list[str]) -> Options:
    """Options from the arguments; UsageError if they do not fit."""
    args, given = _Parser().options(argv)
    opts = Options(mode=args.mode, json=args.json, threshold=args.threshold,
                   limits=args.limits, raw=args.raw, paths=list(args.paths), help=args.help,
                   bit_depth=args.bit_depth)
    if opts.help:
        return opts
    if opts.json and opts.mode != "summary":
        raise UsageError("--json goes with --summary")
    for name in ("--threshold", "--bit-depth", "--raw"):
        if name in given and opts.mode == "live":
            raise UsageError(f"{name} does not go with --live")
    names, least, most = _OPERANDS[opts.mode]
    if len(opts.paths) < least or (most is not None and len(opts.paths) > most):
        what = "" if opts.mode == "draw" else f" with --{opts.mode}"
        raise UsageError(f"expected {names}{what}, got {len(opts.paths)} file argument"
                         f"{'' if len(opts.paths) == 1 else 's'}")
    if opts.mode in ("draw", "compare"):
        output = opts.paths[-1]
        if output_format(output) is None:
            ext = shown(os.path.splitext(output)[1]) or "(none)"
            raise UsageError(f"cannot write {shown(output)}: unsupported output type {ext}; "
                             "use .png, .svg or .pdf")
    return opts


def help_text() -> str:
    """What --help prints: the usage and one line per option."""
    return _Parser().format_help()


# --- input and output --------------------------------------------------------

def _error(message):
    try:
        print(f"{PROG}: {message}", file=sys.stderr, flush=True)
    except (OSError, ValueError, AttributeError):
        pass  # nowhere left to say it; the status still tells


def _silence_stdout():
    """Point standard output at the null device, so that the text still
    buffered there does not fail again when Python exits."""
    try:
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        os.close(devnull)
    except (OSError, ValueError, AttributeError):
        pass


def _emit(text):
    """Write text to standard output; Failure if it cannot be written whole."""
    try:
        if sys.stdout is None:
            raise OSError("standard output is closed")
        sys.stdout.write(text)
        sys.stdout.flush()
    except OSError as err:
        _silence_stdout()
        raise Failure(EXIT_USAGE, f"cannot write standard output: {err.strerror or err}") \
            from None


def _load(path: str, opts: Options) -> Analysis:
    """The analysis of a report, or of a frames file: NumPy by its header or
    its name, raw if --raw says so.  What it notes goes to standard error."""
    try:
        source = read_source(path, opts.raw)
    except OSError as err:
        raise Failure(EXIT_USAGE, f"cannot read {shown(path)}: {err.strerror or err}") \
            from None
    except ReportError as err:
        # Recorded frames read as a report fail on their first line.
        hint = "; raw frames need --raw" if err.line == 1 and err.binary else ""
        raise Failure(EXIT_BAD_REPORT, f"{shown(path)}: {err}{hint}") from None
    except StackError as err:
        raise Failure(EXIT_BAD_REPORT, f"{shown(path)}: {err}") from None
    result = analyse(source, opts.threshold, bit_depth=opts.bit_depth)
    for note in result.notes:
        _error(f"{shown(path)}: note: {note}")
    return result


def _is_series(path: str, raw: bool) -> bool:
    """A descriptor file, known by its first line (not with --raw, which
    says every file that is not a NumPy file holds raw frames)."""
    return not raw and is_descriptor(path)


def _load_series(path: str) -> SeriesAnalysis:
    """The light series a descriptor file lists, measured; its notes told on
    standard error."""
    try:
        result = measure_series(path)
    except OSError as err:
        raise Failure(EXIT_USAGE, f"cannot read {shown(path)}: {err.strerror or err}") \
            from None
    except DescriptorError as err:
        raise Failure(EXIT_BAD_REPORT, f"{shown(path)}: {err}") from None
    for note in result.notes:
        _error(f"{shown(path)}: note: {note}")
    return result


def _load_any(path: str, opts) -> Analysis | SeriesAnalysis:
    if _is_series(path, opts.raw):
        return _load_series(path)
    return _load(path, opts)


def _not_a_series(path: str, opts, command: str) -> None:
    if _is_series(path, opts.raw):
        raise Failure(EXIT_USAGE, f"{shown(path)} is a light series (an EMVA 1288 "
                      f"descriptor): {command} takes reports or recorded frames")


def _write_file(path, data):
    """Write the whole file, or leave none: a partial file is removed."""
    created = False
    try:
        with open(path, "wb") as f:
            created = True
            f.write(data)
    except OSError as err:
        if created and os.path.isfile(path) and not os.path.islink(path):
            try:
                os.remove(path)
            except OSError:
                pass
        raise Failure(EXIT_USAGE, f"cannot write {shown(path)}: {err.strerror or err}") \
            from None


# --- commands ----------------------------------------------------------------

def _record_text(value) -> str:
    """A value of a provenance record as one word: n/a when unknown, a
    number as the figures are, text with control characters and spaces
    escaped."""
    if value is None or value == "":
        return "n/a"
    if isinstance(value, (int, float)):
        return format_value(value)
    return shown(str(value)).replace(" ", "\\x20")


def _figures(result) -> Figures | Datasheet:
    return result.datasheet if isinstance(result, SeriesAnalysis) else result.figures


def _value_text(figures: Figures | Datasheet, name: str) -> str:
    value = getattr(figures, name)
    return datasheet_value(value) if isinstance(figures, Datasheet) else format_value(value)


def _rows(figures: list[Figures | Datasheet], records: list[dict | None]) -> list[list[str]]:
    """A line per figure (of one kind: reports and frames, or light
    series), then one per provenance field if any file has a record: the
    name, then the value of each file."""
    rows = [[name] + [_value_text(f, name) for f in figures] for name in figures[0].to_dict()]
    if any(r is not None for r in records):
        values = [summary_values(r) for r in records]
        rows += [[name] + [_record_text(v[k][1]) for v in values]
                 for k, name in enumerate(SUMMARY_NAMES)]
    return rows


def format_summary(figures: Figures | Datasheet, record: dict | None = None) -> str:
    """One "name value" line per figure, then a few of the provenance
    record's fields, if there is one."""
    return "".join(f"{name} {value}\n" for name, value in _rows([figures], [record]))


def format_summary_table(paths: list[str], figures: list[Figures | Datasheet],
                         records: list[dict | None] | None = None) -> str:
    """A "report" line naming the reports, then one line per figure (and
    per provenance field, if a file has a record)."""
    rows = [["report"] + [shown(p) for p in paths]]
    rows += _rows(figures, records or [None] * len(figures))
    widths = [max(len(row[k]) for row in rows) for k in range(len(rows[0]))]
    return "".join("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() + "\n"
                   for row in rows)


def format_json(paths: list[str], results: list) -> str:
    """A JSON array, one object per input: its path and the version of the
    figures' definitions, every figure, their units, and the provenance
    (the frames' record or null; a light series' records of its stacks,
    and its notes)."""
    objects = []
    for path, result in zip(paths, results):
        obj = {"path": decoded(path),  # JSON escapes control characters itself
               "figures_version": FIGURES_VERSION}
        if isinstance(result, SeriesAnalysis):
            obj.update(result.datasheet.to_dict())
            obj.update(units=DATASHEET_UNITS, notes=result.notes, provenance=result.records)
        else:
            analysis = result if isinstance(result, Analysis) else None
            fig = result.figures if analysis is not None else result
            obj.update(fig.to_dict())
            obj["units"] = FIGURE_UNITS
            obj["provenance"] = analysis.provenance if analysis is not None else None
        objects.append(obj)
    return json.dumps(objects, indent=2) + "\n"


def format_defects(result: Analysis) -> str:
    """One "column row deviation hot|cold" line per defect pixel of a report;
    for frames "column row deviation sigma_t class": hot and cold first,
    then the temporal classes in row order."""
    lines = []
    for p in result.defect_pixels():
        if result.stack is None:
            lines.append(f"{p.column} {p.row} {p.deviation:.1f} {p.kind}\n")
        else:
            sigma = "n/a" if p.sigma_t is None else "%.2f" % p.sigma_t
            lines.append(f"{p.column} {p.row} {p.deviation:.1f} {sigma} {p.kind}\n")
    return "".join(lines)


def _summary(opts):
    series = [_is_series(p, opts.raw) for p in opts.paths]
    if not opts.json and any(series) and not all(series):
        raise Failure(EXIT_USAGE, "a light series and reports or frames have different "
                      "figures, so one --summary table cannot hold them: give them "
                      "separately, or with --json")
    results = [_load_any(p, opts) for p in opts.paths]
    if opts.json:
        _emit(format_json(opts.paths, results))
        return EXIT_OK
    figures = [_figures(r) for r in results]
    # A light series' records go into its drawing and its JSON; the
    # summary lines carry a frames file's own record.
    records = [None if isinstance(r, SeriesAnalysis) else r.provenance for r in results]
    if len(figures) == 1:
        _emit(format_summary(figures[0], records[0]))
    else:
        _emit(format_summary_table(opts.paths, figures, records))
    return EXIT_OK


def _defects(opts):
    path = opts.paths[0]
    _not_a_series(path, opts, "--defects")
    result = _load(path, opts)
    if result.defects is None:
        raise Failure(EXIT_NOT_MEASURED, f"{shown(path)}: no frame lines, so the pixel "
                      "deviation measures nothing: defect pixels cannot be found")
    _emit(format_defects(result))
    return EXIT_OK


def _check(opts):
    try:
        limits = read_limits(opts.limits)
    except OSError as err:
        raise Failure(EXIT_USAGE, f"cannot read {shown(opts.limits)}: "
                      f"{err.strerror or err}") from None
    except LimitsError as err:
        raise Failure(EXIT_USAGE, f"{shown(opts.limits)}: {err}") from None
    try:
        # Known before the input is read: which figures it has.
        require_kind(limits, _is_series(opts.paths[0], opts.raw))
    except LimitsError as err:
        raise Failure(EXIT_USAGE, f"{shown(opts.limits)}: {err}") from None
    verdicts = check(_figures(_load_any(opts.paths[0], opts)), limits)
    _emit(verdicts.text())
    return EXIT_OK if verdicts.passed else EXIT_CHECK_FAILED


def _picture(draw, output, *args):
    """Draw with `draw` and write the picture to `output`."""
    try:
        data = image_bytes(draw(*args), output_format(output))
    except ImportError as err:
        # Only drawing needs matplotlib; the figures are read without it.
        raise Failure(EXIT_USAGE, f"cannot draw {shown(output)}: drawing needs matplotlib "
                      f"(Debian's python3-matplotlib): {err}") from None
    _write_file(output, data)


def _draw(opts):
    path, output = opts.paths
    if _is_series(path, opts.raw):
        result = _load_series(path)
        _picture(draw_datasheet, output, result, f"EMVA 1288 datasheet: {shown(path)}",
                 provenance_line(result.records))
        return EXIT_OK
    result = _load(path, opts)
    name = shown(os.path.basename(path))
    if result.stack is None:
        _picture(draw_report, output, result, f"frame_stats report: {name}")
    else:
        _picture(draw_noise, output, result, f"Noise of recorded frames: {name}")
    return EXIT_OK


def _compare(opts):
    path_a, path_b, output = opts.paths
    for path in (path_a, path_b):
        _not_a_series(path, opts, "--compare")
    results = [_load(p, opts) for p in (path_a, path_b)]
    names = [os.path.basename(path_a), os.path.basename(path_b)]
    if names[0] == names[1]:
        names = [path_a, path_b]
    names = [shown(n) for n in names]
    _picture(draw_comparison, output, *results, names,
             f"frame_stats comparison: A = {names[0]}, B = {names[1]}")
    return EXIT_OK


def _live(opts):
    from .live import DisplayError, InputError, run_live
    path = opts.paths[0] if opts.paths else "-"
    name = "standard input" if path == "-" else shown(path)

    def message(error):
        if isinstance(error, OSError):
            return f"cannot read {name}: {error.strerror or error}"
        return f"{name}: {error}"

    try:
        # A stream that ends badly is told at once; the window stays open.
        ended_by = run_live(path, lambda error: _error(message(error)))
    except ImportError as err:
        raise Failure(EXIT_USAGE, "--live needs matplotlib (Debian's python3-matplotlib): "
                      f"{err}") from None
    except (DisplayError, InputError) as err:
        raise Failure(EXIT_USAGE, f"--live: {err}") from None
    except OSError as err:
        raise Failure(EXIT_USAGE, message(err)) from None
    if ended_by is None:
        return EXIT_OK
    return EXIT_USAGE if isinstance(ended_by, OSError) else EXIT_BAD_REPORT


_COMMANDS = {"draw": _draw, "summary": _summary, "defects": _defects,
             "compare": _compare, "check": _check, "live": _live}


def main(argv: list[str] | None = None) -> int:
    """Run frame_stats_plot; returns the exit status."""
    try:
        opts = parse_arguments(sys.argv[1:] if argv is None else argv)
        if opts.help:
            _emit(help_text())
            return EXIT_OK
        return _COMMANDS[opts.mode](opts)
    except UsageError as err:
        _error(f"{err} (see {PROG} --help)")
        return EXIT_USAGE
    except Failure as err:
        _error(str(err))
        return err.status


def run():
    """Entry of the installed script: also a Ctrl-C ends without a traceback."""
    try:
        status = main()
    except KeyboardInterrupt:
        _error("interrupted")
        status = 130
    sys.exit(status)
