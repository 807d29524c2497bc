import math
import random

import pytest

import dyad


def points(coords):
    """dyad points from sequences of floats."""
    return [dyad.point(list(c)) for c in coords]


@pytest.fixture
def rng():
    return random.Random(20261212)


def random_points(rng, n, dim, grid):
    """n distinct points; on a grid, many share coordinates (and -0.0 appears)."""
    side = max(2, math.ceil((2 * n) ** (1 / dim)))
    seen, out = set(), []
    while len(out) < n:
        if grid:
            p = tuple(float(rng.randrange(side)) or rng.choice([0.0, -0.0]) for _ in range(dim))
        else:
            p = tuple(rng.random() for _ in range(dim))
        key = tuple(x + 0.0 for x in p)  # -0.0 and 0.0 are one point
        if key not in seen:
            seen.add(key)
            out.append(list(p))
    return out
