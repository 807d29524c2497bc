"""A geometric t-spanner from a well-separated pair decomposition.

One edge per pair, between any point of its first group and any point of its
second, gives a graph with O(n) edges in which every two points are joined
by a path at most t times their distance, t = (s + 4) / (s - 4) for s > 4.
With the decomposition as arrays, the edges are one line: the first point of
each group is order[start[node]].

    python examples/spanner.py          # a million random points
"""

import time

import numpy as np

from dyad_tools import decompose


def spanner_edges(X, s):
    """The spanner's edges: an (m, 2) array of point ids, one row per pair of
    the decomposition, and their lengths."""
    X = np.asarray(X, dtype=np.float64)
    d = decompose(X, s)
    edges = d.order[d.start[d.pairs]]
    a, b = edges[:, 0], edges[:, 1]
    lengths = np.sqrt(sum((X[a, j] - X[b, j]) ** 2 for j in range(X.shape[1])))
    return edges, lengths


def stretch_bound(s):
    """The stretch the construction guarantees for s > 4."""
    return (s + 4) / (s - 4)


if __name__ == "__main__":
    X = np.random.default_rng(2).random((1_000_000, 2))
    start = time.perf_counter()
    edges, lengths = spanner_edges(X, 5.0)
    print(f"a {stretch_bound(5.0):g}-spanner of 1,000,000 random points: {len(edges):,} edges, "
          f"{lengths.sum():,.0f} long in all ({time.perf_counter() - start:.2f} s)")
