"""Points from files: CSV, whitespace-separated text, or a NumPy .npy array."""

from __future__ import annotations

import os

import numpy as np
import numpy.typing as npt


class InputError(Exception):
    """A file that does not hold points; the message says where and why."""


def read_points(path: str) -> npt.NDArray[np.float64]:
    """The points of `path` as an (n_points, dim) float64 array.

    Text files hold one point per line, values separated by commas or white
    space; blank lines and lines starting with '#' are skipped, and so is a
    first line that is not numbers (a header). `.npy` files hold a 2-D array
    of real numbers.
    """
    if not os.path.isfile(path):
        raise InputError(f"{path}: no such file")
    if path.endswith(".npy"):
        return _read_npy(path)
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        raise InputError(f"{path}: cannot read it as text ({e})") from None
    return _parse_text(path, lines)


def _fields(text: str) -> list[str]:
    """The values of a line: comma-separated if it has a comma (each field
    stripped, so that an empty field stays visible), else split at white space."""
    if "," in text:
        return [field.strip() for field in text.split(",")]
    return text.split()


def _parse_text(path: str, lines: list[str]) -> npt.NDArray[np.float64]:
    rows: list[list[float]] = []
    header_allowed = True
    for number, line in enumerate(lines, start=1):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        fields = _fields(text)
        if "" in fields:
            raise InputError(f"{path}, line {number}: an empty value in {text!r}")
        try:
            values = [float(f) for f in fields]
        except ValueError:
            if header_allowed:
                header_allowed = False
                continue
            raise InputError(f"{path}, line {number}: not a number in {text!r}") from None
        header_allowed = False
        if rows and len(values) != len(rows[0]):
            raise InputError(
                f"{path}, line {number}: {len(values)} values, but the first point has {len(rows[0])}"
            )
        rows.append(values)
    if not rows:
        raise InputError(f"{path}: no points in the file")
    return np.array(rows, dtype=np.float64)


def _read_npy(path: str) -> npt.NDArray[np.float64]:
    try:
        array = np.load(path, allow_pickle=False)
    except (OSError, ValueError) as e:
        raise InputError(f"{path}: not a NumPy array file ({e})") from None
    if array.ndim != 2 or array.shape[0] == 0:
        raise InputError(f"{path}: expected a 2-D array of points, found shape {array.shape}")
    if array.dtype.kind not in "iuf":
        raise InputError(f"{path}: expected real numbers, found dtype {array.dtype}")
    return np.ascontiguousarray(array, dtype=np.float64)


def unique_rows(points: npt.NDArray[np.float64]) -> npt.NDArray[np.intp]:
    """The rows that are not repeats of an earlier row, in file order (0.0 and
    -0.0 are one value)."""
    if len(points) == 0:
        return np.arange(0)
    _, first = np.unique(points + 0.0, axis=0, return_index=True)
    return np.sort(first)
