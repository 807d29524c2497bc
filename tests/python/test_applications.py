"""emst, single_linkage, spanner and closest_pair against SciPy and brute force."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy.cluster.hierarchy import cophenet, fcluster, linkage
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import connected_components, minimum_spanning_tree, shortest_path
from scipy.spatial import cKDTree
from scipy.spatial.distance import pdist

import dyad_tools
from dyad_tools import closest_pair, decompose, emst, single_linkage, spanner


def shape(name, n, dim, seed):
    """Point sets that stress ties and scales."""
    rng = np.random.default_rng(seed)
    if name == "uniform":
        return rng.random((n, dim))
    if name == "grid":  # many equal distances, and repeats
        return rng.integers(0, 5, size=(n, dim)).astype(np.float64)
    if name == "repeats":  # a few points, each many times
        return rng.random((max(2, n // 20), dim))[rng.integers(0, max(2, n // 20), size=n)]
    if name == "clusters":  # clusters at scales from 1e-6 to 1
        centers = rng.random((10, dim)) * 100
        scales = 10.0 ** rng.uniform(-6, 0, size=10)
        which = rng.integers(0, 10, size=n)
        return centers[which] + rng.random((n, dim)) * scales[which, None]
    if name == "heavy":  # Cauchy: a dense middle and far outliers
        return rng.standard_cauchy((n, dim))
    if name == "ulps":  # a few units in the last place apart, far from 0: centers round by a radius
        return 1e6 + rng.integers(0, 12, size=(n, dim)) * np.spacing(1e6)
    raise ValueError(name)


SETS = [("uniform", 1000, 2), ("uniform", 700, 1), ("uniform", 600, 5), ("grid", 800, 2), ("grid", 500, 3),
        ("repeats", 400, 2), ("clusters", 900, 3), ("heavy", 1000, 2), ("heavy", 500, 4), ("clusters", 300, 1),
        ("ulps", 300, 2), ("ulps", 60, 1)]
IDS = [f"{name}-{n}-{dim}d" for name, n, dim in SETS]


def distances(X, i, j):
    """RowDistance: squares added in coordinate order, then the square root."""
    total = np.zeros(len(i))
    for d in range(X.shape[1]):
        total = total + (X[i, d] - X[j, d]) ** 2
    return np.sqrt(total)


def all_pairs(X):
    """Every pair (i < j) with its distance, in (length, i, j) order."""
    i, j = np.triu_indices(len(X), 1)
    length = distances(X, i, j)
    order = np.lexsort((j, i, length))
    return i[order], j[order], length[order]


def first_occurrence(X):
    """Per row, the first row equal to it (0.0 and -0.0 equal)."""
    _, first, inverse = np.unique(X + 0.0, axis=0, return_index=True, return_inverse=True)
    return first[inverse.ravel()]


@pytest.mark.parametrize("name, n, dim", SETS, ids=IDS)
def test_emst_is_a_minimum_spanning_tree(name, n, dim):
    X = shape(name, n, dim, seed=n + dim)
    edges, lengths = emst(X)
    assert edges.dtype == np.int64 and edges.shape == (n - 1, 2)
    assert lengths.dtype == np.float64 and lengths.shape == (n - 1,)
    assert (edges[:, 0] < edges[:, 1]).all()
    np.testing.assert_array_equal(lengths, distances(X, edges[:, 0], edges[:, 1]))
    assert (np.lexsort((edges[:, 1], edges[:, 0], lengths)) == np.arange(n - 1)).all()
    # A spanning tree: n - 1 edges that join every point (weights 1, as SciPy drops zeros).
    graph = coo_matrix((np.ones(n - 1), (edges[:, 0], edges[:, 1])), shape=(n, n))
    assert connected_components(graph, directed=False)[0] == 1
    # Of least total length: SciPy's tree over the distinct points, repeats being free.
    # (A sparse graph: SciPy reads dense entries within 1e-8 of 0 as missing.)
    unique = X[np.unique(first_occurrence(X))]
    m = len(unique)
    i, j = np.triu_indices(m, 1)
    complete = coo_matrix((distances(unique, i, j), (i, j)), shape=(m, m)).tocsr()
    assert lengths.sum() == pytest.approx(minimum_spanning_tree(complete).sum(), rel=1e-12, abs=1e-300)


@pytest.mark.parametrize("name, n, dim", SETS, ids=IDS)
def test_emst_is_kruskals_tree_over_all_pairs_in_order(name, n, dim):
    X = shape(name, n, dim, seed=3 * n + dim)
    parent = list(range(n))

    def root(x):
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    expected = []
    for a, b, length in zip(*all_pairs(X)):
        ra, rb = root(int(a)), root(int(b))
        if ra != rb:
            parent[ra] = rb
            expected.append((int(a), int(b), float(length)))
    edges, lengths = emst(X)
    assert [(int(a), int(b), float(c)) for (a, b), c in zip(edges, lengths)] == expected


@pytest.mark.parametrize("name, n, dim", SETS, ids=IDS)
def test_single_linkage_gives_scipys_cophenetic_distances(name, n, dim):
    X = shape(name, n, dim, seed=5 * n + dim)
    Z = single_linkage(X)
    expected = linkage(X, "single")
    assert Z.shape == (n - 1, 4) and Z.dtype == np.float64
    np.testing.assert_allclose(cophenet(Z), cophenet(expected), rtol=1e-12, atol=1e-300)
    # The format SciPy's tools take: fcluster cuts it into the same clusters.
    cut = float(np.median(expected[:, 2]))
    a = fcluster(Z, cut, "distance")
    b = fcluster(expected, cut, "distance")
    assert len(set(zip(a, b))) == len(set(a)) == len(set(b))


@pytest.mark.parametrize("dim", [1, 2, 3, 5])
def test_single_linkage_equals_scipys_where_distances_are_distinct(dim):
    X = shape("uniform", 800, dim, seed=dim)
    Z = single_linkage(X)
    expected = linkage(X, "single")
    np.testing.assert_array_equal(Z[:, [0, 1, 3]], expected[:, [0, 1, 3]])
    np.testing.assert_allclose(Z[:, 2], expected[:, 2], rtol=1e-13)


@pytest.mark.parametrize("t", [1.1, 2.0, 5.0])
@pytest.mark.parametrize("name, n, dim", [s for s in SETS if s[1] <= 700], ids=[i for s, i in zip(SETS, IDS)
                                                                              if s[1] <= 700])
def test_spanner_paths_are_within_t_of_every_distance(name, n, dim, t):
    X = shape(name, n, dim, seed=7 * n + dim)
    edges, lengths = spanner(X, t)
    assert (edges[:, 0] < edges[:, 1]).all()
    np.testing.assert_array_equal(lengths, distances(X, edges[:, 0], edges[:, 1]))
    assert (np.lexsort((edges[:, 1], edges[:, 0], lengths)) == np.arange(len(lengths))).all()
    assert len(np.unique(edges, axis=0)) == len(edges)
    # Repeats join their first occurrence; the stretch holds among the distinct points.
    first = first_occurrence(X)
    repeats = first[edges[:, 1]] == edges[:, 0]
    assert (lengths[repeats] == 0).all() and repeats.sum() == (first != np.arange(n)).sum()
    keep = np.unique(first)
    index = np.full(n, -1)
    index[keep] = np.arange(len(keep))
    a, b = index[edges[~repeats, 0]], index[edges[~repeats, 1]]
    assert (a >= 0).all() and (b >= 0).all()
    m = len(keep)
    paths = shortest_path(coo_matrix((lengths[~repeats], (a, b)), shape=(m, m)).tocsr(), directed=False)
    i, j = np.triu_indices(m, 1)
    direct = distances(X[keep], i, j)
    assert (paths[i, j] <= t * direct * (1 + 1e-12)).all()


@pytest.mark.parametrize("name, n, dim", SETS, ids=IDS)
def test_closest_pair_is_the_first_of_all_pairs(name, n, dim):
    X = shape(name, n, dim, seed=11 * n + dim)
    i, j, length = all_pairs(X)
    assert closest_pair(X) == (int(i[0]), int(j[0]), float(length[0]))
    nearest, _ = cKDTree(X).query(X, k=2)
    assert closest_pair(X)[2] == pytest.approx(nearest[:, 1].min(), rel=1e-12, abs=1e-300)


@pytest.mark.parametrize("name, dim", [("uniform", 2), ("clusters", 3), ("heavy", 2), ("grid", 4)])
def test_the_same_arrays_on_any_number_of_threads(name, dim):
    X = shape(name, 30_000, dim, seed=1)
    edges, lengths = emst(X, threads=1)
    Z = single_linkage(X, threads=1)
    s_edges, s_lengths = spanner(X, 3.0, threads=1)
    pair = closest_pair(X, threads=1)
    for threads in (2, 3):
        for got, expected in zip(emst(X, threads=threads), (edges, lengths)):
            np.testing.assert_array_equal(got, expected)
        np.testing.assert_array_equal(single_linkage(X, threads=threads), Z)
        for got, expected in zip(spanner(X, 3.0, threads=threads), (s_edges, s_lengths)):
            np.testing.assert_array_equal(got, expected)
        assert closest_pair(X, threads=threads) == pair


def test_repeated_points_join_their_first_occurrence():
    X = [[0.0, 0.0], [1.0, 0.0], [0.0, 0.0], [1.0, 0.0], [-0.0, 0.0], [3.0, 4.0]]
    edges, lengths = emst(X)
    assert edges.tolist() == [[0, 2], [0, 4], [1, 3], [0, 1], [1, 5]]
    assert lengths.tolist() == [0.0, 0.0, 0.0, 1.0, float(np.hypot(2, 4))]
    assert closest_pair(X) == (0, 2, 0.0)
    assert closest_pair([[5.0], [1.0], [5.0], [1.0]]) == (0, 2, 0.0)


@pytest.mark.parametrize("X", [np.zeros((0, 2)), np.zeros((1, 3))])
def test_fewer_than_two_points(X):
    edges, lengths = emst(X)
    assert edges.shape == (0, 2) and lengths.shape == (0,)
    assert spanner(X, 2.0)[0].shape == (0, 2)
    with pytest.raises(ValueError, match="at least 2 points"):
        single_linkage(X)
    with pytest.raises(ValueError, match="at least 2 points"):
        closest_pair(X)


BAD_INPUTS = [
    [[0.0, 1.0], [np.nan, 2.0]],
    [[0.0, 1.0], [np.inf, 2.0]],
    [[-1.7e308, 0.0], [1.7e308, 0.0]],
    [1.0, 2.0, 3.0],
    [["a", "b"]],
    np.zeros((3, 0)),
    [[1.0, 2.0], [3.0]],
    [[0.0], [1e-200]],  # distinct, but their distance underflows to 0
]


@pytest.mark.parametrize("function", [emst, single_linkage, closest_pair, lambda X: spanner(X, 2.0)],
                         ids=["emst", "single_linkage", "closest_pair", "spanner"])
@pytest.mark.parametrize("X", BAD_INPUTS, ids=range(len(BAD_INPUTS)))
def test_bad_input_gets_the_errors_of_decompose(function, X):
    with pytest.raises((ValueError, TypeError)) as expected:
        decompose(X)
    with pytest.raises(expected.type) as got:
        function(X)
    assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("function", [emst, single_linkage, closest_pair, lambda X: spanner(X, 2.0)],
                         ids=["emst", "single_linkage", "closest_pair", "spanner"])
@pytest.mark.parametrize("X, message", [([[0.0, 0.0], [1e200, 0.0], [2e200, 1e200]], "too far apart"),
                                        ([[0.0, 1e155], [0.0, 0.0]], "too far apart"),
                                        ([[1.7e308], [1.6e308]], "too large")])
def test_distances_that_overflow_are_refused(function, X, message):
    decompose(X)  # the decomposition takes them
    with pytest.raises(ValueError, match=message):
        function(X)


@pytest.mark.parametrize("t, error", [(1.0, ValueError), (0.5, ValueError), (float("inf"), ValueError),
                                      (float("nan"), ValueError), (1 + 1e-300, ValueError), ("2", TypeError)])
def test_spanner_refuses_a_stretch_it_cannot_give(t, error):
    with pytest.raises(error, match="t"):
        spanner([[0.0], [1.0]], t)


@pytest.mark.parametrize("threads", [0, -1, 1025, 2**40, 1.0, "2"])
def test_threads_get_the_errors_of_decompose(threads):
    with pytest.raises((ValueError, TypeError)) as expected:
        decompose([[0.0], [1.0]], threads=threads)
    for function in (emst, single_linkage, closest_pair, lambda X, threads: spanner(X, 2.0, threads=threads)):
        with pytest.raises(expected.type) as got:
            function([[0.0], [1.0]], threads=threads)
        assert str(got.value) == str(expected.value)


@pytest.mark.parametrize("t", [1e300, 1e308, np.finfo(np.float64).max])
def test_spanner_takes_a_huge_stretch(t):
    # s tends to 4 as t grows: one edge per pair of that decomposition.
    X = shape("uniform", 300, 2, seed=4)
    edges, _ = spanner(X, t)
    assert len(edges) == len(decompose(X, s=4.0 * (1.0 + 2.0**-20)))
    graph = coo_matrix((np.ones(len(edges)), (edges[:, 0], edges[:, 1])), shape=(300, 300))
    assert connected_components(graph, directed=False)[0] == 1


def test_the_input_is_read_from_a_private_copy():
    X = shape("uniform", 2000, 2, seed=3)
    view = X[::2]  # not contiguous
    edges, _ = emst(view)
    np.testing.assert_array_equal(edges, emst(np.ascontiguousarray(view))[0])
    assert dyad_tools.emst(X.astype(np.float32))[0].shape == (1999, 2)


CHILD = textwrap.dedent("""
    import signal, sys, threading, time
    import numpy as np
    import dyad_tools
    X = np.random.default_rng(0).random((1_000_000, 2))
    ticks = []
    stop = threading.Event()
    def ticker():
        while not stop.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.005)
    thread = threading.Thread(target=ticker)
    thread.start()
    start = time.perf_counter()
    dyad_tools.emst(X)
    stop.set()
    thread.join()
    print("ticks during the call:", sum(t > start for t in ticks))
    signal.signal(signal.SIGALRM, lambda *a: (_ for _ in ()).throw(KeyboardInterrupt()))
    for function in (dyad_tools.emst, dyad_tools.single_linkage, dyad_tools.closest_pair,
                     lambda X: dyad_tools.spanner(X, 2.0)):
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        try:
            function(X)
            print("not interrupted")
        except KeyboardInterrupt:
            print("interrupted")
    """)


def test_other_threads_run_and_ctrl_c_answers_while_the_core_computes():
    out = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, timeout=600,
                         env={**os.environ, "DYAD_NUM_THREADS": "2"})
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert int(lines[0].split(":")[1]) > 10
    assert lines[1:] == ["interrupted", "interrupted", "interrupted", "interrupted"]
