"""The closest pair of a million random points.

    python examples/closest_pair.py [N]
"""

import sys
import time

import numpy as np

from dyad_tools import closest_pair

n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
X = np.random.default_rng(1).random((n, 2))
start = time.perf_counter()
i, j, distance = closest_pair(X)
print(f"closest pair of {n:,} random points: {i} and {j}, {distance:.17g} apart "
      f"({time.perf_counter() - start:.2f} s)")
