"""The `dyad` command: the well-separated pair decomposition of a point file."""

from __future__ import annotations

import argparse
import os
import sys
import time
from typing import BinaryIO, NoReturn, Sequence

import numpy as np
import numpy.typing as npt

from dyad_tools import _decompose
from dyad_tools.decomposition import Decomposition, decompose
from dyad_tools.points_io import InputError, read_points, unique_rows
from dyad_tools.verify import MAX_CHECKED_POINTS

# The JSON lines are formatted into one buffer of this size and written from
# it, again and again: they never stand whole in memory.
BYTES_PER_WRITE = 1 << 24
# The exit status of a process that SIGPIPE ended, as command-line tools end
# when their reader goes away.
BROKEN_PIPE_STATUS = 128 + 13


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
                        help="points, one per line: CSV or whitespace-separated text, or a NumPy .npy array")
    parser.add_argument("-s", "--separation", type=float, default=2.0, metavar="S",
                        help="separation factor s: the two groups of every pair satisfy "
                        "dist - 2 rmax > s rmax (default: 2)")
    parser.add_argument("-n", type=int, default=None, metavar="N",
                        help="decompose only the first N points (default: all)")
    parser.add_argument("-o", "--output", default="-", metavar="FILE",
                        help="where the pairs go; - is standard output (default: -)")
    parser.add_argument("--format", choices=("jsonl", "npz"), default="jsonl",
                        help="jsonl: one pair per line (default); npz: the arrays order, start, stop, "
                        "left, right, center, radius and pairs in one NumPy .npz file (needs -o FILE)")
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
    return parser


def _fail(message: str) -> int:
    print(f"dyad: error: {message}", file=sys.stderr)
    return 1


def _note(message: str) -> None:
    print(f"dyad: {message}", file=sys.stderr)


def _write_json_lines(d: Decomposition, order: npt.NDArray[np.int32], out: BinaryIO) -> None:
    buffer = bytearray(BYTES_PER_WRITE)
    first = 0
    while first < len(d):
        written, first = _decompose.json_lines(buffer, order, d.start, d.stop, d.pairs, first)
        if written == 0:  # one pair longer than the buffer
            buffer = bytearray(2 * len(buffer))
            continue
        out.write(memoryview(buffer)[:written])


def _write_npz(d: Decomposition, order: npt.NDArray[np.int32], path: str) -> None:
    with open(path, "wb") as out:
        np.savez(out, order=order, start=d.start, stop=d.stop, left=d.left, right=d.right,
                 center=d.center, radius=d.radius, pairs=d.pairs)


def _quiet_broken_pipe() -> int:
    # Whatever is still buffered for standard output cannot go anywhere.
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, sys.stdout.fileno())
    os.close(devnull)
    return BROKEN_PIPE_STATUS


def main(argv: Sequence[str] | None = None) -> int:
    run_start = time.perf_counter()
    args = _parser().parse_args(argv)
    try:
        coords = read_points(args.file)
    except InputError as e:
        return _fail(str(e))
    rows, dim = coords.shape
    n = rows if args.n is None else args.n
    if args.plot is not None and dim != 2:
        return _fail(f"--plot draws 2-D points; the points in {args.file} have {dim} coordinates")
    if args.format == "npz" and args.output == "-":
        return _fail("--format npz writes a file: give it with -o FILE")
    for option, path in (("--output", args.output), ("--plot", args.plot), ("--emst", args.emst)):
        folder = os.path.dirname(path) if path not in (None, "-") else ""
        if folder and not os.path.isdir(folder):
            return _fail(f"cannot write {option} {path}: no folder {folder}")

    # Ids are positions in the file; with --unique they are looked up in `kept`.
    kept = None
    if args.unique and 0 <= n <= rows:
        kept = unique_rows(coords[:n])
        if len(kept) < n:
            _note(f"--unique dropped {n - len(kept):,} repeated points")
        coords = coords[kept]
        n = len(kept)
    if args.check and n > MAX_CHECKED_POINTS:
        return _fail(f"--check covers all n(n-1)/2 point pairs and handles up to {MAX_CHECKED_POINTS:,} "
                     f"points, not {n:,}; leave it out to decompose this many")

    start = time.perf_counter()
    try:
        d = decompose(coords, args.separation, n)
    except (ValueError, TypeError) as e:
        return _fail(str(e))
    except MemoryError:
        return _fail("out of memory: the decomposition of this many points does not fit")
    elapsed = time.perf_counter() - start
    order = d.order if kept is None else kept[d.order].astype(np.int32)

    try:
        if args.format == "npz":
            _write_npz(d, order, args.output)
        elif args.output == "-":
            _write_json_lines(d, order, sys.stdout.buffer)
            sys.stdout.flush()
        else:
            with open(args.output, "wb") as out:
                _write_json_lines(d, order, out)
    except BrokenPipeError:
        return _quiet_broken_pipe()
    except OSError as e:
        return _fail(f"cannot write the pairs to {args.output}: {e.strerror or e}")

    if args.check:
        from dyad_tools.verify import CheckError, check_decomposition

        try:
            _note(f"check passed: {check_decomposition(coords, n, dim, args.separation, d.to_lists())}")
        except CheckError as e:
            return _fail(f"check failed: {e}")
    tree = None
    if args.emst is not None:
        from dyad_tools.applications import emst
        from dyad_tools.spanning_tree import write_edges_csv

        edges, lengths = emst(coords[:n])
        tree = edges if kept is None else kept[edges]
        try:
            _note(f"wrote {write_edges_csv(args.emst, tree, lengths)}")
        except OSError as e:
            return _fail(f"cannot write the tree to {args.emst}: {e.strerror or e}")
    if args.plot is not None:
        try:
            from dyad_tools.draw import plot_decomposition
        except ImportError:
            return _fail("--plot needs matplotlib (pip install matplotlib)")
        try:
            _note(f"wrote {plot_decomposition(coords, d, args.plot, tree=None if tree is None else edges)}")
        except ImportError:
            return _fail("--plot needs matplotlib (pip install matplotlib)")
        except (OSError, ValueError) as e:
            return _fail(f"cannot write the picture to {args.plot}: {e}")
    ids = int((d.stop - d.start)[d.pairs].sum())
    _note(f"{n:,} points, dim {dim}, s {args.separation:g}, {len(d):,} pairs, {ids:,} ids; "
          f"decomposition {_duration(elapsed)}, whole run {_duration(time.perf_counter() - run_start)}")
    return 0


def _duration(seconds: float) -> str:
    return f"{seconds * 1000:.1f} ms" if seconds < 1 else f"{seconds:.2f} s"
