"""A 2-spanner of a million random points: a graph in which every two points
are joined by a path at most twice as long as their distance.

    python examples/spanner.py [N [T]]
"""

import sys
import time

import numpy as np

from dyad_tools import spanner

n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
t = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
X = np.random.default_rng(2).random((n, 2))
start = time.perf_counter()
edges, lengths = spanner(X, t)
print(f"a {t:g}-spanner of {n:,} random points: {len(edges):,} edges, {len(edges) / n:.1f} a point, "
      f"{lengths.sum():,.6f} long in all ({time.perf_counter() - start:.2f} s)")
