"""The Euclidean minimum spanning tree of a million random points.

    python examples/emst.py [N]
"""

import sys
import time

import numpy as np

from dyad_tools import emst

n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
X = np.random.default_rng(3).random((n, 2))
start = time.perf_counter()
edges, lengths = emst(X)
print(f"minimum spanning tree of {n:,} random points: {len(edges):,} edges, total length "
      f"{lengths.sum():.9f}, longest edge {lengths[-1]:.6g} ({time.perf_counter() - start:.2f} s)")
