"""Single-linkage clustering of a million points with SciPy's tools: the
dendrogram from dyad_tools.single_linkage, cut by scipy's fcluster into the
clusters that stay apart by more than a distance, drawn into a picture.

    python examples/clustering.py [N [PICTURE.png]]
"""

import sys
import time

import numpy as np
from scipy.cluster.hierarchy import fcluster

from dyad_tools import single_linkage


def moons_and_blobs(n, rng):
    """Two interleaved half circles and three blobs of different spreads,
    with a light uniform background noise."""
    k = n // 6
    angle = rng.random(2 * k) * np.pi
    moons = np.concatenate([np.stack([np.cos(angle[:k]), np.sin(angle[:k])], 1),
                            np.stack([1 - np.cos(angle[k:]), 0.5 - np.sin(angle[k:])], 1)])
    moons += rng.normal(scale=0.04, size=moons.shape)
    centers = np.array([[3.2, 1.6], [3.2, -0.6], [-1.4, -0.8]])
    spreads = np.array([0.10, 0.25, 0.18])
    which = rng.integers(0, 3, size=n - 2 * k - n // 100)
    blobs = centers[which] + rng.normal(size=(len(which), 2)) * spreads[which, None]
    noise = rng.uniform([-2.5, -2.0], [4.5, 2.8], size=(n // 100, 2))
    return np.concatenate([moons, blobs, noise])


n = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
picture = sys.argv[2] if len(sys.argv) > 2 else None
X = moons_and_blobs(n, np.random.default_rng(4))
start = time.perf_counter()
Z = single_linkage(X)
elapsed = time.perf_counter() - start
# Clusters that stay apart by more than a few typical gaps; the many tiny
# clusters of background noise go grey.
labels = fcluster(Z, 30 * np.median(Z[:, 2]), "distance")
sizes = np.bincount(labels)
large = np.flatnonzero(sizes >= n // 50)
print(f"single linkage of {n:,} points in {elapsed:.2f} s: {len(large)} clusters of at least {n // 50:,} "
      f"points, {n - sizes[large].sum():,} points in smaller ones")
if picture is not None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    color = np.full(n, -1)
    for k, label in enumerate(large[np.argsort(-sizes[large])]):
        color[labels == label] = k
    fig, ax = plt.subplots(figsize=(8, 5), dpi=120)
    rest = color < 0
    ax.scatter(X[rest, 0], X[rest, 1], s=0.2, c="0.8", linewidths=0, rasterized=True)
    ax.scatter(X[~rest, 0], X[~rest, 1], s=0.2, c=color[~rest], cmap="tab10", vmin=0, vmax=9, linewidths=0,
               rasterized=True)
    ax.set_aspect("equal")
    ax.set_title(f"single linkage of {n:,} points, cut by fcluster: {len(large)} clusters", fontsize=10)
    fig.tight_layout()
    fig.savefig(picture)
    print(f"wrote {picture}")
