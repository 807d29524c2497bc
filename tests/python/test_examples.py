"""The examples, run as scripts at a small n, their printed results checked
against SciPy."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest
from scipy.sparse.csgraph import minimum_spanning_tree
from scipy.spatial import cKDTree
from scipy.spatial.distance import cdist

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


def run(script, *args):
    out = subprocess.run([sys.executable, os.path.join(EXAMPLES, script), *map(str, args)],
                         capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    return out.stdout


def number(pattern, text):
    return float(re.search(pattern, text).group(1).replace(",", ""))


@pytest.mark.parametrize("n", [2, 3000])
def test_emst_prints_scipys_total_length(n):
    X = np.random.default_rng(3).random((n, 2))
    out = run("emst.py", n)
    assert number(r"total length ([0-9.]+)", out) == pytest.approx(minimum_spanning_tree(cdist(X, X)).sum(),
                                                                   abs=2e-9)


def test_closest_pair_prints_the_kd_trees_nearest_pair():
    n = 3000
    X = np.random.default_rng(1).random((n, 2))
    distances, neighbours = cKDTree(X).query(X, k=2)
    k = int(np.argmin(distances[:, 1]))
    out = run("closest_pair.py", n)
    found = re.search(r"(\d+) and (\d+), (\S+) apart", out)
    assert {int(found.group(1)), int(found.group(2))} == {k, int(neighbours[k, 1])}
    assert float(found.group(3)) == pytest.approx(distances[k, 1], rel=1e-15)


@pytest.mark.parametrize("t", [2.0, 5.0])
def test_spanner_prints_its_edges(t):
    out = run("spanner.py", 1000, t)
    assert f"a {t:g}-spanner of 1,000 random points" in out
    assert 1000 <= number(r"points: ([0-9,]+) edges", out) < 1000 * 999 // 2


def test_clustering_finds_the_five_shapes_and_draws_them(tmp_path):
    picture = tmp_path / "clusters.png"
    out = run("clustering.py", 100_000, picture)
    assert ": 5 clusters of at least 2,000 points" in out
    assert picture.stat().st_size > 10000


def test_usage_runs():
    run("usage.py")
