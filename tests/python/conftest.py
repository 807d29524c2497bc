import math
import random
import struct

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


def with_broken_deflate(npz):
    """The bytes of a compressed .npz archive whose first member's deflate stream is broken."""
    data = bytearray(npz)
    # The member's compressed data follows its local header: 30 bytes, then its name and extra field.
    name_length, extra_length = struct.unpack_from("<HH", data, 26)
    start = 30 + name_length + extra_length
    data[start:start + 4] = b"\xff\xff\xff\xff"
    return bytes(data)
