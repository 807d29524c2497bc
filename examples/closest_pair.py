"""The closest pair of points from a well-separated pair decomposition.

For s >= 2 the closest pair (p, q) forms a pair of its own: ([p], [q]). So it
is the nearest of the decomposition's pairs of two single points, found in
one pass over the pairs instead of over all n(n-1)/2 pairs of points.

    python examples/closest_pair.py
"""

import math
import random

import dyad


def closest_pair(coords, s=2.0):
    """(i, j, distance) of the two nearest points, i < j."""
    if s < 2:
        raise ValueError("the closest pair is a pair of single points only for s >= 2")
    dim = len(coords[0])
    pairs = dyad.build_dyad(len(coords), dim, s, [dyad.point(c) for c in coords])
    best = None
    for first, second in pairs:
        if len(first) == 1 and len(second) == 1:
            i, j = sorted((first[0], second[0]))
            d = math.dist(coords[i], coords[j])
            if best is None or d < best[2]:
                best = (i, j, d)
    return best


if __name__ == "__main__":
    rng = random.Random(1)
    coords = [[rng.random(), rng.random()] for _ in range(10_000)]
    i, j, d = closest_pair(coords)
    print(f"closest pair of 10,000 random points: {i} and {j}, {d:.3g} apart")
