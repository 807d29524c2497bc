"""The minimum spanning tree for the `dyad` command: its edges as CSV, and
drawn into a picture."""

from __future__ import annotations

from typing import Any, BinaryIO

import numpy as np
import numpy.typing as npt

# Lines formatted and written at a time.
LINES_PER_WRITE = 1 << 16


def write_edges_csv(out: BinaryIO, edges: npt.NDArray[np.int64], lengths: npt.NDArray[np.float64]) -> None:
    """Writes the edges as CSV with the header i,j,length, one edge a line,
    each length in the shortest form that reads back as the same double."""
    out.write(b"i,j,length\n")
    for first in range(0, len(edges), LINES_PER_WRITE):
        rows = zip(edges[first:first + LINES_PER_WRITE].tolist(), lengths[first:first + LINES_PER_WRITE].tolist())
        out.write("".join(f"{i},{j},{length!r}\n" for (i, j), length in rows).encode("ascii"))


def draw_edges(ax: Any, points: npt.NDArray[np.float64], edges: npt.NDArray[np.int64]) -> None:
    """Draws the edges between the 2-D points onto Matplotlib axes, as one
    collection of thin lines (above the points, below the boxes and pair lines)."""
    from matplotlib.collections import LineCollection

    width = 0.8 if len(edges) <= 2000 else max(0.15, 0.8 * (2000 / len(edges)) ** 0.5)
    ax.add_collection(LineCollection(list(points[edges]), colors="tab:red", linewidths=width, zorder=2.5,
                                     label="minimum spanning tree"))
