"""The Euclidean minimum spanning tree from a well-separated pair decomposition.

For s >= 2 every edge of the minimum spanning tree is the closest pair between
the two groups of some pair of the decomposition. So the bichromatic closest
pair of every pair gives O(n) candidate edges, and Kruskal's algorithm over
them gives the tree.

    python examples/emst.py
"""

import random

import numpy as np

import dyad


def bichromatic_closest_pair(coords, first, second):
    """(i, j, distance) of the nearest point i of `first` and j of `second`."""
    a = coords[first]
    b = coords[second]
    d2 = ((a[:, None, :] - b[None, :, :]) ** 2).sum(axis=2)
    k = int(np.argmin(d2))
    i, j = divmod(k, len(second))
    return first[i], second[j], float(np.sqrt(d2[i, j]))


def euclidean_mst(coords, s=2.0):
    """(total length, edges) of the minimum spanning tree of the points."""
    if s < 2:
        raise ValueError("the candidate edges hold the minimum spanning tree only for s >= 2")
    coords = np.asarray(coords, dtype=np.float64)
    n, dim = coords.shape
    pairs = dyad.build_dyad(n, dim, s, [dyad.point(c) for c in coords.tolist()])
    candidates = sorted((bichromatic_closest_pair(coords, a, b) for a, b in pairs), key=lambda e: e[2])

    parent = list(range(n))

    def root(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    edges, total = [], 0.0
    for i, j, length in candidates:
        ri, rj = root(i), root(j)
        if ri != rj:
            parent[ri] = rj
            edges.append((i, j, length))
            total += length
    return total, edges


if __name__ == "__main__":
    rng = random.Random(3)
    coords = [[rng.random(), rng.random()] for _ in range(5000)]
    total, edges = euclidean_mst(coords)
    print(f"minimum spanning tree of 5,000 random points: {len(edges):,} edges, total length {total:.4f}")
