"""The closest pair of points from a well-separated pair decomposition.

For s >= 2 the closest pair (p, q) forms a pair of its own: ([p], [q]). So it
is the nearest of the decomposition's pairs of two single points, found in a
few vectorised lines over the pairs instead of over all n(n-1)/2 pairs of
points.

    python examples/closest_pair.py          # a million random points
"""

import time

import numpy as np

from dyad_tools import decompose


def closest_pair(X, s=2.0):
    """(i, j, distance) of the two nearest rows of X, i < j."""
    if s < 2:
        raise ValueError("the closest pair is a pair of single points only for s >= 2")
    X = np.asarray(X, dtype=np.float64)
    d = decompose(X, s)
    sizes = d.stop - d.start
    single = (sizes[d.pairs] == 1).all(axis=1)
    ends = d.order[d.start[d.pairs[single]]]  # (pairs of single points, 2) ids
    distances = np.linalg.norm(X[ends[:, 0]] - X[ends[:, 1]], axis=1)
    k = int(np.argmin(distances))
    i, j = sorted(int(v) for v in ends[k])
    return i, j, float(distances[k])


if __name__ == "__main__":
    X = np.random.default_rng(1).random((1_000_000, 2))
    start = time.perf_counter()
    i, j, dist = closest_pair(X)
    print(f"closest pair of 1,000,000 random points: {i} and {j}, {dist:.3g} apart "
          f"({time.perf_counter() - start:.2f} s)")
