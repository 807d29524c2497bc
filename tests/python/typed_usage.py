"""dyad used with full type annotations; the tests run mypy --strict on it."""

import numpy as np
import numpy.typing as npt

import dyad
import dyad_tools
from dyad_tools import Decomposition


def decompose(coords: list[list[float]], s: float) -> list[tuple[list[int], list[int]]]:
    points: list[dyad.point] = [dyad.point(c) for c in coords]
    return dyad.build_dyad(len(points), len(coords[0]), s, points)


def largest_group(coords: list[list[float]]) -> int:
    pairs = decompose(coords, 2.0)
    return max((len(first) + len(second) for first, second in pairs), default=0)


first_point: list[float] = dyad.point((1, 2.5)).coord()


def decompose_array(X: npt.NDArray[np.float64], s: float) -> list[tuple[list[int], list[int]]]:
    n, dim = X.shape
    return dyad.build_dyad(n, dim, s, [dyad.point(row) for row in X])


def spanner_edges(X: npt.NDArray[np.float64]) -> npt.NDArray[np.int32]:
    d: Decomposition = dyad_tools.decompose(X, s=8.0, threads=2)
    return d.order[d.start[d.pairs]]


def first_pair(X: list[list[float]]) -> tuple[list[int], list[int]]:
    d = dyad_tools.decompose(X, 2.0, n=len(X))
    first, second = d.pair(0)
    lists: list[tuple[list[int], list[int]]] = d.to_lists()
    assert lists[0] == (first.tolist(), second.tolist())
    return lists[0]


def tree_length(X: npt.NDArray[np.float64]) -> float:
    edges, lengths = dyad_tools.emst(X, threads=1)
    first: npt.NDArray[np.int64] = edges[0]
    assert first[0] < first[1]
    return float(lengths.sum())


def clusters(X: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    return dyad_tools.single_linkage(X)


def stretch_graph(X: list[list[float]]) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    return dyad_tools.spanner(X, 2.0)


def nearest(X: list[list[float]]) -> float:
    i, j, distance = dyad_tools.closest_pair(X)
    assert i < j
    return distance
