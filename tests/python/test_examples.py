"""The application examples, checked against SciPy and brute force."""

import math
import os
import random
import sys

import numpy as np
import pytest
from scipy.sparse import coo_matrix
from scipy.sparse.csgraph import minimum_spanning_tree, shortest_path
from scipy.spatial import cKDTree
from scipy.spatial.distance import cdist

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
import closest_pair  # noqa: E402
import emst  # noqa: E402
import spanner  # noqa: E402


def random_coords(seed, n, dim):
    rng = random.Random(seed)
    return [[rng.random() for _ in range(dim)] for _ in range(n)]


@pytest.mark.parametrize("dim, s", [(1, 2.0), (2, 2.0), (2, 3.5), (3, 2.0), (4, 8.0)])
def test_closest_pair_matches_kd_tree(dim, s):
    coords = random_coords(dim, 3000, dim)
    distances, neighbours = cKDTree(coords).query(coords, k=2)
    k = int(np.argmin(distances[:, 1]))
    i, j, d = closest_pair.closest_pair(coords, s)
    assert d == pytest.approx(distances[k, 1], rel=1e-12)
    assert {i, j} == {k, int(neighbours[k, 1])}


@pytest.mark.parametrize("dim, s", [(2, 5.0), (2, 8.0), (3, 6.0), (2, 12.0)])
def test_spanner_stretch_is_within_the_bound(dim, s):
    coords = np.array(random_coords(10 + dim, 300, dim))
    edges, lengths = spanner.spanner_edges(coords, s)
    n = len(coords)
    assert np.allclose(lengths, np.linalg.norm(coords[edges[:, 0]] - coords[edges[:, 1]], axis=1))
    graph = coo_matrix((lengths, (edges[:, 0], edges[:, 1])), shape=(n, n)).tocsr()
    paths = shortest_path(graph, directed=False)
    direct = cdist(coords, coords)
    off_diagonal = ~np.eye(n, dtype=bool)
    stretch = (paths[off_diagonal] / direct[off_diagonal]).max()
    assert 1.0 <= stretch <= spanner.stretch_bound(s)
    assert len(edges) < n * (n - 1) // 2


@pytest.mark.parametrize("dim, s", [(2, 2.0), (2, 4.0), (3, 2.0), (1, 2.0)])
def test_minimum_spanning_tree_matches_scipy(dim, s):
    coords = np.array(random_coords(20 + dim, 400, dim))
    total, edges = emst.euclidean_mst(coords, s)
    expected = minimum_spanning_tree(cdist(coords, coords)).sum()
    assert len(edges) == len(coords) - 1
    assert total == pytest.approx(expected, rel=1e-12)
    assert math.fsum(e[2] for e in edges) == pytest.approx(total, rel=1e-12)
