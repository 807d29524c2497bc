"""A picture of a 2-D decomposition."""

from __future__ import annotations

from typing import Sequence

Pairs = Sequence[tuple[Sequence[int], Sequence[int]]]


def plot_decomposition(points: Sequence[Sequence[float]], n: int, s: float, pairs: Pairs, path: str) -> None:
    """Draws the first n points and, for every pair, the bounding boxes of its
    two groups joined by a line (a pair of two single points as a faint
    line), into the image file `path`."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Rectangle

    xs = [p[0] for p in points[:n]]
    ys = [p[1] for p in points[:n]]
    span = max(max(xs) - min(xs), max(ys) - min(ys)) or 1.0
    pad = 0.004 * span  # a single point still shows as a small box
    colors = plt.get_cmap("tab20").colors

    fig, ax = plt.subplots(figsize=(8, 8), dpi=150)
    # A pair of two single points is just an edge: drawn faint, so that the
    # pairs of whole groups stand out.
    for first, second in pairs:
        if len(first) == 1 and len(second) == 1:
            (a,), (b,) = first, second
            ax.plot([xs[a], xs[b]], [ys[a], ys[b]], color="0.75", lw=0.4, zorder=1)
    groups = [p for p in pairs if len(p[0]) > 1 or len(p[1]) > 1]
    for k, (first, second) in enumerate(groups):
        color = colors[k % len(colors)]
        centers = []
        for group in (first, second):
            gx = [xs[i] for i in group]
            gy = [ys[i] for i in group]
            x0, x1, y0, y1 = min(gx) - pad, max(gx) + pad, min(gy) - pad, max(gy) + pad
            ax.add_patch(Rectangle((x0, y0), x1 - x0, y1 - y0, fill=False, lw=1.0, ec=color, zorder=2))
            centers.append(((x0 + x1) / 2, (y0 + y1) / 2))
        (cx0, cy0), (cx1, cy1) = centers
        ax.plot([cx0, cx1], [cy0, cy1], color=color, lw=1.0, zorder=2)
    ax.scatter(xs, ys, s=12, c="black", zorder=3)
    ax.set_aspect("equal")
    singles = len(pairs) - len(groups)
    ax.set_title(f"Well-separated pair decomposition of {n:,} points, s = {s:g}:\n"
                 f"{len(groups):,} pairs of groups (boxes), {singles:,} of two single points (grey)")
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
