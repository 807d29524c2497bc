"""The `dyad` command: the well-separated pair decomposition of a point file."""

from __future__ import annotations

import argparse
import json
import os
import sys
import time
from typing import NoReturn, Sequence, TextIO

import dyad
from dyad_tools.points_io import InputError, read_points


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:
        self.exit(2, f"{self.prog}: error: {message}\n")


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog="dyad",
        description="Compute the well-separated pair decomposition of the points in FILE and write "
        "its pairs as JSON lines, one [[ids...], [ids...]] per line. An id is a point's position "
        "in the file, counted from 0.",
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
    parser.add_argument("--check", action="store_true",
                        help="verify that every pair of points is covered exactly once and every "
                        "pair is well separated (up to 10,000 points)")
    parser.add_argument("--plot", metavar="FILE.png", help="draw the decomposition of 2-D points")
    return parser


def _fail(message: str) -> int:
    print(f"dyad: error: {message}", file=sys.stderr)
    return 1


def _write_pairs(pairs: Sequence[tuple[list[int], list[int]]], out: TextIO) -> None:
    for first, second in pairs:
        out.write(json.dumps([first, second]))
        out.write("\n")


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        coords = read_points(args.file)
    except InputError as e:
        return _fail(str(e))
    n = len(coords) if args.n is None else args.n
    dim = len(coords[0])
    if args.plot is not None and dim != 2:
        return _fail(f"--plot draws 2-D points; the points in {args.file} have {dim} coordinates")
    for option, path in (("--output", args.output), ("--plot", args.plot)):
        folder = os.path.dirname(path) if path not in (None, "-") else ""
        if folder and not os.path.isdir(folder):
            return _fail(f"cannot write {option} {path}: no folder {folder}")

    points = [dyad.point(c) for c in coords]
    start = time.perf_counter()
    try:
        pairs = dyad.build_dyad(n, dim, args.separation, points)
    except (ValueError, TypeError) as e:
        return _fail(str(e))
    except MemoryError:
        return _fail("out of memory: the decomposition of this many points does not fit")
    elapsed = time.perf_counter() - start

    try:
        if args.output == "-":
            _write_pairs(pairs, sys.stdout)
            sys.stdout.flush()
        else:
            with open(args.output, "w", encoding="utf-8") as out:
                _write_pairs(pairs, out)
    except OSError as e:
        return _fail(f"cannot write the pairs to {args.output}: {e.strerror or e}")

    ids = sum(len(a) + len(b) for a, b in pairs)
    print(f"dyad: {n:,} points, dim {dim}, s {args.separation:g}, {len(pairs):,} pairs, {ids:,} ids, "
          f"{elapsed * 1000:.1f} ms", file=sys.stderr)

    if args.check:
        try:
            from dyad_tools.verify import CheckError, check_decomposition
        except ImportError:
            return _fail("--check needs numpy (pip install numpy)")
        try:
            print(f"dyad: check passed: {check_decomposition(coords, n, dim, args.separation, pairs)}",
                  file=sys.stderr)
        except CheckError as e:
            return _fail(f"check failed: {e}")
    if args.plot is not None:
        try:
            from dyad_tools.draw import plot_decomposition
        except ImportError:
            return _fail("--plot needs matplotlib (pip install matplotlib)")
        try:
            plot_decomposition(coords, n, args.separation, pairs, args.plot)
        except ImportError:
            return _fail("--plot needs matplotlib (pip install matplotlib)")
        except (OSError, ValueError) as e:
            return _fail(f"cannot write the picture to {args.plot}: {e}")
        print(f"dyad: wrote {args.plot}", file=sys.stderr)
    return 0
