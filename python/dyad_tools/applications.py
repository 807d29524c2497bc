"""What the decomposition is for: the Euclidean minimum spanning tree, single
linkage clustering, spanners and the closest pair, computed in the core on
every thread with the interpreter lock released."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from dyad_tools import _applications, _decompose
from dyad_tools.decomposition import _MOST_THREADS, _integer, _points

Edges = tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]


def _private_rows(X: npt.ArrayLike, threads: int | None) -> tuple[npt.NDArray[np.float64], int]:
    """A C-contiguous float64 copy of the rows of X that nobody else can
    change while the core reads it, and the thread count (0: the default)."""
    points: npt.NDArray[Any] = _points(X)
    rows, dim = points.shape
    if threads is not None:
        threads = _integer("threads", threads)
        if not 1 <= threads <= _MOST_THREADS:
            raise ValueError(f"threads must be from 1 to {_MOST_THREADS}, got {threads}")
    if not -(2**31) <= rows < 2**31:
        raise ValueError(f"n must fit in 32 bits, got {rows}")
    _decompose.check_arguments(rows, dim, 2.0, rows)
    return np.array(points, dtype=np.float64, order="C"), threads or 0


def emst(X: npt.ArrayLike, *, threads: int | None = None) -> Edges:
    """The Euclidean minimum spanning tree of the rows of X.

    Returns (edges, lengths): edges an int64 array (n - 1, 2) of row numbers
    with edges[k, 0] < edges[k, 1], lengths a float64 array (n - 1,) in
    ascending order, each the Euclidean distance of its edge's rows (the
    square root of the squared differences added in coordinate order). Among
    equally long edges the order is by (i, j), and of the trees of least
    total length the one Kruskal's algorithm takes in that order: the result
    is the same for any thread count. A repeated row is joined to its first
    occurrence at length 0. Bad input raises the errors of decompose;
    threads overrides DYAD_NUM_THREADS for this call; Ctrl-C stops it.
    """
    points, count = _private_rows(X, threads)
    edges: Edges = _applications.emst(points, count)
    return edges


def single_linkage(X: npt.ArrayLike, *, threads: int | None = None) -> npt.NDArray[np.float64]:
    """The single-linkage clustering of the rows of X (at least 2) as SciPy's
    linkage matrix Z, float64 (n - 1, 4): row k merges clusters Z[k, 0] <
    Z[k, 1] at distance Z[k, 2] into cluster n + k of Z[k, 3] points.

    Equal to scipy.cluster.hierarchy.linkage(X, "single") where the distances
    are distinct, with the same cophenetic distances always; fcluster,
    dendrogram and cut_tree take it. It merges the edges of emst(X) in their
    order. threads as in emst.
    """
    points, count = _private_rows(X, threads)
    z: npt.NDArray[np.float64] = _applications.single_linkage(points, count)
    return z


def spanner(X: npt.ArrayLike, t: float, *, threads: int | None = None) -> Edges:
    """A Euclidean t-spanner of the rows of X, for any finite t > 1: a graph in
    which every two rows are joined by a path at most t times their distance.

    One edge per pair of the decomposition with separation s = 4 (t + 1) /
    (t - 1) (a little more, for rounding), between the first points of its
    two groups, and each repeated row joined to its first occurrence. The
    layout of emst: (edges, lengths) ascending by length, then (i, j); no
    edge twice. The number of edges grows like s**dim times n: t = 2 in 2-D
    gives about 150 edges a point. threads as in emst.
    """
    if isinstance(t, (str, bytes)) or not hasattr(t, "__float__"):
        raise TypeError(f"t must be a real number, got {type(t).__name__}")
    points, count = _private_rows(X, threads)
    edges: Edges = _applications.spanner(points, float(t), count)
    return edges


def closest_pair(X: npt.ArrayLike, *, threads: int | None = None) -> tuple[int, int, float]:
    """The two closest rows of X (at least 2): (i, j, distance) with i < j; of
    equally close pairs the smallest (i, j). Distance 0 where rows repeat.
    threads as in emst."""
    points, count = _private_rows(X, threads)
    i, j, distance = _applications.closest_pair(points, count)
    return int(i), int(j), float(distance)
