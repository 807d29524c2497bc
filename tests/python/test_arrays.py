"""dyad_tools.decompose: the same pairs as build_dyad, node arrays that are the
tree, input read in place or converted once, and the result object."""

import math

import numpy as np
import pytest

import dyad
import reference
from conftest import points, random_points
from dyad_tools import decompose


@pytest.mark.parametrize("dim", [1, 2, 3, 4, 5])
@pytest.mark.parametrize("grid", [False, True], ids=["uniform", "grid"])
def test_to_lists_equals_build_dyad_and_the_reference(rng, dim, grid):
    for n in (1, 2, 3, 17, 150):
        for s in (0.0, 1.0, 2.0, 5.0):
            coords = random_points(rng, n, dim, grid)
            d = decompose(np.array(coords), s)
            assert d.to_lists() == reference.decompose(coords, n, dim, s), (n, dim, s)
            assert len(d) == len(d.pairs)
    # The first n rows only; ids stay row numbers.
    coords = random_points(rng, 60, dim, grid)
    d = decompose(np.array(coords), 2.0, n=41)
    assert d.n == 41 and d.to_lists() == dyad.build_dyad(41, dim, 2.0, points(coords))


def box_bounds(X, ids):
    """Center and radius of the box of the points `ids` as the tree computes
    them: each dimension's ends are the lowest and highest value, ties to the
    lower and the higher id, so that the sign of a zero end is the tree's."""
    center, total = [], 0.0
    for j in range(X.shape[1]):
        values = X[ids, j]
        lo = X[ids[values == values.min()].min(), j]
        hi = X[ids[values == values.max()].max(), j]
        center.append((hi + lo) * 0.5)
        e = (hi - lo) * 0.5
        total = e * e + total
    return np.array(center), math.sqrt(total)


def same_bits(a, b):
    return np.array_equal(np.asarray(a, dtype=np.float64).view(np.int64),
                          np.asarray(b, dtype=np.float64).view(np.int64))


@pytest.mark.parametrize("dim, grid", [(1, False), (2, True), (3, False), (3, True)])
def test_node_arrays_are_the_fair_split_tree(rng, dim, grid):
    coords = random_points(rng, 200, dim, grid)
    X = np.array(coords)
    d = decompose(X, 1.0)
    tree = reference.build_tree(coords, 200, dim)
    nodes = 2 * 200 - 1
    assert [len(d.start), len(d.stop), len(d.left), len(d.right), len(d.radius)] == [nodes] * 5
    assert d.center.shape == (nodes, dim) and sorted(d.order) == list(range(200))

    # Pre-order: the reference tree's nodes visited node, left, right.
    todo, i = [tree], 0
    while todo:
        node = todo.pop()
        ids = d.order[d.start[i]:d.stop[i]]
        assert sorted(ids) == sorted(reference.leaves(node))
        if node.left is None:
            assert d.left[i] == d.right[i] == -1 and d.radius[i] == 0.0 and len(ids) == 1
            assert same_bits(d.center[i], X[ids[0]])
        else:
            left, right = d.left[i], d.right[i]
            assert left == i + 1 and right == i + 2 * (d.stop[left] - d.start[left])
            assert (d.start[left], d.stop[left], d.start[right], d.stop[right]) == (
                d.start[i], d.start[right], d.stop[left], d.stop[i])
            center, radius = box_bounds(X, ids)
            assert same_bits(d.center[i], center) and same_bits(d.radius[i], radius)
            todo += [node.right, node.left]
        i += 1
    assert i == nodes


@pytest.mark.parametrize(
    "convert",
    [
        pytest.param(lambda X: X.astype(np.float32).astype(np.float64).tolist(), id="lists"),
        pytest.param(lambda X: np.asfortranarray(X), id="fortran-order"),
        pytest.param(lambda X: np.repeat(X, 2, axis=0)[::2], id="strided-rows"),
        pytest.param(lambda X: X.astype(">f8"), id="big-endian"),
        pytest.param(lambda X: (X * 10**6).astype(np.int64), id="int64"),
        pytest.param(lambda X: (X * 60000).astype(np.uint16), id="uint16"),
        pytest.param(lambda X: X.astype(np.float32), id="float32"),
    ],
)
def test_other_layouts_and_dtypes_are_converted_once(convert):
    X = np.random.default_rng(3).random((300, 2))
    given = convert(X)
    expected = np.ascontiguousarray(np.asarray(given), dtype=np.float64)
    d = decompose(given, 2.0, n=250)
    assert d.to_lists() == dyad.build_dyad(250, 2, 2.0, points(expected.tolist()))


def test_a_float64_c_array_is_read_in_place(monkeypatch):
    def no_copy(*args, **kwargs):
        raise AssertionError("the input was copied")

    monkeypatch.setattr(np, "ascontiguousarray", no_copy)
    X = np.random.default_rng(4).random((100, 3))
    X.flags.writeable = False
    assert len(decompose(X, 2.0)) > 0


def test_result_object():
    X = np.array([[0.0], [1.0], [10.0], [11.0]])
    d = decompose(X, 2.0)
    assert (d.n, d.dim, d.s, len(d)) == (4, 1, 2.0, 3)
    assert repr(d) == "Decomposition(n=4, dim=1, s=2.0, pairs=3)"
    assert d.to_lists() == [([3], [2]), ([1], [0]), ([3, 2], [1, 0])]
    first, second = d.pair(2)
    assert first.tolist() == [3, 2] and second.tolist() == [1, 0]
    assert first.base is not None  # a view of order
    assert [a.tolist() for a in d.pair(-3)] == [[3], [2]]
    with pytest.raises(IndexError, match="pair index 3 out of range for 3 pairs"):
        d.pair(3)
    for name in ("order", "start", "stop", "left", "right", "center", "radius", "pairs"):
        array = getattr(d, name)
        assert not array.flags.writeable
        with pytest.raises(ValueError):
            array[...] = 0
    assert d.pairs.dtype == np.int32 and d.order.dtype == np.int32 and d.center.dtype == np.float64


@pytest.mark.parametrize("X, n", [(np.zeros((0, 2)), None), (np.zeros((3, 2)) + np.arange(3)[:, None], 0)])
def test_no_points(X, n):
    d = decompose(X, 2.0, n=n)
    assert len(d) == 0 and d.to_lists() == [] and d.center.shape == (0, 2) and d.pairs.shape == (0, 2)


def test_one_point_is_a_leaf():
    d = decompose([[1.5, -2.0]])
    assert d.order.tolist() == [0] and d.left.tolist() == [-1] and d.center.tolist() == [[1.5, -2.0]]
    assert len(d) == 0
