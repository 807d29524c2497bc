"""A geometric t-spanner from a well-separated pair decomposition.

One edge per pair, between any point of its first group and any point of its
second, gives a graph with O(n) edges in which every two points are joined
by a path at most t times their distance, t = (s + 4) / (s - 4) for s > 4.

    python examples/spanner.py
"""

import math
import random

import dyad


def spanner_edges(coords, s):
    """One edge (i, j, length) per pair of the decomposition, between the
    first point listed on each side."""
    dim = len(coords[0])
    pairs = dyad.build_dyad(len(coords), dim, s, [dyad.point(c) for c in coords])
    return [(a[0], b[0], math.dist(coords[a[0]], coords[b[0]])) for a, b in pairs]


def stretch_bound(s):
    """The stretch the construction guarantees for s > 4."""
    return (s + 4) / (s - 4)


if __name__ == "__main__":
    rng = random.Random(2)
    coords = [[rng.random(), rng.random()] for _ in range(2000)]
    for s in (5.0, 8.0, 16.0):
        edges = spanner_edges(coords, s)
        print(f"s = {s:g}: {len(edges):,} edges for 2,000 points, stretch at most {stretch_bound(s):.2f}")
