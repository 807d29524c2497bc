"""A picture of a 2-D decomposition that stays readable at any size."""

from __future__ import annotations

import os
import numpy as np
import numpy.typing as npt

from dyad_tools.decomposition import Decomposition

# What the eye can take: the pairs with the largest groups, and the pairs of
# two single points only while they are few.
MOST_GROUP_PAIRS = 25
MOST_POINT_PAIRS = 2000


def _boxes(points: npt.NDArray[np.float64], d: Decomposition,
           nodes: npt.NDArray[np.int32]) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The lower and upper corners of the bounding boxes of the nodes' points."""
    lo = np.empty((len(nodes), 2))
    hi = np.empty((len(nodes), 2))
    for k, node in enumerate(nodes):
        group = points[d.order[d.start[node]:d.stop[node]]]
        lo[k] = group.min(axis=0)
        hi[k] = group.max(axis=0)
    return lo, hi


def _outlines(lo: npt.NDArray[np.float64], hi: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """Closed rectangle outlines, shape (boxes, 5, 2)."""
    x0, y0, x1, y1 = lo[:, 0], lo[:, 1], hi[:, 0], hi[:, 1]
    return np.stack([np.stack([x0, y0], 1), np.stack([x1, y0], 1), np.stack([x1, y1], 1),
                     np.stack([x0, y1], 1), np.stack([x0, y0], 1)], axis=1)


def plot_decomposition(points: npt.NDArray[np.float64], d: Decomposition, path: str, *,
                       tree: npt.NDArray[np.int64] | None = None) -> str:
    """Draws the decomposition of the 2-D points into the image file `path`:
    every point, the pairs with the largest groups as boxes joined by a line,
    and the pairs of two single points as faint lines while there are few of
    them; with `tree` (edges as rows of points[:d.n]), those edges in red.
    The title says what was left out. The format follows the file's
    extension (PNG when it has none that Matplotlib knows); returns the path."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.collections import LineCollection, PolyCollection

    xy = points[:d.n]
    sizes = d.stop - d.start
    pair_sizes = sizes[d.pairs]
    singles = (pair_sizes == 1).all(axis=1)
    group_pairs = np.flatnonzero(~singles)
    point_pairs = np.flatnonzero(singles)
    # The largest first: by the smaller group, then the larger.
    weight = pair_sizes.min(axis=1).astype(np.int64) * (d.n + 1) + pair_sizes.max(axis=1)
    shown = group_pairs[np.argsort(-weight[group_pairs], kind="stable")[:MOST_GROUP_PAIRS]]

    span = float(np.ptp(xy, axis=0).max()) if d.n > 1 else 1.0
    pad = 0.004 * (span or 1.0)  # a single point still shows as a small box
    fig, ax = plt.subplots(figsize=(8, 8), dpi=150)
    if 0 < len(point_pairs) <= MOST_POINT_PAIRS:
        ends = d.order[d.start[d.pairs[point_pairs]]]
        ax.add_collection(LineCollection(list(xy[ends]), colors="0.75", linewidths=0.4, zorder=1))
    if len(shown):
        colors = np.array(plt.get_cmap("tab20")(np.arange(len(shown)) % 20))
        lo, hi = _boxes(xy, d, d.pairs[shown].ravel())
        lo -= pad
        hi += pad
        centers = ((lo + hi) / 2).reshape(-1, 2, 2)
        box_colors = np.repeat(colors, 2, axis=0)
        fill = box_colors.copy()
        fill[:, 3] = 0.10
        ax.add_collection(PolyCollection(list(_outlines(lo, hi)), facecolors=fill, edgecolors=box_colors,
                                         linewidths=1.0, zorder=2))
        ax.add_collection(LineCollection(list(centers), colors=colors, linewidths=1.4, zorder=2))
    if tree is not None:
        from dyad_tools.spanning_tree import draw_edges

        draw_edges(ax, xy, tree)
    marker = 12 if d.n <= 100 else max(0.3, 12 * (100 / d.n) ** 0.5)
    ax.scatter(xy[:, 0], xy[:, 1], s=marker, c="black", linewidths=0, zorder=3, rasterized=d.n > 2000)
    ax.set_aspect("equal")
    ax.autoscale_view()

    drawn = f"{len(shown):,} of {len(group_pairs):,} pairs of groups (boxes"
    drawn += ", the largest)" if len(shown) < len(group_pairs) else ")"
    if len(point_pairs) <= MOST_POINT_PAIRS:
        singles_text = f"{len(point_pairs):,} pairs of single points (grey)"
    else:
        singles_text = f"{len(point_pairs):,} pairs of single points left out"
    ax.set_title(f"Well-separated pair decomposition of {d.n:,} points, s = {d.s:g}: {len(d):,} pairs\n"
                 f"drawn: {drawn}; {singles_text}", fontsize=10)
    fig.tight_layout()
    extension = os.path.splitext(path)[1][1:].lower()
    kind = extension if extension in fig.canvas.get_supported_filetypes() else "png"
    with open(path, "wb") as out:
        fig.savefig(out, format=kind)
    plt.close(fig)
    return path
