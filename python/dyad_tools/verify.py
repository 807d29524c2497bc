"""Checks that pairs form a well-separated pair decomposition of points.

The pairs' groups are held as ranges of one array of ids, so that every step
works on whole arrays: a Decomposition's groups are ranges of its `order`
already, and lists of ids are laid end to end. Coverage is checked in a
boolean matrix of the point pairs (one byte each); no count is ever kept in
a type that can wrap: a point pair met a second time is a fault at once, and
the number of times it is covered is then counted exactly.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Callable, Iterator, Sequence

import numpy as np
import numpy.typing as npt

from dyad_tools.decomposition import Decomposition

# The coverage check keeps one byte per ordered pair of points.
MAX_CHECKED_POINTS = 10_000
# Pairs handled in one vectorised step, and rows gathered in one step when
# bounding boxes are computed: a few tens of MB at a time.
PAIRS_PER_STEP = 1 << 18
ROWS_PER_STEP = 1 << 20
# Pairs that cover more point pairs than this are marked as one block each;
# smaller ones are laid out cell by cell, PAIRS_PER_STEP at a time.
LARGE_PAIR = 64

Pairs = Sequence[tuple[Sequence[int], Sequence[int]]]
# Told how many pairs a step has just finished.
Advance = Callable[[int], None]
Int64s = npt.NDArray[np.int64]


class CheckError(Exception):
    """The pairs are not a well-separated pair decomposition."""


@dataclass
class Groups:
    """Every pair's two groups as ranges of `ids`: group g is
    ids[start[g]:stop[g]], and pair k covers group a[k] against group b[k].
    When `by_position` holds, ids is a permutation of 0 .. n-1 and coverage
    is checked between positions in it, where every group is a block."""

    ids: npt.NDArray[np.integer]
    start: Int64s
    stop: Int64s
    a: npt.NDArray[np.integer]
    b: npt.NDArray[np.integer]
    by_position: bool

    def ranges(self, chunk: slice) -> tuple[Int64s, Int64s, Int64s, Int64s]:
        """a_start, a_stop, b_start, b_stop of the pairs in `chunk`."""
        a, b = self.a[chunk], self.b[chunk]
        return self.start[a], self.stop[a], self.start[b], self.stop[b]


def _chunks(m: int) -> list[slice]:
    return [slice(first, min(first + PAIRS_PER_STEP, m)) for first in range(0, m, PAIRS_PER_STEP)]


def check_decomposition(points: npt.ArrayLike, n: int, dim: int, s: float, pairs: Pairs,
                        progress: Advance | None = None) -> str:
    """Verifies that every unordered pair of the first n points lies in exactly
    one of `pairs` (lists of ids as dyad.build_dyad returns them), one point
    in each list, and that every pair is well separated: dist - 2 rmax >
    s rmax, computed from the two groups' bounding boxes exactly as dyad
    computes it. Returns a one-line account; raises CheckError saying what
    is wrong. `progress` is told how many pairs each step finished (each
    pair counts twice: once for coverage, once for separation)."""
    _refuse_too_many(n)
    coords = np.asarray(points, dtype=np.float64)[:n, :dim].reshape(n, dim)
    return _check(coords, n, s, _groups_of_lists(n, pairs), progress)


def check_arrays(points: npt.ArrayLike, d: Decomposition, progress: Advance | None = None) -> str:
    """check_decomposition for a Decomposition of the first d.n points, done
    on its arrays: each group is the range of `order` of its node."""
    n = d.n
    _refuse_too_many(n)
    coords = np.asarray(points, dtype=np.float64)[:n, :d.dim].reshape(n, d.dim)
    if not np.array_equal(np.sort(d.order), np.arange(n)):
        raise CheckError(f"order is not a permutation of the point ids 0 .. {n - 1}")
    nodes = len(d.start)
    outside = ((d.pairs < 0) | (d.pairs >= nodes)).any(axis=1)
    if outside.any():
        raise CheckError(f"pair {int(np.argmax(outside))} names a node outside 0 .. {nodes - 1}")
    start, stop = d.start.astype(np.int64), d.stop.astype(np.int64)
    bad = (start < 0) | (stop > n) | (start >= stop)
    if bad.any():
        i = int(np.argmax(bad))
        raise CheckError(f"node {i} has the range {start[i]}:{stop[i]}, not one within 0:{n}")
    groups = Groups(d.order, start, stop, d.pairs[:, 0], d.pairs[:, 1], by_position=True)
    return _check(coords, n, d.s, groups, progress)


def _refuse_too_many(n: int) -> None:
    if n > MAX_CHECKED_POINTS:
        raise CheckError(f"checking covers all n(n-1)/2 point pairs and handles up to "
                         f"{MAX_CHECKED_POINTS:,} points, not {n:,}")


def _groups_of_lists(n: int, pairs: Pairs) -> Groups:
    m = len(pairs)
    lists = [np.asarray(group, dtype=np.int64).ravel() for pair in pairs for group in pair[:2]]
    sizes = np.array([len(g) for g in lists], dtype=np.int64)
    ids = np.concatenate(lists) if lists else np.zeros(0, dtype=np.int64)
    stop = np.cumsum(sizes)
    groups = Groups(ids, stop - sizes, stop, np.arange(0, 2 * m, 2), np.arange(1, 2 * m, 2),
                    by_position=False)
    empty = (sizes.reshape(m, 2) == 0).any(axis=1)
    if empty.any():
        raise CheckError(f"pair {int(np.argmax(empty))} has an empty list")
    pair_of_id = np.repeat(np.arange(m), sizes.reshape(m, 2).sum(axis=1))
    outside = (ids < 0) | (ids >= n)
    if outside.any():
        raise CheckError(f"pair {pair_of_id[np.argmax(outside)]} holds an id outside 0 .. {n - 1}")
    # An id twice in one pair, in one list or in both, shows as equal keys.
    keys = np.sort(pair_of_id * max(n, 1) + ids)
    twice = keys[1:] == keys[:-1]
    if twice.any():
        raise CheckError(f"pair {keys[np.argmax(twice)] // max(n, 1)} lists a point twice")
    return groups


def _check(coords: npt.NDArray[np.float64], n: int, s: float, groups: Groups,
           progress: Advance | None) -> str:
    advance = progress or (lambda done: None)
    fault = _coverage_fault(n, groups, advance)
    if fault is not None:
        first, second = fault
        times = _times_covered(groups, first, second)
        if groups.by_position:
            first, second = int(groups.ids[first]), int(groups.ids[second])
        first, second = sorted((first, second))
        raise CheckError(f"points {first} and {second} are covered {times} times, not once")
    m = len(groups.a)
    for chunk, separated in _separation(coords, s, groups, advance):
        if not separated.all():
            k = chunk.start + int(np.argmin(separated))
            a0, a1, b0, b1 = groups.ranges(slice(k, k + 1))
            raise CheckError(f"pair {k} ({int(a1[0] - a0[0])} and {int(b1[0] - b0[0])} points) "
                             f"is not well separated")
    point_pairs = n * (n - 1) // 2
    all_point_pairs = "the 1 point pair is" if point_pairs == 1 else f"every one of the {point_pairs:,} point pairs is"
    all_pairs = "the 1 pair is" if m == 1 else f"all {m:,} pairs are"
    return f"{all_point_pairs} covered exactly once, and {all_pairs} well separated"


def _coverage_fault(n: int, groups: Groups, advance: Advance) -> tuple[int, int] | None:
    """A point pair covered twice or never (as positions when by_position,
    else as ids), or None when every pair is covered exactly once. Cell
    (i, j) of `covered`, i < j, records that the pair i, j was met. Large
    pairs are marked block by block; the others are laid out as cells
    i * n + j, many pairs at a time."""
    covered = np.zeros((n, n), dtype=bool)
    flat = covered.reshape(-1)
    for chunk in _chunks(len(groups.a)):
        a0, a1, b0, b1 = groups.ranges(chunk)
        if groups.by_position:
            overlap = np.maximum(a0, b0) < np.minimum(a1, b1)
            if overlap.any():
                raise CheckError(f"pair {chunk.start + int(np.argmax(overlap))} lists a point twice")
        products = (a1 - a0) * (b1 - b0)
        large = products > LARGE_PAIR
        for k in np.flatnonzero(large).tolist():
            fault = _cover_groups(covered, groups, int(a0[k]), int(a1[k]), int(b0[k]), int(b1[k]))
            if fault is not None:
                return fault
        small = ~large
        fault = _cover_cells(flat, _cells(groups, n, a0[small], a1[small], b0[small], b1[small]), n)
        if fault is not None:
            return fault
        advance(chunk.stop - chunk.start)
    if int(np.count_nonzero(covered)) == n * (n - 1) // 2:
        return None
    for i in range(n):
        missing = np.flatnonzero(~covered[i, i + 1:])
        if missing.size:
            return i, i + 1 + int(missing[0])
    raise AssertionError("no point pair is missing, yet fewer are covered than there are")


def _cells(groups: Groups, n: int, a0: Int64s, a1: Int64s, b0: Int64s, b1: Int64s) -> Int64s:
    """Every point pair the pairs cover, as cells i * n + j with i < j."""
    a_size, b_size = a1 - a0, b1 - b0
    products = a_size * b_size
    single = products == 1
    # Pairs of two single points, the most common kind, need no laying out.
    first, second = a0[single], b0[single]
    if not single.all():
        a0, a_size, b0, b_size = a0[~single], a_size[~single], b0[~single], b_size[~single]
        # Every row of each pair's first group, then every column of its second.
        rows = _runs(a0, a_size)
        row_b0, row_b_size = np.repeat(b0, a_size), np.repeat(b_size, a_size)
        first = np.concatenate([first, np.repeat(rows, row_b_size)])
        second = np.concatenate([second, _runs(row_b0, row_b_size)])
    if not groups.by_position:
        first, second = groups.ids[first], groups.ids[second]
    return np.minimum(first, second) * n + np.maximum(first, second)


def _runs(start: Int64s, size: Int64s) -> Int64s:
    """start[k], start[k] + 1, ..., start[k] + size[k] - 1 for every k, end to end."""
    total = int(size.sum())
    return np.arange(total, dtype=start.dtype) + np.repeat(start - (np.cumsum(size) - size), size)


def _cover_cells(flat: npt.NDArray[np.bool_], cells: Int64s, n: int) -> tuple[int, int] | None:
    cells.sort()
    twice = np.flatnonzero(cells[1:] == cells[:-1])
    if twice.size:
        cell = int(cells[twice[0]])
        return cell // n, cell % n
    seen = flat[cells]
    if seen.any():
        cell = int(cells[np.argmax(seen)])
        return cell // n, cell % n
    flat[cells] = True
    return None


def _cover_groups(covered: npt.NDArray[np.bool_], groups: Groups, a0: int, a1: int, b0: int,
                  b1: int) -> tuple[int, int] | None:
    if groups.by_position:
        # Two disjoint ranges: one lies wholly before the other.
        if a0 > b0:
            a0, a1, b0, b1 = b0, b1, a0, a1
        block = covered[a0:a1, b0:b1]
        if block.any():
            i, j = np.argwhere(block)[0]
            return a0 + int(i), b0 + int(j)
        block[...] = True
        return None
    a = groups.ids[a0:a1, None]
    b = groups.ids[None, b0:b1]
    lo, hi = np.minimum(a, b), np.maximum(a, b)
    seen = covered[lo, hi]
    if seen.any():
        i, j = np.argwhere(seen)[0]
        return int(lo[i, j]), int(hi[i, j])
    covered[lo, hi] = True
    return None


def _times_covered(groups: Groups, first: int, second: int) -> int:
    """How many pairs cover the two points (positions when by_position, else
    ids), counted exactly."""
    if groups.by_position:
        def inside(start: Int64s, stop: Int64s, p: int) -> npt.NDArray[np.bool_]:
            return (start <= p) & (p < stop)
    else:
        # Per id, how often it occurs before each position of ids.
        before = {p: np.concatenate([[0], np.cumsum(groups.ids == p, dtype=np.int64)]) for p in (first, second)}

        def inside(start: Int64s, stop: Int64s, p: int) -> npt.NDArray[np.bool_]:
            return before[p][stop] > before[p][start]
    times = 0
    for chunk in _chunks(len(groups.a)):
        a0, a1, b0, b1 = groups.ranges(chunk)
        covers = ((inside(a0, a1, first) & inside(b0, b1, second))
                  | (inside(a0, a1, second) & inside(b0, b1, first)))
        times += int(np.count_nonzero(covers))
    return times


def _range_bounds(coords: npt.NDArray[np.float64], ids: npt.NDArray[np.integer], start: Int64s,
                  stop: Int64s) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Center and radius of the bounding box of the points ids[start:stop],
    per range, as dyad computes them: a single point is its own center with
    radius 0; the radius adds the squared half-sides in ascending dimensions."""
    count, dim = len(start), coords.shape[1]
    center = np.empty((count, dim))
    radius = np.empty(count)
    sizes = stop - start
    first = 0
    while first < count:
        # As many ranges as hold about ROWS_PER_STEP rows, at least one.
        last = first + max(1, int(np.searchsorted(np.cumsum(sizes[first:]), ROWS_PER_STEP, side="right")))
        chunk = slice(first, min(last, count))
        size = sizes[chunk]
        offsets = np.concatenate([[0], np.cumsum(size)[:-1]])
        rows = np.arange(int(size.sum())) + np.repeat(start[chunk] - offsets, size)
        points = coords[ids[rows]]
        lo = np.minimum.reduceat(points, offsets, axis=0)
        hi = np.maximum.reduceat(points, offsets, axis=0)
        single = size == 1
        center[chunk] = np.where(single[:, None], lo, (hi + lo) * 0.5)
        half = (hi - lo) * 0.5
        total = np.zeros(len(size))
        for j in range(dim):  # ascending dimensions, as dyad adds them
            total = half[:, j] * half[:, j] + total
        radius[chunk] = np.where(single, 0.0, np.sqrt(total))
        first = chunk.stop
    return center, radius


def _separation(coords: npt.NDArray[np.float64], s: float, groups: Groups,
                advance: Advance) -> Iterator[tuple[slice, npt.NDArray[np.bool_]]]:
    """Per chunk of pairs, whether dist - 2 rmax > s rmax for each pair's
    two groups' boxes; each group's box is computed once."""
    # Huge coordinates overflow to infinity here just as they do in dyad.
    with np.errstate(over="ignore", invalid="ignore"):
        center, radius = _range_bounds(coords, groups.ids, groups.start, groups.stop)
        # One row per dimension: the gathers below read from a small, contiguous row.
        center_rows = np.ascontiguousarray(center.T)
        for chunk in _chunks(len(groups.a)):
            u, v = groups.a[chunk].astype(np.intp), groups.b[chunk].astype(np.intp)
            ru, rv = radius[u], radius[v]
            rmax = np.where(rv > ru, rv, ru)
            total = np.zeros(len(u))
            first, second = np.empty(len(u)), np.empty(len(u))
            for row in center_rows:
                np.take(row, u, out=first)
                np.take(row, v, out=second)
                np.subtract(first, second, out=first)
                np.multiply(first, first, out=first)
                total += first  # diff * diff + total, as dyad adds it
            gap = np.sqrt(total) - (rmax + rmax)
            advance(chunk.stop - chunk.start)
            yield chunk, gap > rmax * s
