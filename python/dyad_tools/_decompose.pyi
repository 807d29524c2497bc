"""The decomposition of NumPy arrays; see dyad_tools.decompose."""

from typing import Any

import numpy as np
import numpy.typing as npt

def check_arguments(n: int, dim: int, s: float, rows: int) -> None:
    """Raises ValueError as the decomposition would for these arguments."""

def decompose(coords: npt.NDArray[np.float64], n: int, s: float, threads: int) -> dict[str, npt.NDArray[Any]]:
    """The arrays of the decomposition of the first n rows of coords (float64, any layout), computed on a copy of them without the interpreter lock; threads 0 for the default."""

def to_lists(
    order: npt.NDArray[np.int32],
    start: npt.NDArray[np.int32],
    stop: npt.NDArray[np.int32],
    pairs: npt.NDArray[np.int32],
) -> list[tuple[list[int], list[int]]]:
    """The pairs as build_dyad returns them."""

def json_lines(
    buffer: bytearray,
    order: npt.NDArray[np.int32],
    start: npt.NDArray[np.int32],
    stop: npt.NDArray[np.int32],
    pairs: npt.NDArray[np.int32],
    first: int,
) -> tuple[int, int]:
    """Writes as many pairs from first on as fit into buffer as JSON lines; returns the bytes written and the next pair."""
