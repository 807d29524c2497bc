"""Points from files: CSV, whitespace-separated text, or a NumPy .npy array."""

from __future__ import annotations

import os


class InputError(Exception):
    """A file that does not hold points; the message says where and why."""


def read_points(path: str) -> list[list[float]]:
    """The points of `path`, one list of floats per point, all of one length.

    Text files hold one point per line, values separated by commas or white
    space; blank lines and lines starting with '#' are skipped, and so is a
    first line that is not numbers (a header). `.npy` files hold a 2-D array.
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


def _parse_text(path: str, lines: list[str]) -> list[list[float]]:
    points: list[list[float]] = []
    header_allowed = True
    for number, line in enumerate(lines, start=1):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        try:
            values = [float(f) for f in text.replace(",", " ").split()]
        except ValueError:
            if header_allowed:
                header_allowed = False
                continue
            raise InputError(f"{path}, line {number}: not a number in {text!r}") from None
        header_allowed = False
        if points and len(values) != len(points[0]):
            raise InputError(
                f"{path}, line {number}: {len(values)} values, but the first point has {len(points[0])}"
            )
        points.append(values)
    if not points:
        raise InputError(f"{path}: no points in the file")
    return points


def _read_npy(path: str) -> list[list[float]]:
    try:
        import numpy as np
    except ImportError:
        raise InputError(f"{path}: reading .npy files needs numpy (pip install numpy)") from None
    try:
        array = np.load(path, allow_pickle=False)
    except (OSError, ValueError) as e:
        raise InputError(f"{path}: not a NumPy array file ({e})") from None
    if array.ndim != 2 or array.shape[0] == 0:
        raise InputError(f"{path}: expected a 2-D array of points, found shape {array.shape}")
    if not np.issubdtype(array.dtype, np.number) or np.iscomplexobj(array):
        raise InputError(f"{path}: expected real numbers, found dtype {array.dtype}")
    return array.astype(np.float64).tolist()
