"""The graphs a decomposition gives; see dyad_tools.emst and its neighbours."""

import numpy as np
import numpy.typing as npt

def emst(coords: npt.NDArray[np.float64], threads: int) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """The minimum spanning tree of the rows of coords: (edges, lengths)."""

def single_linkage(coords: npt.NDArray[np.float64], threads: int) -> npt.NDArray[np.float64]:
    """The single-linkage matrix of the rows of coords."""

def spanner(
    coords: npt.NDArray[np.float64], t: float, threads: int
) -> tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]:
    """A t-spanner of the rows of coords: (edges, lengths)."""

def closest_pair(coords: npt.NDArray[np.float64], threads: int) -> tuple[int, int, float]:
    """The closest pair of rows of coords: (i, j, distance)."""
