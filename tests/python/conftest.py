import random

import pytest

import dyad


def points(coords):
    """dyad points from sequences of floats."""
    return [dyad.point(list(c)) for c in coords]


@pytest.fixture
def rng():
    return random.Random(20261212)
