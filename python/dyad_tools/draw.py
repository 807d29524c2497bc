"""Pictures of a 2-D decomposition, readable at any size and shape of data.

Two views. The focus view shows the decomposition as one point sees it: the
pairs that cover the point put its own group (a box around it) against a
partner group, and the partner groups, which split all the other points
between them, grow with their distance from the point. The pairs view shows
the largest pairs of groups. Both draw on an equal scale on both axes, on a
canvas of the data's shape; beyond MOST_MARKERS points, the points are
binned into an image at the panel's pixel size, so that a million draw in a
few seconds. The figures are Matplotlib's, made without pyplot: drawing
changes no backend and leaves no figure open.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from dyad_tools.decomposition import Decomposition

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.colors import Colormap, Normalize
    from matplotlib.figure import Figure

VIEWS = ("focus", "pairs", "both")
DEFAULT_VIEW = "both"

# As many pairs as there are colours the eye tells apart.
MOST_PAIRS = 20
# Pairs of two single points are faint lines while there are few of them.
MOST_POINT_PAIRS = 2000
# The fair split tree's largest cells, drawn under the focus view; the sum of
# their point counts stays within CELL_WORK points per point, so that finding
# their boxes costs a few passes over the points even in a lopsided tree.
MOST_CELLS = 1024
CELL_WORK = 24
# Up to this many points are markers; more are binned into an image, each
# bin a square of POINT_PIXELS pixels on a side.
MOST_MARKERS = 20_000
POINT_PIXELS = 3
# The pairs view looks through the pairs of groups for ones that overlap
# none drawn before them, down to a smaller group SMALLER_BY times smaller
# than the largest pair's.
SMALLER_BY = 10

DPI = 100
# Panels go side by side unless the data is this much wider than tall; a
# panel's longer side (inches) when stacked, side by side, and side by side
# for data this much taller than wide; its shorter side at least, however
# thin the data.
STACK_BELOW_ASPECT = 0.6
STACKED_LONG_SIDE = 9.0
SIDE_BY_SIDE_LONG_SIDE = 6.5
TALL_ASPECT = 2.0
TALL_LONG_SIDE = 8.5
PANEL_SHORT_SIDE = 1.5
MIN_FIGURE_WIDTH = 5.0
PANEL_AROUND = 0.9  # ticks and a title
# Box edges and a margin, as fractions of the data's longer side: a group of
# one point still shows as a small square.
BOX_PAD = 0.004
MARGIN = 0.03


def middle_point(points: npt.NDArray[np.float64]) -> int:
    """The point nearest the middle of the points' bounding box (the first
    of equally near ones)."""
    middle = points.min(axis=0) / 2 + points.max(axis=0) / 2
    return int(np.argmin(_distances(points, middle)))


def _distances(points: npt.NDArray[np.float64], point: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """The distances of the 2-D points from the point, without overflow."""
    distances: npt.NDArray[np.float64] = np.hypot(points[:, 0] - point[0], points[:, 1] - point[1])
    return distances


def covering_pairs(d: Decomposition, point: int) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.int32],
                                                           npt.NDArray[np.int32]]:
    """The pairs that cover `point` (an id below d.n), as pair indices in
    increasing order, with each pair's node that holds the point (its own
    group) and the other node (the partner group). A pair covers a point
    when the point is below one of its nodes: its leaf position lies in that
    node's range of order. The partner groups split the other n - 1 points
    between them, each point in exactly one."""
    position = int(np.flatnonzero(d.order == point)[0])
    first, second = d.pairs[:, 0], d.pairs[:, 1]
    below_first = (d.start[first] <= position) & (position < d.stop[first])
    below_second = (d.start[second] <= position) & (position < d.stop[second])
    pairs = np.flatnonzero(below_first | below_second)
    mine = below_first[pairs]
    own = np.where(mine, first[pairs], second[pairs])
    partner = np.where(mine, second[pairs], first[pairs])
    return pairs, own, partner


def node_boxes(points: npt.NDArray[np.float64], d: Decomposition,
               nodes: npt.NDArray[np.int32]) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The lower and upper corners of the bounding boxes of the nodes'
    points, shape (len(nodes), 2) each. Costs the nodes' point counts plus
    one pass over the points."""
    if len(nodes) == 0:
        return np.empty((0, 2)), np.empty((0, 2))
    in_order = points[d.order]
    # One more row, so that a range that ends at n has an index to end at.
    in_order = np.vstack([in_order, in_order[:1]])
    by_start = np.argsort(d.start[nodes], kind="stable")
    ranges = np.stack([d.start[nodes[by_start]], d.stop[nodes[by_start]]], axis=1).ravel()
    # reduceat reduces from each index to the next: the even entries are the
    # ranges; sorted by start, the odd ones (gaps, or a single row where
    # ranges nest) cost at most one more pass.
    lo = np.empty((len(nodes), 2))
    hi = np.empty((len(nodes), 2))
    lo[by_start] = np.minimum.reduceat(in_order, ranges, axis=0)[::2]
    hi[by_start] = np.maximum.reduceat(in_order, ranges, axis=0)[::2]
    return lo, hi


def path_boxes(points: npt.NDArray[np.float64], d: Decomposition, point: int) -> tuple[
        npt.NDArray[np.int32], npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The nodes from the root down to the point's leaf, with the lower and
    upper corners of their points' bounding boxes. Costs one pass over the
    points however deep the tree: a node's box is its child's on the path
    joined with the other child's, and those other children hold disjoint
    points."""
    position = int(np.flatnonzero(d.order == point)[0])
    path = [0]
    while d.left[path[-1]] >= 0:
        node = path[-1]
        path.append(node + 1 if position < d.stop[node + 1] else int(d.right[node]))
    nodes = np.array(path, dtype=np.int32)
    inner = nodes[:-1]
    off_path = np.where(nodes[1:] == inner + 1, d.right[inner], inner + 1).astype(np.int32)
    lo, hi = node_boxes(points, d, np.append(off_path, nodes[-1]))
    # From the leaf up, each node's box takes in the one below it.
    lo = np.minimum.accumulate(lo[::-1], axis=0)[::-1]
    hi = np.maximum.accumulate(hi[::-1], axis=0)[::-1]
    return nodes, lo, hi


def largest_cells(d: Decomposition) -> npt.NDArray[np.int32]:
    """The inner nodes with the most points, at most MOST_CELLS of them and
    at most CELL_WORK * n points in all."""
    sizes = (d.stop - d.start).astype(np.int64)
    inner = np.flatnonzero(sizes > 1)
    ranked = inner[np.argsort(-sizes[inner], kind="stable")][:MOST_CELLS]
    fits = np.cumsum(sizes[ranked]) <= CELL_WORK * max(d.n, 1)
    return ranked[fits].astype(np.int32)


def largest_separate_pairs(d: Decomposition, most: int = MOST_PAIRS) -> tuple[npt.NDArray[np.intp], int]:
    """Up to `most` pairs of groups (not both single points), the largest
    first (by the smaller group, then the larger), skipping any pair with a
    group that shares points with a group already taken, so that no two
    boxes drawn overlap, and leaving out pairs whose smaller group is less
    than 1/SMALLER_BY of the largest pair's. Returns the pair indices and
    the number of pairs of groups."""
    sizes = d.stop - d.start
    first, second = sizes[d.pairs[:, 0]], sizes[d.pairs[:, 1]]
    smaller = np.minimum(first, second)
    group_pairs = len(d) - int(np.count_nonzero((first == 1) & (second == 1)))
    if group_pairs == 0:
        return np.zeros(0, dtype=np.intp), 0
    largest = int(smaller.max())
    candidates = np.flatnonzero((smaller.astype(np.int64) * SMALLER_BY >= largest)
                                & (np.maximum(first, second) > 1))
    weight = smaller[candidates].astype(np.int64) * (d.n + 1) + np.maximum(first, second)[candidates]
    taken: list[int] = []
    ranges: list[tuple[int, int]] = []
    for pair in candidates[np.argsort(-weight, kind="stable")].tolist():
        own = [(int(d.start[node]), int(d.stop[node])) for node in d.pairs[pair]]
        if any(a < y and x < b for a, b in own for x, y in ranges):
            continue
        taken.append(pair)
        ranges.extend(own)
        if len(taken) == most:
            break
    return np.array(taken, dtype=np.intp), group_pairs


def _outlines(lo: npt.NDArray[np.float64], hi: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """Closed rectangle outlines, shape (boxes, 5, 2)."""
    x0, y0, x1, y1 = lo[:, 0], lo[:, 1], hi[:, 0], hi[:, 1]
    return np.stack([np.stack([x0, y0], 1), np.stack([x1, y0], 1), np.stack([x1, y1], 1),
                     np.stack([x0, y1], 1), np.stack([x0, y0], 1)], axis=1)


class _Frame:
    """Where the data lies, how large a panel draws it, and the plane the
    panel shows: the data's box, widened across to the panel's shape when
    the data is thinner than a panel may be."""

    def __init__(self, points: npt.NDArray[np.float64], panels: int) -> None:
        lo, hi = points.min(axis=0), points.max(axis=0)
        with np.errstate(over="ignore", invalid="ignore"):
            span = float((hi - lo).max()) or 1.0
            lo = lo - MARGIN * span
            hi = hi + MARGIN * span
            width, height = (float(v) for v in hi - lo)
        if not (np.isfinite(lo).all() and np.isfinite(hi).all() and np.isfinite([width, height]).all()):
            raise ValueError("the points span a range too wide to draw: with a margin around them it "
                             "passes the largest double")
        self.pad = BOX_PAD * span
        aspect = height / width
        self.stacked = aspect < STACK_BELOW_ASPECT
        if self.stacked:
            long_side = STACKED_LONG_SIDE
        else:
            long_side = TALL_LONG_SIDE if aspect > TALL_ASPECT else SIDE_BY_SIDE_LONG_SIDE
        if aspect <= 1:
            self.size = (long_side, max(long_side * aspect, PANEL_SHORT_SIDE))
        else:
            # Panels side by side share at least MIN_FIGURE_WIDTH, so that
            # the words under them have room.
            least = max(PANEL_SHORT_SIDE, MIN_FIGURE_WIDTH / panels - PANEL_AROUND)
            self.size = (max(long_side / aspect, least), long_side)
        # Equal scale: the panel's shape decides the plane's, around the data.
        middle = (lo + hi) / 2
        half = np.array([width, height]) / 2
        panel_aspect = self.size[1] / self.size[0]
        if panel_aspect > aspect:
            half[1] = half[0] * panel_aspect
        else:
            half[0] = half[1] / panel_aspect
        self.lo = middle - half
        self.hi = middle + half

    def bins(self) -> tuple[int, int]:
        """How many bins across and up the points are binned into: squares
        of POINT_PIXELS pixels on a side."""
        return (max(1, round(self.size[0] * DPI / POINT_PIXELS)),
                max(1, round(self.size[1] * DPI / POINT_PIXELS)))

    def place(self, ax: Axes) -> None:
        ax.set_xlim(self.lo[0], self.hi[0])
        ax.set_ylim(self.lo[1], self.hi[1])
        ax.set_aspect("equal", adjustable="box")
        ax.tick_params(labelsize=7)


def _draw_points(ax: Axes, frame: _Frame, points: npt.NDArray[np.float64],
                 values: npt.NDArray[np.float64] | None = None, cmap: Colormap | None = None,
                 norm: Normalize | None = None) -> None:
    """The points as markers, or binned into an image at the panel's pixel
    size when there are many; coloured by `values` through cmap and norm
    (a bin by its points' geometric mean), else in shades of grey."""
    n = len(points)
    if n <= MOST_MARKERS:
        size = 14 if n <= 100 else max(0.5, 14 * (100 / n) ** 0.5)
        if values is None:
            ax.scatter(points[:, 0], points[:, 1], s=size, c="0.15", linewidths=0, zorder=2,
                       rasterized=n > 2000)
        else:
            ax.scatter(points[:, 0], points[:, 1], s=size, c=values, cmap=cmap, norm=norm, linewidths=0,
                       zorder=2, rasterized=n > 2000)
        return
    columns, rows = frame.bins()
    # Each point's bin, in one pass (histogram2d searches the bin edges).
    column = ((points[:, 0] - frame.lo[0]) * (columns / (frame.hi[0] - frame.lo[0]))).astype(np.intp)
    row = ((points[:, 1] - frame.lo[1]) * (rows / (frame.hi[1] - frame.lo[1]))).astype(np.intp)
    where = np.clip(row, 0, rows - 1) * columns + np.clip(column, 0, columns - 1)
    counts = np.bincount(where, minlength=rows * columns).reshape(rows, columns)
    filled = counts > 0
    image = np.zeros((rows, columns, 4))
    if values is None:
        # Darker where more points fall, on a log scale.
        shade = np.log1p(counts) / np.log1p(counts.max())
        image[..., :3] = (0.9 - 0.35 * shade)[..., None]
    else:
        assert cmap is not None and norm is not None
        logs = np.bincount(where, weights=np.log(values), minlength=rows * columns).reshape(rows, columns)
        mean = np.exp(logs[filled] / counts[filled])
        image[filled] = cmap(norm(mean))
        # Paler than the boxes drawn over them.
        image[..., :3] = 0.35 + 0.65 * image[..., :3]
    image[..., 3] = filled
    ax.imshow(image, origin="lower", extent=(frame.lo[0], frame.hi[0], frame.lo[1], frame.hi[1]),
              interpolation="nearest", zorder=2, aspect="auto")


def _draw_star(ax: Axes, point: npt.NDArray[np.float64]) -> None:
    ax.scatter([point[0]], [point[1]], marker="*", s=260, c="white", edgecolors="black", linewidths=1.0,
               zorder=6)


def _count(k: int, noun: str) -> str:
    return f"{k:,} {noun}" if k == 1 else f"{k:,} {noun}s"


def _plain(value: float, _: object) -> str:
    return f"{value:.3g}"


def _two_and_five(value: float, _: object) -> str:
    """Labels 2 and 5 times a power of ten, and leaves the other minor
    ticks of a log scale bare."""
    lead = value / 10 ** np.floor(np.log10(value))
    return f"{value:.3g}" if np.isclose(lead, 2) or np.isclose(lead, 5) else ""


def _distance_colours() -> Colormap:
    """Near to far: dark blue to orange, without the pale yellow end that
    would vanish on white."""
    from matplotlib import colormaps
    from matplotlib.colors import ListedColormap

    return ListedColormap(colormaps["plasma"](np.linspace(0.0, 0.82, 256)), name="distance")


def _draw_focus(fig: Figure, ax: Axes, frame: _Frame, points: npt.NDArray[np.float64], d: Decomposition,
                focus: int, focus_name: int) -> str:
    """Draws the pairs that cover the focus point over the tree's largest
    cells; returns what the panel shows, in words."""
    from matplotlib.cm import ScalarMappable
    from matplotlib.collections import LineCollection, PolyCollection
    from matplotlib.colors import LogNorm
    from matplotlib.ticker import FuncFormatter

    cells = largest_cells(d)
    lo, hi = node_boxes(points, d, cells)
    # Over the points, so that they show where the points are binned into an
    # image too; under the pairs.
    ax.add_collection(LineCollection(list(_outlines(lo, hi)), colors=[(0.3, 0.3, 0.3, 0.35)], linewidths=0.3,
                                     zorder=2.5))

    pairs, own, partner = covering_pairs(d, focus)
    verb = "covers" if len(pairs) == 1 else "cover"
    _title(ax, frame, f"The {_count(len(pairs), 'pair')} that {verb} point {focus_name} (star)")
    if len(pairs) == 0:  # the only point
        _draw_star(ax, points[focus])
        return f"point {focus_name} is the only point: no pair covers it."
    lo, hi = node_boxes(points, d, partner)
    distance = _distances(d.center[partner], points[focus])
    distance = np.maximum(distance, np.finfo(float).tiny)
    cmap = _distance_colours()
    low, high = float(distance.min()), float(distance.max())
    norm = LogNorm(low, high if high > low else low * 2)
    colours = cmap(norm(distance))
    fill = colours.copy()
    fill[:, 3] = 0.15
    edges = colours.copy()
    edges[:, :3] *= 0.75  # a shade darker than the group's points
    ax.add_collection(PolyCollection(list(_outlines(lo - frame.pad, hi + frame.pad)), facecolors=fill,
                                     edgecolors=edges, linewidths=0.9, zorder=3))

    # Every other point takes the colour of its partner group.
    by_position = np.empty(d.n)
    for node, far in zip(partner.tolist(), distance.tolist()):
        by_position[d.start[node]:d.stop[node]] = far
    values = np.empty(d.n)
    values[d.order] = by_position
    others = np.ones(d.n, dtype=bool)
    others[focus] = False
    _draw_points(ax, frame, points[others], values[others], cmap, norm)

    path, lo, hi = path_boxes(points, d, focus)
    on_path = np.isin(path, own)
    groups, lo, hi = path[on_path], lo[on_path], hi[on_path]
    ax.add_collection(LineCollection(list(_outlines(lo - frame.pad, hi + frame.pad)), colors="black",
                                     linewidths=0.8, linestyles=(0, (3, 2)), zorder=4))
    _draw_star(ax, points[focus])

    bar = fig.colorbar(ScalarMappable(norm=norm, cmap=cmap), ax=ax,
                       orientation="horizontal" if frame.stacked else "vertical",
                       shrink=0.7, aspect=40 if frame.stacked else 30, pad=0.02)
    bar.set_label(f"distance from point {focus_name} to the partner group's center", fontsize=8)
    for axis in (bar.ax.xaxis, bar.ax.yaxis):
        axis.set_major_formatter(FuncFormatter(_plain))
        # Within a decade every tick gets its number; across decades, 2 and 5.
        axis.set_minor_formatter(FuncFormatter(_two_and_five if high > 10 * low else _plain))
    bar.ax.tick_params(which="both", labelsize=6.5)
    own_words = "its own group (a dashed box)" if len(groups) == 1 else \
        f"one of its own {len(groups)} nested groups (dashed boxes)"
    return (f"each pair that covers point {focus_name} puts {own_words} against a partner group, "
            "coloured by its distance. The partner groups split all other points between them; near the point "
            "they are small, far from it large. Grey: the fair split tree's "
            f"{'only cell' if len(cells) == 1 else f'{len(cells):,} largest cells'}.")


def _draw_pairs(ax: Axes, frame: _Frame, points: npt.NDArray[np.float64], d: Decomposition) -> str:
    """Draws the largest pairs that do not overlap over the points; returns
    what the panel shows, in words."""
    from matplotlib import colormaps
    from matplotlib.collections import LineCollection, PolyCollection

    shown, group_pairs = largest_separate_pairs(d)
    single = len(d) - group_pairs
    if 0 < single <= MOST_POINT_PAIRS:
        sizes = d.stop - d.start
        ones = np.flatnonzero((sizes[d.pairs] == 1).all(axis=1))
        ends = d.order[d.start[d.pairs[ones]]]
        ax.add_collection(LineCollection(list(points[ends]), colors="0.82", linewidths=0.4, zorder=1))
    _draw_points(ax, frame, points)
    if len(shown):
        # tab20's strong colours first, then its light ones: all distinct.
        palette = colormaps["tab20"](np.r_[0:20:2, 1:20:2])
        colours = palette[np.arange(len(shown)) % len(palette)]
        lo, hi = node_boxes(points, d, d.pairs[shown].ravel())
        lo -= frame.pad
        hi += frame.pad
        box_colours = np.repeat(colours, 2, axis=0)
        fill = box_colours.copy()
        fill[:, 3] = 0.14
        ax.add_collection(PolyCollection(list(_outlines(lo, hi)), facecolors=fill, edgecolors=box_colours,
                                         linewidths=1.1, zorder=3))
        centers = ((lo + hi) / 2).reshape(-1, 2, 2)
        ax.add_collection(LineCollection(list(centers), colors=colours, linewidths=1.3, zorder=4))
    if group_pairs:
        _title(ax, frame, f"The {len(shown):,} largest of {_count(group_pairs, 'pair')} of groups")
    elif len(d) == 0:
        _title(ax, frame, "No pairs: there is only one point")
    else:
        _title(ax, frame, "Every pair is two single points")
    if single == 0:
        singles = "no pair of two single points."
    else:
        singles = f"{_count(single, 'pair')} of two single points"
        singles += " (grey lines)." if single <= MOST_POINT_PAIRS else ", not drawn."
    return ("the largest pairs of groups, two boxes joined by a line each, leaving out any pair that overlaps "
            f"one drawn or is much smaller; {singles}")


def draw_figure(points: npt.NDArray[np.float64], d: Decomposition, view: str = DEFAULT_VIEW,
                focus: int | None = None, ids: npt.NDArray[np.integer[Any]] | None = None,
                tree: npt.NDArray[np.int64] | None = None) -> Figure:
    """The picture of the decomposition of the 2-D points (the first d.n
    rows) as a Matplotlib figure: the focus view, the pairs view or both
    (side by side, or one above the other when the data is wide). `focus`
    is the row of the point the focus view centres on (default: the point
    nearest the middle); `ids`, when given, the id each row goes by in the
    texts (default: its row); `tree`, edges as pairs of rows, drawn over the
    last panel."""
    if view not in VIEWS:
        raise ValueError(f"view must be one of {', '.join(VIEWS)}, got {view!r}")
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    xy = np.asarray(points[:d.n], dtype=np.float64)
    if focus is None:
        focus = middle_point(xy)
    if not 0 <= focus < d.n:
        raise ValueError(f"focus must be a point from 0 to {d.n - 1}, got {focus}")
    views = ["focus", "pairs"] if view == "both" else [view]
    frame = _Frame(xy, len(views))
    width, height = frame.size
    rows, columns = (len(views), 1) if frame.stacked else (1, len(views))
    bar = 0.8 if "focus" in views else 0.0
    around = PANEL_AROUND
    if frame.stacked:
        size = (width + around, rows * (height + around) + bar)
    else:
        size = (columns * (width + around) + bar, height + around)
    size = (size[0], size[1] + 0.9)  # the figure's title and the words under the panels
    fig = Figure(figsize=size, dpi=DPI, layout="constrained")
    FigureCanvasAgg(fig)
    axes = fig.subplots(rows, columns, squeeze=False)
    words = []
    for ax, name in zip(axes.ravel(), views):
        if name == "focus":
            text = _draw_focus(fig, ax, frame, xy, d, focus, focus if ids is None else int(ids[focus]))
        else:
            text = _draw_pairs(ax, frame, xy, d)
        frame.place(ax)
        words.append(text)
    if tree is not None:
        from dyad_tools.spanning_tree import draw_edges

        draw_edges(axes.ravel()[len(views) - 1], xy, tree)
        words[-1] += f" Red: the minimum spanning tree's {_count(len(tree), 'edge')}."
    if len(words) == 2:
        first, second = ("Top", "Bottom") if frame.stacked else ("Left", "Right")
        caption = f"{first}: {words[0]}\n{second}: {words[1]}"
    else:
        caption = words[0][0].upper() + words[0][1:]
    title = f"Well-separated pair decomposition of {_count(d.n, 'point')}, s = {d.s:g}: {_count(len(d), 'pair')}"
    fig.suptitle(_wrap(title, size[0], fontsize=11), fontsize=11)
    fig.supxlabel(_wrap(caption, size[0], fontsize=8), fontsize=8, ha="left", x=0.01)
    return fig


def _title(ax: Axes, frame: _Frame, text: str) -> None:
    ax.set_title(_wrap(text, frame.size[0] + 0.6, fontsize=9), fontsize=9)


def _wrap(text: str, width: float, fontsize: float) -> str:
    """The text broken into lines that fit `width` inches."""
    import textwrap

    columns = max(20, int(width * 72 / (fontsize * 0.6)))
    return "\n".join(textwrap.fill(line, columns) for line in text.split("\n"))


def save_figure(fig: Figure, path: str) -> str:
    """Writes the figure to `path` in the format its extension names (PNG
    when Matplotlib knows no such format); returns the path. Every picture
    is written here."""
    extension = os.path.splitext(path)[1][1:].lower()
    kind = extension if extension in fig.canvas.get_supported_filetypes() else "png"
    with open(path, "wb") as out:
        fig.savefig(out, format=kind)
    return path


def plot_decomposition(points: npt.NDArray[np.float64], d: Decomposition, path: str, view: str = DEFAULT_VIEW,
                       focus: int | None = None, ids: npt.NDArray[np.integer[Any]] | None = None,
                       tree: npt.NDArray[np.int64] | None = None) -> str:
    """Draws the decomposition of the 2-D points into the image file `path`
    (see draw_figure and save_figure); returns the path."""
    return save_figure(draw_figure(points, d, view, focus, ids, tree), path)
