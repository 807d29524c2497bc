"""Checks that pairs form a well-separated pair decomposition of points."""

from __future__ import annotations

from typing import Sequence

import numpy as np
import numpy.typing as npt

# The coverage check keeps one byte per ordered pair of points.
MAX_CHECKED_POINTS = 10_000


class CheckError(Exception):
    """The pairs are not a well-separated pair decomposition."""


Pairs = Sequence[tuple[Sequence[int], Sequence[int]]]


def check_decomposition(points: npt.ArrayLike, n: int, dim: int, s: float, pairs: Pairs) -> str:
    """Verifies that every unordered pair of the first n points lies in exactly
    one of `pairs`, one point in each list, and that every pair is well
    separated: dist - 2 rmax > s rmax, computed from the two groups' bounding
    boxes exactly as dyad computes it. Returns a one-line account; raises
    CheckError saying what is wrong."""
    if n > MAX_CHECKED_POINTS:
        raise CheckError(f"checking covers all n(n-1)/2 point pairs and handles up to "
                         f"{MAX_CHECKED_POINTS:,} points, not {n:,}")
    coords = np.asarray(points, dtype=np.float64)[:n, :dim].reshape(n, dim)
    _check_coverage(n, pairs)
    separated = _separated(coords, pairs, s)
    if not separated.all():
        k = int(np.argmin(separated))
        raise CheckError(f"pair {k} ({len(pairs[k][0])} and {len(pairs[k][1])} points) is not well separated")
    return (f"every one of the {n * (n - 1) // 2:,} point pairs is covered exactly once, "
            f"and all {len(pairs):,} pairs are well separated")


def _check_coverage(n: int, pairs: Pairs) -> None:
    marks = np.zeros((n, n), dtype=np.uint8)
    for k, (first, second) in enumerate(pairs):
        a = np.asarray(first, dtype=np.int64)
        b = np.asarray(second, dtype=np.int64)
        if a.size == 0 or b.size == 0:
            raise CheckError(f"pair {k} has an empty list")
        if a.min() < 0 or b.min() < 0 or a.max() >= n or b.max() >= n:
            raise CheckError(f"pair {k} holds an id outside 0 .. {n - 1}")
        if len(np.unique(a)) != a.size or len(np.unique(b)) != b.size or np.intersect1d(a, b).size:
            raise CheckError(f"pair {k} lists a point twice")
        marks[np.ix_(a, b)] += 1
    covered = marks + marks.T
    np.fill_diagonal(covered, 1)
    if (covered != 1).any():
        i, j = (int(v) for v in np.argwhere(covered != 1)[0])
        times = int(covered[i, j])
        raise CheckError(f"points {i} and {j} are covered {times} times, not once")


def _group_bounds(coords: np.ndarray, groups: list[Sequence[int]]) -> tuple[np.ndarray, np.ndarray]:
    """Center and radius of each group's bounding box; a single point is its
    own center with radius 0, as in dyad's leaves."""
    sizes = np.array([len(g) for g in groups])
    index = np.concatenate([np.asarray(g, dtype=np.int64) for g in groups])
    starts = np.concatenate([[0], np.cumsum(sizes)[:-1]])
    lo = np.minimum.reduceat(coords[index], starts, axis=0)
    hi = np.maximum.reduceat(coords[index], starts, axis=0)
    single = sizes == 1
    center = np.where(single[:, None], lo, (hi + lo) * 0.5)
    half = (hi - lo) * 0.5
    total = np.zeros(len(groups))
    for j in range(coords.shape[1]):  # ascending dimensions, as dyad adds them
        total = half[:, j] * half[:, j] + total
    return center, np.where(single, 0.0, np.sqrt(total))


def _separated(coords: np.ndarray, pairs: Pairs, s: float) -> np.ndarray:
    if not pairs:
        return np.ones(0, dtype=bool)
    # Huge coordinates overflow to infinity here just as they do in dyad.
    with np.errstate(over="ignore", invalid="ignore"):
        cu, ru = _group_bounds(coords, [p[0] for p in pairs])
        cv, rv = _group_bounds(coords, [p[1] for p in pairs])
        rmax = np.where(rv > ru, rv, ru)
        total = np.zeros(len(pairs))
        for j in range(coords.shape[1]):
            diff = cu[:, j] - cv[:, j]
            total = total + diff * diff
        gap = np.sqrt(total) - (rmax + rmax)
        return gap > rmax * s
