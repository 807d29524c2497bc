"""The `dyad` command: the well-separated pair decomposition of a point file."""

from __future__ import annotations

import argparse
import contextlib
import errno
import math
import os
import signal
import sys
import threading
import time
from typing import Any, BinaryIO, Callable, Iterator, NoReturn, Sequence

import numpy as np
import numpy.typing as npt

from dyad_tools import __version__, _decompose, storage
from dyad_tools.decomposition import Decomposition, decompose
from dyad_tools.draw import DEFAULT_VIEW, VIEWS
from dyad_tools.points_io import STDIN, InputError, read_points, unique_rows
from dyad_tools.safe_write import whole_path
from dyad_tools.verify import MAX_CHECKED_POINTS

# The JSON lines are formatted into one buffer of this size and written from
# it, again and again: they never stand whole in memory.
BYTES_PER_WRITE = 1 << 24
# The exit status of a process that SIGPIPE ended, as command-line tools end
# when their reader goes away.
BROKEN_PIPE_STATUS = 128 + 13
# The exit status of a command that Ctrl-C (SIGINT) stopped.
INTERRUPTED_STATUS = 128 + 2
# A progress bar appears once its stage has taken this long (seconds).
PROGRESS_DELAY = 2.0
# The decomposition reports no progress of its own; from this many points on
# (about two seconds) a line says that it is under way, with the time so far.
DECOMPOSE_NOTICE_POINTS = 2_000_000
# Seconds between two refreshes of that line.
NOTICE_REFRESH = 0.5


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\n")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="dyad",
        description="Compute the well-separated pair decomposition of the points in FILE and write "
        "its pairs as JSON lines, one [[ids...], [ids...]] per line, or as NumPy arrays. An id is a "
        "point's position in the file, counted from 0.",
    )
    parser.add_argument("file", metavar="FILE",
                        help="points, one per line: CSV or whitespace-separated text (also .gz, .bz2, "
                        ".xz), a NumPy .npy array, or an .npz archive with an array 'points', told by the "
                        "name's suffix or else by the first bytes; - reads standard input")
    parser.add_argument("--columns", metavar="A,B,...",
                        help="the columns that hold the coordinates, by header name or by position "
                        "counted from 0 (default: every column)")
    parser.add_argument("-s", "--separation", type=float, default=2.0, metavar="S",
                        help="separation factor s: the two groups of every pair satisfy "
                        "dist - 2 rmax > s rmax (default: 2)")
    parser.add_argument("-n", type=int, default=None, metavar="N",
                        help="decompose only the first N points (default: all)")
    parser.add_argument("-o", "--output", default="-", metavar="FILE",
                        help="where the pairs go; - is standard output (default: -)")
    parser.add_argument("--format", choices=("jsonl", "npz"), default="jsonl",
                        help="jsonl: one pair per line (default); npz: the arrays order, start, stop, "
                        "left, right, center, radius and pairs and the values n, dim and s in one NumPy "
                        ".npz file that dyad_tools.load reads (needs -o FILE)")
    parser.add_argument("--unique", action="store_true",
                        help="drop every repeated point (the first occurrence stays); ids stay the "
                        "points' positions in the file")
    parser.add_argument("--check", action="store_true",
                        help="verify that every pair of points is covered exactly once and every "
                        f"pair is well separated (up to {MAX_CHECKED_POINTS:,} points)")
    parser.add_argument("--emst", metavar="FILE.csv",
                        help="also write the Euclidean minimum spanning tree of the points as CSV: a header "
                        "i,j,length, then one edge a line")
    parser.add_argument("--plot", metavar="FILE.png",
                        help="draw the decomposition of 2-D points (and the tree, with --emst)")
    parser.add_argument("--view", choices=VIEWS, default=None,
                        help=f"what --plot draws: focus, the pairs that cover one point; pairs, the largest "
                        f"pairs; both (default: {DEFAULT_VIEW})")
    parser.add_argument("--focus", type=int, default=None, metavar="ID",
                        help="the point the focus view shows the pairs of (default: the point nearest the "
                        "middle of the points)")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="no summary, notes or progress bars; warnings and errors still show")
    parser.add_argument("--version", action="version", version=f"dyad {__version__}")
    return parser


class _Failure(Exception):
    """Ends the command with its message as the one error line."""


def _usage_error(message: str) -> int:
    _say(f"dyad: error: {message}")
    return 2


def _picture_options_error(args: argparse.Namespace) -> str | None:
    """What is wrong with --view and --focus: given without --plot, which
    they need, or --focus for a picture without the focus view."""
    if args.plot is None:
        for option, value in (("--view", args.view), ("--focus", args.focus)):
            if value is not None:
                return f"{option} chooses what --plot draws: give --plot FILE.png too"
    if args.focus is not None and args.view == "pairs":
        return "--focus chooses the point of the focus view, which --view pairs leaves out"
    return None


def _same_file(first: str, second: str) -> bool:
    """Whether two output names would replace the same file (devices and
    pipes, written in place, may take two outputs)."""
    try:
        if not os.path.isfile(first) and os.path.exists(first):
            return False
    except OSError:
        return False
    return os.path.realpath(first) == os.path.realpath(second)


def _dropped(kept: npt.NDArray[np.intp], point: int) -> bool:
    """Whether --unique dropped the point (kept is sorted)."""
    k = int(np.searchsorted(kept, point))
    return k == len(kept) or kept[k] != point


def _say(line: str) -> None:
    """A line on standard error, if there is one: with standard error closed,
    print() would write into standard output, among the pairs."""
    if sys.stderr is None:
        return
    with contextlib.suppress(OSError, ValueError):
        print(line, file=sys.stderr, flush=True)


def _count(k: int, thing: str) -> str:
    return f"{k:,} {thing}" if k == 1 else f"{k:,} {thing}s"


def _duration(seconds: float) -> str:
    return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"


def _reopen_closed_standard_descriptors() -> None:
    """Points closed descriptors 0, 1 and 2 at /dev/null, so that no file
    opened later takes one of their numbers and receives what was meant for
    a standard stream. (sys.stdin, sys.stdout or sys.stderr stays None,
    which is how the command knows that the stream is closed.)"""
    for fd in (0, 1, 2):
        try:
            os.fstat(fd)
        except OSError:
            devnull = os.open(os.devnull, os.O_RDWR)
            if devnull != fd:
                os.dup2(devnull, fd)
                os.close(devnull)


class _Feedback:
    """The notes and progress bars of one run, on standard error."""

    def __init__(self, quiet: bool) -> None:
        self.quiet = quiet
        stream = sys.stderr
        self.bars = not quiet and stream is not None and _is_terminal(stream)

    def note(self, message: str) -> None:
        if not self.quiet:
            _say(f"dyad: {message}")

    def bar(self, description: str, unit: str, delay: float | None = None,
            bar_format: str | None = None) -> Callable[[int | None], Any] | None:
        """A factory of progress bars (given their total), or None when there
        are to be none."""
        if not self.bars:
            return None
        try:
            from tqdm import tqdm  # type: ignore[import-untyped]
        except ImportError:
            return None

        # A pseudo-terminal may report no size (script(1), some containers):
        # tqdm then draws empty bars for no width, and none at all for no
        # height, so the bars get a fixed size there.
        width, height = _terminal_size(sys.stderr)
        sized = width > 0 and height > 0

        def make(total: int | None) -> Any:
            return tqdm(total=total, desc=f"dyad: {description}", unit=unit, unit_scale=True,
                        file=sys.stderr, leave=False, dynamic_ncols=sized, ncols=None if sized else width or 80,
                        nrows=None if sized else 20, delay=PROGRESS_DELAY if delay is None else delay,
                        bar_format=bar_format)
        return make


def _terminal_size(stream: Any) -> tuple[int, int]:
    """The columns and lines of the terminal `stream` writes to; 0 where it
    reports none."""
    try:
        size = os.get_terminal_size(stream.fileno())
    except (AttributeError, OSError, ValueError):
        return 0, 0
    return size.columns, size.lines


def _is_terminal(stream: Any) -> bool:
    try:
        return bool(stream.isatty())
    except (AttributeError, OSError, ValueError):
        return False


@contextlib.contextmanager
def _bar(make: Callable[[int | None], Any] | None, total: int | None) -> Any:
    """A progress bar to update, or None; closed when the block ends."""
    bar = make(total) if make is not None else None
    try:
        yield bar
    finally:
        if bar is not None:
            bar.close()


def _write_json_lines(d: Decomposition, order: npt.NDArray[np.int32], out: BinaryIO, bar: Any) -> None:
    buffer = bytearray(BYTES_PER_WRITE)
    first = 0
    while first < len(d):
        written, following = _decompose.json_lines(buffer, order, d.start, d.stop, d.pairs, first)
        if written == 0:  # one pair longer than the buffer
            buffer = bytearray(2 * len(buffer))
            continue
        _write_all(out, memoryview(buffer)[:written])
        if bar is not None:
            bar.update(following - first)
        first = following


def _write_all(out: BinaryIO, data: memoryview) -> None:
    """Writes all of `data`. A buffered write into a pipe whose reader has
    gone returns the short count the pipe took instead of raising, so the
    rest is written again, which raises BrokenPipeError."""
    while data:
        written = out.write(data)
        if not written:
            raise OSError(errno.EIO, "the output took none of the bytes written to it")
        data = data[written:]


def _quiet_broken_pipe() -> int:
    # Whatever is still buffered for standard output cannot go anywhere.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)
    return BROKEN_PIPE_STATUS


def main(argv: Sequence[str] | None = None) -> int:
    _reopen_closed_standard_descriptors()
    try:
        return _run(argv)
    except _Failure as e:
        _say(f"dyad: error: {e}")
        return 1
    except BrokenPipeError:
        return _quiet_broken_pipe()
    except KeyboardInterrupt:
        _say("dyad: interrupted")
        return INTERRUPTED_STATUS
    except MemoryError:  # reading, checking or writing; the decomposition names its own
        _say("dyad: error: out of memory")
        return 1


def _columns(spec: str | None) -> list[str] | None:
    if spec is None:
        return None
    columns = [column.strip() for column in spec.split(",")]
    if "" in columns:
        raise _Failure(f"--columns {spec}: an empty column name")
    return columns


def _check_targets(args: argparse.Namespace, dim: int) -> None:
    """Refuses, before any work, what cannot be written."""
    if args.plot is not None and dim != 2:
        label = "standard input" if args.file == STDIN else args.file
        raise _Failure(f"--plot draws 2-D points; the points in {label} have {dim} coordinates")
    if args.format == "npz" and args.output == "-":
        raise _Failure("--format npz writes a file: give it with -o FILE")
    for option, path in (("--output", args.output), ("--plot", args.plot), ("--emst", args.emst)):
        folder = os.path.dirname(path) if path not in (None, "-") else ""
        if folder and not os.path.isdir(folder):
            raise _Failure(f"cannot write {option} {path}: no folder {folder}")


def _decomposition(coords: npt.NDArray[np.float64], s: float, n: int, feedback: _Feedback) -> Decomposition:
    notice = feedback.bar(f"decomposing {_count(n, 'point')}", unit="", delay=0,
                          bar_format="{desc} ... {elapsed}") if n >= DECOMPOSE_NOTICE_POINTS else None
    with _bar(notice, None) as bar, _ticking(bar):
        try:
            return decompose(coords, s, n)
        except (ValueError, TypeError) as e:
            message = str(e)
            if " are equal" in message:
                message += "; --unique drops repeated points"
            raise _Failure(message) from None
        except MemoryError:
            raise _Failure("out of memory: the decomposition of this many points does not fit") from None


@contextlib.contextmanager
def _ticking(bar: Any) -> Iterator[None]:
    """Refreshes the bar's time from a thread of its own while the block runs.
    The block must release the interpreter lock while it waits (decompose
    does), and stays on the main thread, where Ctrl-C reaches it."""
    if bar is None:
        yield
        return
    done = threading.Event()

    def refresh() -> None:
        while not done.wait(NOTICE_REFRESH):
            bar.refresh()

    ticker = threading.Thread(target=refresh, name="dyad-progress", daemon=True)
    ticker.start()
    try:
        yield
    finally:
        done.set()
        ticker.join()


def _check(coords: npt.NDArray[np.float64], d: Decomposition, feedback: _Feedback) -> None:
    from dyad_tools.verify import CheckError, check_arrays

    with _bar(feedback.bar("checking", unit=" pairs"), 2 * len(d)) as bar:
        try:
            feedback.note(f"check passed: {check_arrays(coords, d, bar.update if bar else None)}")
        except CheckError as e:
            raise _Failure(f"check failed: {e}") from None


def _spanning_tree(coords: npt.NDArray[np.float64]) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    from dyad_tools.applications import emst

    try:
        return emst(coords)
    except MemoryError:
        raise _Failure("out of memory: the minimum spanning tree of this many points does not fit") from None


def _write_outputs(args: argparse.Namespace, coords: npt.NDArray[np.float64], d: Decomposition,
                   kept: npt.NDArray[np.intp] | None,
                   tree: tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]] | None, feedback: _Feedback) -> None:
    """Writes the pairs, the tree, then the picture, each into a temporary
    file that is closed before the next begins; they replace their targets
    together at the end, so that an error or Ctrl-C before then leaves the
    previous files."""
    order = d.order if kept is None else kept[d.order].astype(np.int32)
    with _InterruptsHeld() as interrupts, contextlib.ExitStack() as outputs:
        if args.output == "-":
            with _naming_write_errors("the pairs to standard output"):
                with _bar(feedback.bar("writing", unit=" pairs"), len(d)) as bar:
                    _write_json_lines(d, order, sys.stdout.buffer, bar)
                sys.stdout.flush()
        else:
            # Closed here, so that an error in its last flush comes before the picture.
            with open(_whole_output(outputs, args.output, "the pairs"), "wb") as out:
                if args.format == "npz":
                    storage.write(d, out, **({} if kept is None else {"ids": kept.astype(np.int64)}))
                else:
                    with _bar(feedback.bar("writing", unit=" pairs"), len(d)) as bar:
                        _write_json_lines(d, order, out, bar)
        if tree is not None:
            from dyad_tools.spanning_tree import write_edges_csv

            edges, lengths = tree
            with open(_whole_output(outputs, args.emst, "the tree"), "wb") as out:
                write_edges_csv(out, _ids(edges, kept), lengths)
        if args.plot is not None:
            _draw(coords, d, _whole_output(outputs, args.plot, "the picture"), args, kept,
                  None if tree is None else tree[0])
        # Every output is whole: the renames as the stack closes go together.
        interrupts.hold()
    for path in (args.emst, args.plot):
        if path is not None:
            feedback.note(f"wrote {path}")


def _ids(rows: npt.NDArray[np.int64], kept: npt.NDArray[np.intp] | None) -> npt.NDArray[np.int64]:
    """Rows of the decomposed points as positions in the file."""
    return rows if kept is None else kept[rows].astype(np.int64)


class _InterruptsHeld:
    """From hold() on, Ctrl-C waits until the with block has ended, and is
    then raised as KeyboardInterrupt; before, it stops the block at once."""

    def __enter__(self) -> _InterruptsHeld:
        self._previous: Any = None
        self._caught = False
        return self

    def hold(self) -> None:
        # Python handles signals in the main thread only; an ignored Ctrl-C stays ignored.
        if threading.current_thread() is threading.main_thread() \
                and signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
            self._previous = signal.signal(signal.SIGINT, self._catch)

    def _catch(self, signum: int, frame: Any) -> None:
        self._caught = True

    def __exit__(self, kind: Any, *_: Any) -> None:
        if self._previous is not None:
            signal.signal(signal.SIGINT, self._previous)
        if self._caught and kind is None:
            raise KeyboardInterrupt


@contextlib.contextmanager
def _naming_write_errors(what: str) -> Iterator[None]:
    """Makes an OSError (a closed pipe aside) the command's error line about writing `what`."""
    try:
        yield
    except BrokenPipeError:
        raise
    except OSError as e:
        raise _Failure(f"cannot write {what}: {e.strerror or e}") from None


def _whole_output(outputs: contextlib.ExitStack, path: str, what: str) -> str:
    """A temporary file that replaces `path` when `outputs` closes without an
    error; an OSError about it, then or before, names `what` and `path`."""
    outputs.enter_context(_naming_write_errors(f"{what} to {path}"))
    return outputs.enter_context(whole_path(path))


def _draw(coords: npt.NDArray[np.float64], d: Decomposition, path: str, args: argparse.Namespace,
          kept: npt.NDArray[np.intp] | None, tree: npt.NDArray[np.int64] | None) -> None:
    try:
        from dyad_tools.draw import plot_decomposition

        focus = args.focus if args.focus is None or kept is None else int(np.searchsorted(kept, args.focus))
        plot_decomposition(coords, d, path, args.view or DEFAULT_VIEW, focus, kept, tree)
    except ImportError:
        raise _Failure("--plot needs matplotlib (pip install matplotlib)") from None
    except ValueError as e:
        raise _Failure(f"cannot draw the picture: {e}") from None


def _run(argv: Sequence[str] | None) -> int:
    run_start = time.perf_counter()
    args = _parser().parse_args(argv)
    problem = _picture_options_error(args)
    if problem is not None:
        return _usage_error(problem)
    if args.plot is not None and args.output != "-" and _same_file(args.output, args.plot):
        return _usage_error(f"--output and --plot name the same file, {args.plot}: give each its own")
    feedback = _Feedback(args.quiet)
    if args.output == "-" and sys.stdout is None:
        raise _Failure("standard output is closed: give the pairs a file with -o FILE")
    try:
        coords = read_points(args.file, _columns(args.columns), feedback.bar("reading", unit="B"))
    except InputError as e:
        raise _Failure(str(e)) from None
    rows, dim = coords.shape
    n = rows if args.n is None else args.n
    _check_targets(args, dim)
    ids = n if 0 <= n <= rows else rows  # a wrong n is decompose's to name
    if args.focus is not None and not 0 <= args.focus < ids:
        return _usage_error(f"--focus {args.focus} is not a point: the ids go from 0 to {ids - 1}")
    if math.isfinite(args.separation) and args.separation <= 0:
        _say(f"dyad: warning: s = {args.separation:g} is not positive: such pairs are not separated "
             f"in any useful sense")

    # Ids are positions in the file; with --unique they are looked up in `kept`.
    kept = None
    if args.unique and 0 <= n <= rows:
        kept = unique_rows(coords[:n])
        if len(kept) < n:
            feedback.note(f"--unique dropped {_count(n - len(kept), 'repeated point')}")
        coords = coords[kept]
        n = len(kept)
        if args.focus is not None and _dropped(kept, args.focus):
            return _usage_error(f"--focus {args.focus} repeats an earlier point, and --unique dropped it")
    if args.check and n > MAX_CHECKED_POINTS:
        raise _Failure(f"--check covers all n(n-1)/2 point pairs and handles up to {MAX_CHECKED_POINTS:,} "
                       f"points, not {n:,}; leave it out to decompose this many")

    start = time.perf_counter()
    d = _decomposition(coords, args.separation, n, feedback)
    elapsed = time.perf_counter() - start
    if args.check:
        _check(coords, d, feedback)
    tree = _spanning_tree(coords[:n]) if args.emst is not None else None
    _write_outputs(args, coords, d, kept, tree, feedback)
    ids = int((d.stop - d.start)[d.pairs].sum())
    feedback.note(f"{_count(n, 'point')}, dim {dim}, s {args.separation:g}, {_count(len(d), 'pair')}, "
                  f"{_count(ids, 'id')}; decomposition {_duration(elapsed)}, "
                  f"whole run {_duration(time.perf_counter() - run_start)}")
    return 0
