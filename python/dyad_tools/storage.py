"""A decomposition in one .npz file: its eight arrays and n, dim and s, read
back only after everything a Decomposition promises has been checked."""

from __future__ import annotations

import os
from typing import IO, Any, Callable

import numpy as np
import numpy.typing as npt

from dyad_tools.decomposition import _NAMES, Decomposition
from dyad_tools.points_io import InputError, npz_arrays
from dyad_tools.safe_write import StrPath, open_whole

_INDEX_ARRAYS = ("start", "stop", "left", "right")


def write(d: Decomposition, out: IO[bytes], **extra: npt.NDArray[Any]) -> None:
    """Writes the .npz of `d` into an open binary file; `extra` arrays are
    stored beside it under their own names (load ignores them)."""
    contents: dict[str, Any] = {name: getattr(d, name) for name in _NAMES}
    contents.update(n=np.int64(d.n), dim=np.int64(d.dim), s=np.float64(d.s), **extra)
    np.savez(out, **contents)


def save(d: Decomposition, path: StrPath) -> None:
    """Writes `d` to `path` (exactly that name), replacing the file only once
    it is whole."""
    with open_whole(path) as out:
        write(d, out)


class _Fault(Exception):
    pass


def load(path: StrPath) -> Decomposition:
    """The Decomposition saved in `path`. Raises ValueError naming the first
    fault when the file is not a decomposition: not an .npz archive, an
    array missing or of the wrong shape or dtype, a value out of range, or a
    tree whose nodes do not fit together."""
    name = os.fspath(path)
    with open(name, "rb") as raw:
        try:
            readers = npz_arrays(raw, name)
            arrays, n, dim, s = _read_all(readers)
            _check_tree(n, arrays)
        except InputError as e:
            text = str(e)
            where = text[len(name):].lstrip(":, ") if text.startswith(name) else text
            raise ValueError(f"{name}: not a decomposition: {where}") from None
        except _Fault as e:
            raise ValueError(f"{name}: not a decomposition: {e}") from None
    return Decomposition(n, dim, s, arrays)


def _array(readers: dict[str, Callable[[], npt.NDArray[Any]]], name: str) -> npt.NDArray[Any]:
    if name not in readers:
        raise _Fault(f"it has no array {name!r}")
    return readers[name]()


def _scalar(readers: dict[str, Callable[[], npt.NDArray[Any]]], name: str, kind: str) -> Any:
    value = _array(readers, name)
    if value.shape != () or value.dtype.kind not in kind:
        raise _Fault(f"{name} must be a single {'integer' if kind == 'iu' else 'number'}, found "
                     f"shape {value.shape} and dtype {value.dtype}")
    return value.item()


def _read_all(readers: dict[str, Callable[[], npt.NDArray[Any]]]
              ) -> tuple[dict[str, npt.NDArray[Any]], int, int, float]:
    n = _scalar(readers, "n", "iu")
    dim = _scalar(readers, "dim", "iu")
    s = float(_scalar(readers, "s", "f"))
    if not 0 <= n < 2**31:
        raise _Fault(f"n must be from 0 to 2^31 - 1, found {n}")
    if not 1 <= dim < 2**31:
        raise _Fault(f"dim must be from 1 to 2^31 - 1, found {dim}")
    if not np.isfinite(s):
        raise _Fault(f"s must be a finite number, found {s}")
    nodes = max(2 * n - 1, 0)
    shapes = {"order": (n,), "start": (nodes,), "stop": (nodes,), "left": (nodes,), "right": (nodes,),
              "center": (nodes, dim), "radius": (nodes,)}
    arrays = {}
    for name in _NAMES:
        array = _array(readers, name)
        dtype = np.dtype(np.float64 if name in ("center", "radius") else np.int32)
        if array.dtype != dtype:
            raise _Fault(f"{name} must be {dtype}, found {array.dtype}")
        shape = shapes.get(name)
        if name == "pairs" and (array.ndim != 2 or array.shape[1] != 2):
            raise _Fault(f"pairs must have shape (m, 2), found {array.shape}")
        if shape is not None and array.shape != shape:
            raise _Fault(f"{name} must have shape {shape} for n = {n} and dim = {dim}, found {array.shape}")
        arrays[name] = np.ascontiguousarray(array)
    return arrays, n, dim, s


def _first(bad: Any) -> int:
    return int(np.flatnonzero(bad)[0])


def _check_tree(n: int, a: dict[str, npt.NDArray[Any]]) -> None:
    """Every node's range and children as a fair split tree in pre-order has
    them: node i with k points spans nodes i .. i + 2k - 2, its left child is
    i + 1 and its right child i + 2 * (the left child's points)."""
    order, start, stop, left, right = (a[name].astype(np.int64) for name in ("order",) + _INDEX_ARRAYS)
    if n and not np.array_equal(np.sort(order), np.arange(n)):
        seen = np.zeros(n, dtype=bool)
        for k, id in enumerate(order.tolist()):
            if not 0 <= id < n:
                raise _Fault(f"order[{k}] = {id} is not a point id from 0 to {n - 1}")
            if seen[id]:
                raise _Fault(f"order[{k}] = {id} appears twice in order")
            seen[id] = True
    nodes = len(start)
    if nodes and (start[0] != 0 or stop[0] != n):
        raise _Fault(f"the root (node 0) spans order[{start[0]}:{stop[0]}], not all {n} points")
    bad: Any = (start < 0) | (stop > n) | (start >= stop)
    if bad.any():
        i = _first(bad)
        raise _Fault(f"node {i} spans order[{start[i]}:{stop[i]}], not a range of 1 to {n} points")
    leaf = stop - start == 1
    bad = leaf & ((left != -1) | (right != -1))
    if bad.any():
        i = _first(bad)
        raise _Fault(f"node {i} holds one point but has children {left[i]} and {right[i]}")
    inner = np.flatnonzero(~leaf)
    if inner.size and inner.max() + 1 >= nodes:
        raise _Fault(f"node {inner.max()} holds {stop[inner.max()] - start[inner.max()]} points but is "
                     f"the last node")
    expected_left = inner + 1
    expected_right = inner + 2 * (stop[expected_left] - start[expected_left])
    for what, found, expected in (("left", left[inner], expected_left), ("right", right[inner], expected_right)):
        bad = found != expected
        if bad.any():
            k = _first(bad)
            raise _Fault(f"node {inner[k]}'s {what} child is {found[k]}, expected {expected[k]}")
    right_child = np.clip(right[inner], 0, nodes - 1)
    bad = ((start[expected_left] != start[inner]) | (stop[expected_left] != start[right_child])
           | (stop[right_child] != stop[inner]) | (right[inner] >= nodes))
    if bad.any():
        i = int(inner[_first(bad)])
        raise _Fault(f"the children of node {i} do not split its range order[{start[i]}:{stop[i]}] in two")
    radius, center, pairs = a["radius"], a["center"], a["pairs"]
    # Points are finite, so are their boxes' centers and radii.
    bad = ~np.isfinite(radius) | (radius < 0) | ~np.isfinite(center).all(axis=1)
    if bad.any():
        i = _first(bad)
        raise _Fault(f"node {i} has radius {radius[i]} and center {center[i].tolist()}: not a finite "
                     f"box")
    bad = ((pairs < 0) | (pairs >= nodes)).any(axis=1)
    if bad.any():
        k = _first(bad)
        u, v = pairs[k].tolist()
        raise _Fault(f"pair {k} is ({u}, {v}), but the nodes are 0 .. {nodes - 1}")
    # The two groups of a pair share no point.
    u, v = pairs[:, 0], pairs[:, 1]
    bad = (stop[u] > start[v]) & (stop[v] > start[u])
    if bad.any():
        k = _first(bad)
        raise _Fault(f"pair {k} is ({u[k]}, {v[k]}), two nodes that share points")
