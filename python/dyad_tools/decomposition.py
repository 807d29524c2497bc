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
        # The arrays given may be, or view, arrays that others can still
        # write: the Decomposition keeps copies of its own.
        self._adopt(n, dim, s, {name: _frozen_copy(arrays[name]) for name in _NAMES})

    def _adopt(self, n: int, dim: int, s: float, arrays: dict[str, npt.NDArray[Any]]) -> None:
        """Takes arrays that nothing else refers to, over memory that no
        writable array can reach (a capsule's or a bytes object's), and
        makes them read-only, for good."""
        self._n = n
        self._dim = dim
        self._s = s
        for name in _NAMES:
            arrays[name].flags.writeable = False
        self._arrays = {name: arrays[name] for name in _NAMES}

    @classmethod
    def _own(cls, n: int, dim: int, s: float, arrays: dict[str, npt.NDArray[Any]]) -> Decomposition:
        """A Decomposition of arrays that nothing else refers to (those
        _decompose.decompose just made), without copying them."""
        d = cls.__new__(cls)
        d._adopt(n, dim, s, arrays)
        return d

    def __reduce__(self) -> tuple[Any, ...]:
        # Unpickled arrays are writable: the constructor copies them into
        # read-only ones.
        return (Decomposition, (self._n, self._dim, self._s, dict(self._arrays)))

    def __copy__(self) -> Decomposition:
        return self

    def __deepcopy__(self, memo: dict[int, Any]) -> Decomposition:
        # Nothing in it can change: a copy would be the same object.
        return self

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


def _frozen_copy(a: npt.ArrayLike) -> npt.NDArray[Any]:
    """A read-only copy of a over the memory of a bytes object: nothing can
    make it, or any view of it, writable again."""
    a = np.asarray(a)
    return np.frombuffer(a.tobytes(), dtype=a.dtype).reshape(a.shape)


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


_MOST_COLUMNS = 2**31 - 1
_MOST_THREADS = 1024


def _integer(name: str, value: Any) -> int:
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, got {type(value).__name__}") from None


def _separation(s: Any) -> float:
    if isinstance(s, (str, bytes)) or not hasattr(s, "__float__"):
        raise TypeError(f"s must be a real number, got {type(s).__name__}")
    try:
        return float(s)
    except OverflowError:
        raise TypeError(f"s must be a real number within the range of a float, got {type(s).__name__} "
                        "too large for one") from None


def _check_width(dim: int) -> None:
    if dim > _MOST_COLUMNS:
        raise ValueError(f"X has {dim} columns, more than a point can have ({_MOST_COLUMNS})")


def _thread_count(threads: object) -> int:
    """The threads= argument as the core takes it: 1 to 1024, or 0 for the
    default (DYAD_NUM_THREADS, else the CPUs)."""
    if threads is None:
        return 0
    count = _integer("threads", threads)
    if not 1 <= count <= _MOST_THREADS:
        raise ValueError(f"threads must be from 1 to {_MOST_THREADS}, got {count}")
    return count


def decompose(X: npt.ArrayLike, s: float = 2.0, n: int | None = None, *,
              threads: int | None = None) -> Decomposition:
    """The well-separated pair decomposition of the first n rows of X.

    X is an (n_points, dim) array of real numbers, or anything np.asarray
    makes one of (lists of lists). The first n rows are copied once (after a
    conversion to float64 if X holds another type) before the work starts:
    changing X during the call changes nothing. n defaults to every row; a
    point's id is its row. s is the separation factor. threads (1 to 1024)
    overrides DYAD_NUM_THREADS (and the CPU count) for this call; the result
    does not depend on it. Bad values raise ValueError with the messages of
    dyad.build_dyad; a wrong shape, dtype or argument type raises ValueError
    or TypeError. The call lets other Python threads run while it computes;
    Ctrl-C stops a long call with KeyboardInterrupt.
    """
    points = _points(X)
    rows, dim = points.shape
    _check_width(dim)
    s = _separation(s)
    count = rows if n is None else _integer("n", n)
    team = _thread_count(threads)
    if not -(2**31) <= count < 2**31:
        raise ValueError(f"n must fit in 32 bits, got {count}")
    _decompose.check_arguments(count, dim, s, rows)
    # Rows of other types become float64, in which two distinct rows can be
    # equal (integers beyond 2**53): the message then says so.
    converted = not (points.dtype.kind == "f" and points.dtype.itemsize == 8)
    if points.dtype != np.float64:
        points = points[:count].astype(np.float64)
    try:
        arrays = _decompose.decompose(points, count, s, team)
    except ValueError as e:
        message = str(e)
        if converted and message.endswith(" are equal; the points must be distinct"):
            raise ValueError(message.replace(" are equal;", " are equal as float64;")) from None
        raise
    return Decomposition._own(count, dim, s, arrays)
