"""The command line of frame_stats_plot.

Every failure ends with one line on standard error that names the file (and
the line, where there is one) and an exit status; nothing ends in a Python
traceback.  Output files are written only once their content is complete.
"""

import json
import math
import os
import re
import sys
from dataclasses import dataclass, field

from frame_stats_draw import build_comparison, build_figure, image_bytes, output_format
from frame_stats_draw_noise import build_stack_figure
from frame_stats_figures import (DEFAULT_THRESHOLD, FIGURE_NAMES, compute_figures,
                                 find_defects, format_value)
from frame_stats_limits import LimitsError, check, read_limits
from frame_stats_noise import find_temporal_defects
from frame_stats_report import ReportError, read_report
from frame_stats_stack import StackError, is_npy, read_stack

PROG = "frame_stats_plot"

EXIT_OK = 0
EXIT_USAGE = 1          # bad arguments or limits file, unreadable input, unwritable output
EXIT_BAD_REPORT = 2     # a report, frames file or live stream is malformed or truncated
EXIT_CHECK_FAILED = 3   # --check: a figure is outside its limits or cannot be measured
EXIT_NOT_MEASURED = 4   # --defects: the report has no frames to find defects in

USAGE = f"""\
usage: {PROG} [--threshold K] [--raw] REPORT OUTPUT
       {PROG} --summary [--json] [--threshold K] [--raw] REPORT...
       {PROG} --defects [--threshold K] [--raw] REPORT
       {PROG} --compare [--threshold K] [--raw] REPORT_A REPORT_B OUTPUT
       {PROG} --check LIMITS [--threshold K] [--raw] REPORT
       {PROG} --live [FILE|-]
       {PROG} -h | --help
"""

HELP = USAGE + f"""
Read reports written by frame_stats, or the frames it recorded with
--frames: draw them, print their figures, list their defect pixels, compare
two, or judge one against limits; or watch the frames of a running
capture.  Options come before the file arguments.
A REPORT may also be a frames file: a NumPy file (.npy, shape (N, 120, 160),
'<u2') is known by its header; raw frames (38,400 bytes each, no header)
need --raw.  From frames every figure below is measured, and more.

  REPORT OUTPUT       draw the report as one picture: per-frame mean and
                      meandelta, row and column profiles, the pixel deviation
                      map with its defect pixels marked, its histogram and the
                      figures.  The format follows OUTPUT's extension: .png,
                      .svg or .pdf.
  --summary REPORT... print the figures, one "name value" line each; with
                      several reports a table, one column per report, under a
                      "report" line naming them.
  --json              with --summary: print a JSON array instead, one object
                      per report: {{"path": REPORT, "frames": ..., ...}}, each
                      figure a number, or null where it cannot be measured.
  --defects REPORT    print the defect pixels, one "column row deviation
                      hot|cold" line each, farthest from the median first;
                      for frames "column row deviation sigma_t class", hot
                      and cold first, then noisy, stuck and blinking pixels.
  --compare A B OUTPUT  draw two reports side by side: profiles overlaid, both
                      deviation maps and their difference on one colour scale,
                      and every figure of A and B with the change B - A.
  --check LIMITS REPORT  judge the report's figures against the limits file:
                      print "name value LIMIT PASS|FAIL" for each limit; the
                      value gets more than three decimals where three would
                      read as the other verdict (0.5483 against max 0.548).
  --live [FILE|-]     show the newest frame of a raw frame stream in a window
                      (what frame_stats --frames writes: 160 x 120 pixels,
                      little-endian 16-bit, 38,400 bytes a frame) from
                      standard input or "-", or from FILE, followed as it
                      grows (FILE.npy: a .npy of such frames).  It shows the
                      frame index, the frame rate, the frame mean and the
                      temporal noise of the last two frames (standard
                      deviation of their difference / sqrt(2)), with the
                      contrast set by the 0.5 and 99.5 percentiles.  Frames
                      that come faster than it draws are skipped.  Keys:
                      space freezes and goes on, q or Escape quits.
  --threshold K       defect pixels lie more than K robust sigmas from the
                      median (default {DEFAULT_THRESHOLD:g}; K > 0).
  --raw               files that are not NumPy files hold raw frames, not
                      reports.

Figures, in DN but for the counts.  A figure needs at least the number
of frame lines given on the right (F: recorded frames, not a report), else
it is "n/a" in text, null in JSON: a report without frame lines holds only
zeros, which measure nothing, and the first frame's meandelta is 0.0 by
construction.
  frames                   number of frame lines (type-0 frames)        0
  global_mean              mean of the row profile                      1
  row_fpn                  standard deviation of the row profile        1
  col_fpn                  standard deviation of the column profile     1
  pixel_fpn                standard deviation of the pixel deviation    1
  mean_meandelta           mean meandelta, first frame left out         2
  temporal_noise_estimate  mean_meandelta * sqrt(pi) / 2: the temporal
                           noise sigma if the noise is Gaussian         2
  defect_count             number of defect pixels (hot and cold)       1
  temporal_noise           sigma_t: each pixel's variance over the
                           frames (n - 1), averaged, square root      F 2
  dsnu                     spread of the mean frame corrected for the
                           temporal noise left in it                    2
  dsnu_row, dsnu_col,      its row, column and pixel parts, each
  dsnu_pixel               corrected the same way                       2
  noisy_pixels             pixels of the classes below                F 2
  stuck_pixels                                                        F 20+
  blinking_pixels                                                     F 50
  h_pattern_period         period (pixels) of the strongest pattern
                           repeating along a row, n/a if none           1
  h_pattern_amplitude      its peak-to-peak height; 0 if none           1
  v_pattern_period, v_pattern_amplitude   the same along a column       1
Standard deviations of the first figures are population ones; text values
have three decimals.  The corrected parts are unbiased: for L frames,
  dsnu_pixel^2 = sum(deviation^2) / (119 * 159) - s^2 / L
  dsnu_row^2   = var(row profile, n - 1) - (that sum / (119 * 159)) / 160
  dsnu_col^2   = var(column profile, n - 1) - (the same) / 120
  dsnu^2       = var(mean frame, n - 1) - s^2 / L
(a negative estimate is 0), where s^2 is, from frames, each pixel's
temporal variance with its frame's mean taken out (a level that moves for
the whole frame leaves no spatial trace) and, from a report, the square of
temporal_noise_estimate.  For Gaussian noise temporal_noise_estimate equals
temporal_noise; it is lower when the frame level drifts slowly, different
when the noise is not Gaussian (blinking pixels).

Defect pixels: sigma is the median absolute deviation of the 19,200 pixel
deviations times 1.4826 (the standard deviation, for Gaussian values), so a
few defects cannot hide by widening it; it is at least 0.1 DN, the report's
resolution, so a flat sensor (median absolute deviation 0) flags only pixels
more than K * 0.1 DN off instead of every pixel.  Why K = 5 by default: of
19,200 pixels of Gaussian spread, 5 sigmas flag 0.011 by chance in a report
(4 would flag 1.2 and 3 about 52): a listed pixel is almost never chance.
From frames, each pixel is also put in at most one of these classes (the
first that fits); each rule flags 0.01 pixels of a clean sensor by chance,
so a clean capture flags 0.04 pixels in all, hot and cold included:
  stuck     one value in every frame, over at least 20 frames, and over
            enough frames that a pixel of the population's noise (sigma
            rounded to whole DN) repeats a value that long with chance
            below 0.01 / 19,200: 20 frames for sigma 1 DN, 39 for 0.5 DN;
  blinking  lag-one autocorrelation over the frames (the frame's mean taken
            out) above -1/L + z * sqrt((L - 2) / (L (L - 1))), z the normal
            quantile for 0.01 / 19,200: a level that holds from frame to
            frame and jumps between two or more values; at least 50 frames;
  noisy     sigma_t^2 above the chi-square (L - 1 degrees) quantile for
            0.01 / 19,200 of the population's variance (the median sigma_t^2
            over the chi-square median), and sigma_t more than 5 robust
            sigmas above the median sigma_t.

Limits file: one figure a line, "NAME min V", "NAME max V" or
"NAME min V max V" (limits inclusive; ">=" may stand for min and "<="
for max), e.g.
  pixel_fpn max 5.0
  global_mean min 1000 max 3000
  defect_count max 10       # "#" starts a comment
  temporal_noise <= 5
UTF-8 text, with or without a byte order mark.  A figure that cannot be
measured FAILs its limit.

exit status:
  0  success; with --check, every figure within its limits
  1  usage error, a malformed limits file (the message names the line) or
     unknown figure, unsupported output type, a file that cannot be read or
     written (standard output included), numpy missing, matplotlib missing
     for a drawing, --live without a window (no display) or with a terminal
     as input
  2  a report is malformed or truncated (the message names the line), or a
     frames file is truncated, longer than its header says by other than
     whole frames, or not frames of 120 x 160 '<u2' (whole frames after
     those a .npy header counts, as a hard-killed capture leaves them, are
     left with a note, as numpy.load leaves them);
     --live: the stream ended inside a frame
  3  --check: a figure is outside its limits or cannot be measured
  4  --defects: the report has no frame lines, so defects cannot be found
  130  interrupted (Ctrl-C)
"""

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
    limits: str = None
    raw: bool = False
    paths: list = field(default_factory=list)
    help: bool = False


def _threshold(text):
    value = float(text) if _NUMBER_RE.fullmatch(text) else math.nan
    if not (math.isfinite(value) and value > 0):
        raise UsageError(f"--threshold needs a number above 0, not '{text}'")
    return value


def parse_arguments(argv):
    """Options from the arguments; UsageError if they do not fit."""
    opts = Options()
    given = set()
    args = list(argv)
    while args:
        arg = args.pop(0)
        if arg == "--":
            opts.paths += args
            break
        if arg == "-" or not arg.startswith("-"):
            opts.paths.append(arg)
            continue
        if opts.paths:
            raise UsageError(f"option {arg} after a file argument (options come first; "
                             "use ./NAME for a file whose name begins with -)")
        name, has_value, value = arg.partition("=")
        if name in given:
            raise UsageError(f"{name} is given twice")
        given.add(name)
        if name in ("--check", "--threshold"):
            if not has_value:
                if not args:
                    raise UsageError(f"{name} needs a value")
                value = args.pop(0)
        elif has_value:
            raise UsageError(f"{name} takes no value")
        if name in ("-h", "--help"):
            opts.help = True
        elif name in _MODES:
            if opts.mode != "draw":
                raise UsageError("choose one of --summary, --defects, --compare, --check "
                                 "and --live")
            opts.mode = _MODES[name]
            opts.limits = value if name == "--check" else None
        elif name == "--json":
            opts.json = True
        elif name == "--raw":
            opts.raw = True
        elif name == "--threshold":
            opts.threshold = _threshold(value)
        else:
            raise UsageError(f"unknown option {name}")
    if opts.help:
        return opts
    if opts.json and opts.mode != "summary":
        raise UsageError("--json goes with --summary")
    for name in ("--threshold", "--raw"):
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
            ext = os.path.splitext(output)[1] or "(none)"
            raise UsageError(f"cannot write {shown(output)}: unsupported output type {ext}; "
                             "use .png, .svg or .pdf")
    return opts


def _decoded(path):
    """A path as text that any encoder can take (undecodable bytes escaped)."""
    return path.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")


# C0 and C1 control characters and DEL, by their names where C has one.
_CONTROL_RE = re.compile("[\x00-\x1f\x7f-\x9f]")
_CONTROL_NAMES = {"\t": "\\t", "\n": "\\n", "\r": "\\r"}


def shown(path):
    """A path as one line of plain text: undecodable bytes and control
    characters escaped, so that a tab or a newline in a name can neither
    break a message into two lines nor a table's columns."""
    return _CONTROL_RE.sub(lambda m: _CONTROL_NAMES.get(m.group(), "\\x%02x" % ord(m.group())),
                           _decoded(path))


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


def _load(path):
    try:
        return read_report(path)
    except OSError as err:
        raise Failure(EXIT_USAGE, f"cannot read {shown(path)}: {err.strerror or err}") \
            from None
    except ReportError as err:
        raise Failure(EXIT_BAD_REPORT, f"{shown(path)}: {err}") from None


@dataclass
class Source:
    """What a file argument holds: a report, or recorded frames and the
    report they make."""

    report: object
    stack: object = None


def _load_source(path, raw):
    """A report, or a frames file: NumPy by its header or its name, raw if
    --raw says so."""
    try:
        frames = raw or path.lower().endswith(".npy") or is_npy(path)
        if frames:
            stack = read_stack(path)
            if stack.uncounted:
                _error(f"{shown(path)}: note: {stack.uncounted} whole frames follow the "
                       f"{stack.frames} its NumPy header counts (a capture still running, "
                       f"or ended by a hard kill): read the {stack.frames}, as numpy.load "
                       "does")
            return Source(stack.report, stack)
    except OSError as err:
        raise Failure(EXIT_USAGE, f"cannot read {shown(path)}: {err.strerror or err}") \
            from None
    except StackError as err:
        raise Failure(EXIT_BAD_REPORT, f"{shown(path)}: {err}") from None
    return Source(_load(path))


def _figures(source, threshold):
    return compute_figures(source.report, threshold, stack=source.stack)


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

def format_summary(figures):
    """One "name value" line per figure."""
    return "".join(f"{name} {format_value(getattr(figures, name))}\n"
                   for name in FIGURE_NAMES)


def format_summary_table(paths, figures):
    """A "report" line naming the reports, then one line per figure."""
    rows = [["report"] + [shown(p) for p in paths]]
    rows += [[name] + [format_value(getattr(f, name)) for f in figures]
             for name in FIGURE_NAMES]
    widths = [max(len(row[k]) for row in rows) for k in range(len(rows[0]))]
    return "".join("  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() + "\n"
                   for row in rows)


def format_json(paths, figures):
    """A JSON array, one object per report: its path, then every figure."""
    objects = []
    for path, fig in zip(paths, figures):
        obj = {"path": _decoded(path)}  # JSON escapes control characters itself
        obj.update((name, getattr(fig, name)) for name in FIGURE_NAMES)
        objects.append(obj)
    return json.dumps(objects, indent=2) + "\n"


def format_defects(defects):
    return "".join(f"{c} {r} {v:.1f} {kind}\n" for c, r, v, kind in
                   zip(defects.columns, defects.rows, defects.values, defects.kinds()))


def format_stack_defects(stack, defects, temporal):
    """One "column row deviation sigma_t class" line per defect pixel: hot
    and cold as for a report, then the temporal classes in row order."""
    sigma = stack.sigma_map
    lines = [f"{c} {r} {v:.1f} {'n/a' if sigma is None else '%.2f' % sigma[r, c]} {kind}\n"
             for c, r, v, kind in zip(defects.columns, defects.rows, defects.values,
                                       defects.kinds())]
    if temporal is not None:
        dev = stack.report.deviation
        for r, c, kind in zip(*temporal.classes()):
            lines.append(f"{c} {r} {dev[r, c]:.1f} {sigma[r, c]:.2f} {kind}\n")
    return "".join(lines)


def _summary(opts):
    sources = [_load_source(p, opts.raw) for p in opts.paths]
    figures = [_figures(s, opts.threshold) for s in sources]
    if opts.json:
        _emit(format_json(opts.paths, figures))
    elif len(figures) == 1:
        _emit(format_summary(figures[0]))
    else:
        _emit(format_summary_table(opts.paths, figures))
    return EXIT_OK


def _defects(opts):
    path = opts.paths[0]
    source = _load_source(path, opts.raw)
    defects = find_defects(source.report, opts.threshold)
    if defects is None:
        raise Failure(EXIT_NOT_MEASURED, f"{shown(path)}: no frame lines, so the pixel "
                      "deviation measures nothing: defect pixels cannot be found")
    if source.stack is None:
        _emit(format_defects(defects))
    else:
        _emit(format_stack_defects(source.stack, defects,
                                   find_temporal_defects(source.stack)))
    return EXIT_OK


def _check(opts):
    try:
        limits = read_limits(opts.limits)
    except OSError as err:
        raise Failure(EXIT_USAGE, f"cannot read {shown(opts.limits)}: "
                      f"{err.strerror or err}") from None
    except LimitsError as err:
        raise Failure(EXIT_USAGE, f"{shown(opts.limits)}: {err}") from None
    figures = _figures(_load_source(opts.paths[0], opts.raw), opts.threshold)
    text, passed = check(limits, figures)
    _emit(text)
    return EXIT_OK if passed else EXIT_CHECK_FAILED


def _picture(build, output, *args):
    """Draw with `build` and write the picture to `output`."""
    try:
        data = image_bytes(build(*args), output_format(output))
    except ImportError as err:
        # Only drawing needs matplotlib; the figures are read without it.
        raise Failure(EXIT_USAGE, f"cannot draw {shown(output)}: drawing needs matplotlib "
                      f"(Debian's python3-matplotlib): {err}") from None
    _write_file(output, data)


def _draw(opts):
    path, output = opts.paths
    source = _load_source(path, opts.raw)
    name = shown(os.path.basename(path))
    if source.stack is None:
        _picture(build_figure, output, source.report, f"frame_stats report: {name}",
                 opts.threshold)
    else:
        _picture(build_stack_figure, output, source.stack,
                 f"Noise of recorded frames: {name}", opts.threshold)
    return EXIT_OK


def _compare(opts):
    path_a, path_b, output = opts.paths
    report_a, report_b = (_load_source(p, opts.raw).report for p in (path_a, path_b))
    names = [os.path.basename(path_a), os.path.basename(path_b)]
    if names[0] == names[1]:
        names = [path_a, path_b]
    names = [shown(n) for n in names]
    _picture(build_comparison, output, report_a, report_b, names,
             f"frame_stats comparison: A = {names[0]}, B = {names[1]}", opts.threshold)
    return EXIT_OK


def _live(opts):
    from frame_stats_live import DisplayError, InputError, run_live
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


def main(argv=None):
    """Run frame_stats_plot; returns the exit status."""
    try:
        opts = parse_arguments(sys.argv[1:] if argv is None else argv)
        if opts.help:
            _emit(HELP)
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
