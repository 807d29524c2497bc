"""Whole decompositions: the worked examples, exact agreement with the plain
reference on random inputs, the decomposition's own properties, and deep
trees."""

import math

import numpy as np
import pytest

import dyad
import reference
from conftest import points, random_points
from dyad_tools import decompose


@pytest.mark.parametrize(
    "n, dim, s, coords, expected",
    [
        pytest.param(1, 2, 1.0, [[0.0, 0.0]], [], id="one-point"),
        pytest.param(2, 2, 1.0, [[0.0, 0.0], [1.0, 0.0]], [([1], [0])], id="two-points"),
        pytest.param(4, 1, 2.0, [[0.0], [1.0], [10.0], [11.0]],
                     [([3], [2]), ([1], [0]), ([3, 2], [1, 0])], id="two-clusters"),
        pytest.param(4, 1, 2.0, [[0.0], [1.0], [2.0], [3.0]],
                     [([3], [2]), ([1], [0]), ([3], [1]), ([2], [1]), ([3, 2], [0])],
                     id="gap-equal-to-threshold"),
        pytest.param(3, 1, 2.0, [[0.0], [1.0], [10.0], [float("nan")], [1.0]],
                     [([1], [0]), ([1, 0], [2])], id="n-below-the-list-length"),
        pytest.param(2, 1, -3.0, [[0.0], [5.0]], [([1], [0])], id="negative-s"),
        pytest.param(0, 3, 1.0, [], [], id="no-points"),
    ],
)
def test_worked_examples(n, dim, s, coords, expected):
    result = dyad.build_dyad(n, dim, s, points(coords))
    assert result == expected
    assert all(type(pair) is tuple and all(type(ids) is list for ids in pair) for pair in result)


@pytest.mark.parametrize("dim", [1, 2, 3, 4, 5])
@pytest.mark.parametrize("grid", [False, True], ids=["uniform", "grid"])
def test_matches_the_reference_and_is_a_decomposition(rng, dim, grid):
    for n in (2, 3, 5, 17, 64, 150, 300):
        for s in (0.0, 0.5, 1.0, 2.0, 5.0):
            coords = random_points(rng, n, dim, grid)
            result = dyad.build_dyad(n, dim, s, points(coords))
            assert result == reference.decompose(coords, n, dim, s), (n, dim, s)
            reference.check_decomposition(coords, n, dim, s, result)


def test_points_beyond_n_and_extra_coordinates_take_no_part(rng):
    coords = random_points(rng, 40, 2, grid=False)
    extended = [c + [rng.random()] for c in coords] + [[0.5, 0.5, 0.5]] * 3
    assert dyad.build_dyad(40, 2, 2.0, points(extended)) == reference.decompose(coords, 40, 2, 2.0)


def test_deep_tree_of_powers_of_two():
    # From 2^-500 to 2^499: every square stays a normal double.
    coords = [[2.0 ** (i - 500)] for i in range(1000)]
    result = dyad.build_dyad(1000, 1, 2.0, points(coords))
    assert result == reference.decompose(coords, 1000, 1, 2.0)
    reference.check_decomposition(coords, 1000, 1, 2.0, result)


def test_deep_tree_in_three_dimensions():
    # A shrinking helix: most splits take off only the outermost few points.
    coords = [[0.9**i * math.cos(i), 0.9**i * math.sin(i), 0.9**i] for i in range(3000)]
    tree = reference.build_tree(coords, 3000, 3)
    depth, node = 0, tree
    while node.left is not None:
        depth, node = depth + 1, node.left
    assert depth > 500
    result = dyad.build_dyad(3000, 3, 1.0, points(coords))
    assert result == reference.find_pairs(tree, 1.0, 3)


def test_huge_coordinates_of_one_sign_follow_ieee_arithmetic():
    # Centers overflow to infinity while every spread stays finite.
    coords = [[1e308], [1.2e308], [1.5e308], [1.7e308], [1.75e308]]
    result = dyad.build_dyad(5, 1, 2.0, points(coords))
    assert result == reference.decompose(coords, 5, 1, 2.0)
    reference.check_decomposition(coords, 5, 1, 2.0, result)


def test_radii_whose_squares_overflow_only_split_further():
    # Such radii are never separated: the search splits down to single points,
    # which are always separated.
    coords = [[1.7e308], [1.6e308], [1.5e308]]
    result = dyad.build_dyad(3, 1, 2.0, points(coords))
    assert result == [([1], [2]), ([0], [1]), ([0], [2])] == reference.decompose(coords, 3, 1, 2.0)
    assert decompose(np.array(coords), 2.0).to_lists() == result


def test_points_scaled_by_1e160_give_one_pair_per_point_pair(rng):
    coords = [[x * 1e160 for x in c] for c in random_points(rng, 300, 2, grid=False)]
    result = dyad.build_dyad(300, 2, 2.0, points(coords))
    assert len(result) == 300 * 299 // 2
    assert all(len(a) == len(b) == 1 for a, b in result)
    assert result == reference.decompose(coords, 300, 2, 2.0)

