"""dyad_tools.decompose: the same pairs as build_dyad, node arrays that are the
tree, input copied once (converted when it must be), the result object, and
input or result arrays that change during a call."""

import copy
import json
import math
import pickle
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import dyad
import reference
from conftest import points, random_points
from dyad_tools import Decomposition, decompose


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


def test_a_float64_array_is_not_converted(monkeypatch):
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


def assert_same_arrays(a, b):
    for name in NAMES:
        assert np.array_equal(getattr(a, name), getattr(b, name)), name


NAMES = ("order", "start", "stop", "left", "right", "center", "radius", "pairs")


def run_child(script, *args):
    """Runs a script in a child process (it may crash) and returns its JSON."""
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(script), *map(str, args)],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    return json.loads(run.stdout)


def test_rows_rewritten_by_a_signal_handler_during_the_call_change_nothing():
    # The handler rewrites X while the call runs; the core works on the rows
    # as the call found them. (Before the call copies them the new rows are
    # what it finds: both outcomes are whole decompositions.)
    report = run_child("""
        import json, signal, sys
        import numpy as np
        from dyad_tools import decompose

        n = 200000
        X = np.random.default_rng(6).random((n, 1))
        new_rows = (1e100 + np.arange(n) * 1e86)[:, None]
        expected = {"old": decompose(X.copy(), 2.0), "new": decompose(new_rows, 2.0)}

        def rewrite(signum, frame):
            X[:] = new_rows

        signal.signal(signal.SIGALRM, rewrite)
        outcomes = []
        for delay in [0.0005, 0.002, 0.01, 0.05]:
            X[:] = np.random.default_rng(6).random((n, 1))
            signal.setitimer(signal.ITIMER_REAL, delay)
            d = decompose(X, 2.0)
            signal.setitimer(signal.ITIMER_REAL, 0)
            same = [k for k, e in expected.items()
                    if all(np.array_equal(d.pairs, e.pairs) and np.array_equal(getattr(d, a), getattr(e, a))
                           for a in ("order", "start", "stop", "center", "radius"))]
            outcomes.append(same)
        print(json.dumps(outcomes))
    """)
    assert all(len(same) == 1 for same in report), report


def test_rows_written_by_another_thread_during_the_call_change_nothing():
    # NumPy writes X without the interpreter lock while the call runs: the
    # call decomposes the rows it copied (which may mix old and new values,
    # all distinct and finite), or finds two of them equal.
    report = run_child("""
        import json, threading
        import numpy as np
        from dyad_tools import decompose

        X = np.random.default_rng(7).random((400000, 2)) + 1.0
        done = threading.Event()

        def scale():
            while not done.is_set():
                np.multiply(X, 1.0000001, out=X)

        writer = threading.Thread(target=scale)
        writer.start()
        outcomes = []
        try:
            for _ in range(3):
                try:
                    d = decompose(X, 2.0)
                    outcomes.append(sorted(d.order.tolist()) == list(range(len(X))) and len(d) > len(X))
                except ValueError as e:
                    outcomes.append("the points must be distinct" in str(e))
        finally:
            done.set()
            writer.join()
        print(json.dumps(outcomes))
    """)
    assert report == [True, True, True]


def test_arrays_given_to_a_decomposition_are_copied():
    # A Decomposition keeps no view of an array that others can write: a
    # signal handler that scribbles over the given arrays while to_lists()
    # runs changes nothing.
    report = run_child("""
        import gc, json, signal
        import numpy as np
        from dyad_tools import Decomposition, decompose

        gc.disable()
        names = ("order", "start", "stop", "left", "right", "center", "radius", "pairs")
        d = decompose(np.random.default_rng(8).random((30000, 2)), 2.0)
        expected = d.to_lists()
        outcomes = []
        for delay in [0.001, 0.02, 0.1]:
            given = {name: np.array(getattr(d, name)) for name in names}
            e = Decomposition(d.n, d.dim, d.s, {name: a[:] for name, a in given.items()})

            def scribble(signum, frame):
                given["start"][:] = -7
                given["stop"][:] = 2**31 - 1
                given["pairs"][:] = 2**30

            signal.signal(signal.SIGALRM, scribble)
            signal.setitimer(signal.ITIMER_REAL, delay)
            lists = e.to_lists()
            signal.setitimer(signal.ITIMER_REAL, 0)
            outcomes.append(lists == expected and given["start"].flags.writeable)
        print(json.dumps(outcomes))
    """)
    assert report == [True, True, True]


def frozen(d):
    """Every array of d is read-only and cannot be made writable."""
    for name in NAMES:
        array = getattr(d, name)
        if array.size == 0:
            continue
        assert not array.flags.writeable, name
        with pytest.raises(ValueError):
            array.flags.writeable = True
        for base in (array.base, getattr(array.base, "base", None)):
            if isinstance(base, np.ndarray):
                with pytest.raises(ValueError):
                    base.flags.writeable = True
    return True


@pytest.mark.parametrize(
    "remake",
    [
        pytest.param(lambda d: d, id="as-made"),
        pytest.param(lambda d: pickle.loads(pickle.dumps(d)), id="pickled"),
        pytest.param(lambda d: pickle.loads(pickle.dumps(d, protocol=2)), id="pickled-protocol-2"),
        pytest.param(copy.copy, id="copied"),
        pytest.param(copy.deepcopy, id="deep-copied"),
        pytest.param(lambda d: Decomposition(d.n, d.dim, d.s, {name: getattr(d, name) for name in NAMES}),
                     id="constructed-from-its-arrays"),
        pytest.param(lambda d: Decomposition(d.n, d.dim, d.s, {name: np.array(getattr(d, name)) for name in NAMES}),
                     id="constructed-from-writable-arrays"),
    ],
)
def test_a_decomposition_stays_read_only(remake):
    X = np.random.default_rng(9).random((500, 3))
    d = decompose(X, 2.0)
    e = remake(d)
    assert frozen(e)
    assert (e.n, e.dim, e.s) == (d.n, d.dim, d.s)
    assert_same_arrays(e, d)
    assert e.to_lists() == d.to_lists()


def test_the_constructor_leaves_the_given_arrays_alone():
    d = decompose([[0.0], [1.0], [10.0], [11.0]], 2.0)
    given = {name: np.array(getattr(d, name)) for name in NAMES}
    e = Decomposition(4, 1, 2.0, given)
    assert all(a.flags.writeable for a in given.values())
    given["pairs"][:] = 0
    assert e.to_lists() == [([3], [2]), ([1], [0]), ([3, 2], [1, 0])]


def test_four_python_threads_at_once_get_what_lone_calls_get():
    rng = np.random.default_rng(10)
    inputs = [rng.random((60000, 2)), rng.random((60000, 2)), rng.random((30000, 3)),
              np.round(rng.random((50000, 2)) * 300)]
    inputs[3] = np.unique(inputs[3], axis=0)
    alone = [decompose(X, 2.0) for X in inputs]
    results = [[None] * 3 for _ in inputs]
    errors = []
    start = threading.Barrier(len(inputs))

    def work(k):
        try:
            start.wait()
            for r in range(3):
                results[k][r] = decompose(inputs[(k + r) % len(inputs)], 2.0, threads=1 + r % 2)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for k in range(len(inputs)):
        for r in range(3):
            assert_same_arrays(results[k][r], alone[(k + r) % len(inputs)])
