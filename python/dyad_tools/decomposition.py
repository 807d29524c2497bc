"""The well-separated pair decomposition of a NumPy array, as NumPy arrays."""

from __future__ import annotations

import operator
import os
from typing import Any

import numpy as np
import numpy.typing as npt

from dyad_tools import _decompose

_NAMES = ("order", "start", "stop", "left", "right", "center", "radius", "pairs")


class Decomposition:
    """A well-separated pair decomposition as arrays (all read-only).

    The fair split tree has 2n - 1 nodes, numbered in pre-order: node 0 is
    the root, an inner node i has its left child at i + 1 and its right child
    at right[i], and a leaf has left = right = -1. Its left subtree holds the
    points left after the node's split, its right subtree the side the split
    took off.

    - order: int32 (n,), the point ids in the tree's left-to-right leaf order;
      the points below node i are order[start[i]:stop[i]].
    - start, stop, left, right: int32 (nodes,).
    - center: float64 (nodes, dim), the center of each node's bounding box
      (a leaf's point itself); radius: float64 (nodes,), half the box's
      diagonal (0.0 in a leaf).
    - pairs: int32 (m, 2), the node pairs (u, v) of the decomposition, in the
      order build_dyad lists them: pair i covers order[start[u]:stop[u]]
      against order[start[v]:stop[v]].
    """

    __slots__ = ("_n", "_dim", "_s", "_arrays")

    def __init__(self, n: int, dim: int, s: float, arrays: dict[str, npt.NDArray[Any]]) -> None:
        self._n = n
        self._dim = dim
        self._s = s
        for name in _NAMES:
            arrays[name].flags.writeable = False
        self._arrays = arrays

    @property
    def n(self) -> int:
        """The number of points decomposed."""
        return self._n

    @property
    def dim(self) -> int:
        """The number of coordinates of each point."""
        return self._dim

    @property
    def s(self) -> float:
        """The separation factor."""
        return self._s

    @property
    def order(self) -> npt.NDArray[np.int32]:
        """The point ids in the tree's left-to-right leaf order."""
        return self._arrays["order"]

    @property
    def start(self) -> npt.NDArray[np.int32]:
        """Per node, where its points begin in order."""
        return self._arrays["start"]

    @property
    def stop(self) -> npt.NDArray[np.int32]:
        """Per node, where its points end in order (exclusive)."""
        return self._arrays["stop"]

    @property
    def left(self) -> npt.NDArray[np.int32]:
        """Per node, its left child (i + 1), or -1 in a leaf."""
        return self._arrays["left"]

    @property
    def right(self) -> npt.NDArray[np.int32]:
        """Per node, its right child, or -1 in a leaf."""
        return self._arrays["right"]

    @property
    def center(self) -> npt.NDArray[np.float64]:
        """Per node, the center of its points' bounding box."""
        return self._arrays["center"]

    @property
    def radius(self) -> npt.NDArray[np.float64]:
        """Per node, half the diagonal of its points' bounding box."""
        return self._arrays["radius"]

    @property
    def pairs(self) -> npt.NDArray[np.int32]:
        """The well-separated pairs as node pairs, shape (m, 2)."""
        return self._arrays["pairs"]

    def __len__(self) -> int:
        return len(self.pairs)

    def pair(self, i: int) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.int32]]:
        """The point ids of pair i's two groups (views of order)."""
        m = len(self)
        k = operator.index(i)
        if not -m <= k < m:
            raise IndexError(f"pair index {k} out of range for {m} pairs")
        u, v = (int(x) for x in self.pairs[k])
        return (self.order[self.start[u]:self.stop[u]], self.order[self.start[v]:self.stop[v]])

    def to_lists(self) -> list[tuple[list[int], list[int]]]:
        """The pairs as dyad.build_dyad returns them: a list of 2-tuples of
        lists of ids, equal to build_dyad(n, dim, s, points)."""
        result: list[tuple[list[int], list[int]]] = _decompose.to_lists(
            self.order, self.start, self.stop, self.pairs)
        return result

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the eight arrays and n, dim and s to the .npz file `path`
        (exactly that name; dyad_tools.load reads it back). The file is
        replaced only once it is whole."""
        from dyad_tools import storage

        storage.save(self, path)

    def __repr__(self) -> str:
        return f"Decomposition(n={self._n}, dim={self._dim}, s={self._s!r}, pairs={len(self)})"


def _points(X: npt.ArrayLike) -> npt.NDArray[Any]:
    try:
        points = np.asarray(X)
    except (ValueError, TypeError) as e:
        raise ValueError(f"X must be a 2-D array (n_points, dim) of real numbers: {e}") from None
    if points.dtype.kind not in "iuf":
        raise TypeError(f"X must hold real numbers, got an array of dtype {points.dtype}")
    if points.ndim != 2:
        raise ValueError(f"X must be a 2-D array (n_points, dim), got shape {points.shape}")
    return points


def decompose(X: npt.ArrayLike, s: float = 2.0, n: int | None = None, *,
              threads: int | None = None) -> Decomposition:
    """The well-separated pair decomposition of the first n rows of X.

    X is an (n_points, dim) array of real numbers, or anything np.asarray
    makes one of (lists of lists). A C-contiguous float64 array is read in
    place; any other is converted once, its first n rows only. n defaults to
    every row; a point's id is its row. s is the separation factor. threads
    overrides DYAD_NUM_THREADS (and the CPU count) for this call; the result
    does not depend on it. Bad values raise ValueError with the messages of
    dyad.build_dyad; a wrong shape or dtype raises ValueError or TypeError.
    Ctrl-C stops a long call with KeyboardInterrupt.
    """
    points = _points(X)
    rows, dim = points.shape
    if isinstance(s, (str, bytes)) or not hasattr(s, "__float__"):
        raise TypeError(f"s must be a real number, got {type(s).__name__}")
    s = float(s)
    count = rows if n is None else operator.index(n)
    if threads is not None:
        threads = operator.index(threads)
        if threads < 1:
            raise ValueError(f"threads must be at least 1, got {threads}")
    for name, value in (("n", count), ("threads", threads or 1)):
        if not -(2**31) <= value < 2**31:
            raise ValueError(f"{name} must fit in 32 bits, got {value}")
    _decompose.check_arguments(count, dim, s, rows)
    if not (points.dtype == np.float64 and points.dtype.isnative and points.flags.c_contiguous
            and points.flags.aligned):
        points = np.ascontiguousarray(points[:count], dtype=np.float64)
    arrays = _decompose.decompose(points, count, s, threads or 0)
    return Decomposition(count, dim, s, arrays)
