"""Decomposition.save and dyad_tools.load, and the files written whole."""

import os
import stat
import zipfile

import numpy as np
import pytest

from conftest import with_broken_deflate
from dyad_tools import Decomposition, decompose, load
from dyad_tools.safe_write import open_whole, whole_path

NAMES = ["order", "start", "stop", "left", "right", "center", "radius", "pairs"]


def assert_same(d, e):
    assert isinstance(e, Decomposition)
    assert (e.n, e.dim, e.s, len(e)) == (d.n, d.dim, d.s, len(d))
    for name in NAMES:
        a, b = getattr(d, name), getattr(e, name)
        assert a.dtype == b.dtype and np.array_equal(a, b), name
        assert not b.flags.writeable
    assert e.to_lists() == d.to_lists()


@pytest.mark.parametrize("n, dim, s", [(0, 2, 2.0), (1, 3, 2.0), (2, 1, 0.5), (200, 2, 2.0), (120, 5, 3.25)])
def test_save_and_load_give_the_same_decomposition(tmp_path, n, dim, s):
    X = np.random.default_rng(n).random((max(n, 1), dim))
    d = decompose(X, s, n)
    d.save(tmp_path / "d.npz")
    assert_same(d, load(tmp_path / "d.npz"))
    d.save(str(tmp_path / "no-suffix"))  # exactly the name given
    assert sorted(os.listdir(tmp_path)) == ["d.npz", "no-suffix"]
    assert_same(d, load(str(tmp_path / "no-suffix")))


def saved_arrays(tmp_path):
    d = decompose(np.random.default_rng(9).random((40, 2)), 2.0)
    d.save(tmp_path / "good.npz")
    with np.load(tmp_path / "good.npz") as saved:
        return {name: saved[name].copy() for name in saved.files}


def changed(arrays, name, edit):
    array = arrays[name].copy()
    result = edit(array)
    return array if result is None else result


def first_inner(arrays):
    return int(np.flatnonzero(arrays["left"] >= 0)[0])


FAULTS = [
    ("missing order", lambda a: {k: v for k, v in a.items() if k != "order"}, "it has no array 'order'"),
    ("n as a list", lambda a: {**a, "n": np.array([40])}, "n must be a single integer"),
    ("negative n", lambda a: {**a, "n": np.int64(-1)}, "n must be from 0 to 2^31 - 1, found -1"),
    ("dim 0", lambda a: {**a, "dim": np.int64(0)}, "dim must be from 1"),
    ("s infinite", lambda a: {**a, "s": np.float64("inf")}, "s must be a finite number, found inf"),
    ("s an integer", lambda a: {**a, "s": np.int64(2)}, "s must be a single number"),
    ("start as int64", lambda a: {**a, "start": a["start"].astype(np.int64)}, "start must be int32, found int64"),
    ("radius as float32", lambda a: {**a, "radius": a["radius"].astype(np.float32)}, "radius must be float64"),
    ("short stop", lambda a: {**a, "stop": a["stop"][:-1]}, "stop must have shape (79,) for n = 40 and dim = 2"),
    ("3-D centers", lambda a: {**a, "center": np.zeros((79, 3))}, "center must have shape (79, 2)"),
    ("flat pairs", lambda a: {**a, "pairs": a["pairs"].ravel()}, "pairs must have shape (m, 2)"),
    ("order repeats", lambda a: {**a, "order": changed(a, "order", lambda o: o.__setitem__(5, o[6]))},
     "order[6] = "),
    ("order outside", lambda a: {**a, "order": changed(a, "order", lambda o: o.__setitem__(0, 40))},
     "order[0] = 40 is not a point id from 0 to 39"),
    ("root range", lambda a: {**a, "stop": changed(a, "stop", lambda x: x.__setitem__(0, 39))},
     "the root (node 0) spans order[0:39], not all 40 points"),
    ("empty node", lambda a: {**a, "stop": changed(a, "stop", lambda x: x.__setitem__(3, a["start"][3]))},
     "node 3 spans order["),
    ("leaf with children", lambda a: {**a, "left": changed(a, "left", lambda x: x.__setitem__(78, 5))},
     "node 78 holds one point but has children 5 and -1"),
    ("right child", lambda a: {**a, "right": changed(a, "right", lambda x: x.__setitem__(0, x[0] + 2))},
     "node 0's right child is"),
    ("split range", lambda a: {**a, "start": changed(a, "start", lambda x: x.__setitem__(a["right"][0],
                                                                                          x[a["right"][0]] + 1))},
     "the children of node 0 do not split its range order[0:40] in two"),
    ("negative radius", lambda a: {**a, "radius": changed(a, "radius", lambda x: x.__setitem__(2, -1.0))},
     "node 2 has radius -1.0"),
    ("NaN center", lambda a: {**a, "center": changed(a, "center", lambda x: x.__setitem__((4, 1), np.nan))},
     "node 4 has radius"),
    ("infinite radius", lambda a: {**a, "radius": changed(a, "radius", lambda x: x.__setitem__(6, np.inf))},
     "node 6 has radius inf"),
    ("infinite center", lambda a: {**a, "center": changed(a, "center", lambda x: x.__setitem__((0, 0), -np.inf))},
     "node 0 has radius"),
    ("pair of a node with itself", lambda a: {**a, "pairs": changed(a, "pairs", lambda x: x.__setitem__((2, 1),
                                                                                                         x[2, 0]))},
     "pair 2 is ("),
    ("pair of a node with its child", lambda a: {**a, "pairs": changed(a, "pairs",
                                                                        lambda x: x.__setitem__(1, [0, 1]))},
     "pair 1 is (0, 1), two nodes that share points"),
    ("pair beyond the nodes", lambda a: {**a, "pairs": changed(a, "pairs", lambda x: x.__setitem__((3, 1), 79))},
     "pair 3 is ("),
    ("pair of a negative node", lambda a: {**a, "pairs": changed(a, "pairs", lambda x: x.__setitem__((0, 0), -1))},
     "pair 0 is (-1, "),
]


@pytest.mark.parametrize("fault, words", [(f, w) for _, f, w in FAULTS], ids=[name for name, _, _ in FAULTS])
def test_load_names_the_first_fault(tmp_path, fault, words):
    np.savez(tmp_path / "bad.npz", **fault(saved_arrays(tmp_path)))
    with pytest.raises(ValueError, match=r"bad.npz: not a decomposition: ") as caught:
        load(tmp_path / "bad.npz")
    assert words in str(caught.value)


@pytest.mark.parametrize(
    "content, words",
    [
        (b"0,0\n1,1\n", "not a NumPy .npz archive"),
        (b"", "not a NumPy .npz archive"),
        ("npy", "not a NumPy .npz archive"),
        ("other arrays", "it has no array 'n'"),
        ("pickled", "holds Python objects"),
        ("broken deflate", "cannot read it (Error -3 while decompressing data"),
    ],
)
def test_files_that_are_not_decompositions(tmp_path, content, words):
    path = tmp_path / "x.npz"
    if content == "npy":
        np.save(tmp_path / "x.npy", np.zeros((3, 2)))
        os.rename(tmp_path / "x.npy", path)
    elif content == "other arrays":
        np.savez(path, points=np.zeros((3, 2)))
    elif content == "pickled":
        np.savez(path, n=np.array([{"n": 1}], dtype=object))
    elif content == "broken deflate":
        np.savez_compressed(path, n=np.int64(3))
        path.write_bytes(with_broken_deflate(path.read_bytes()))
    else:
        path.write_bytes(content)
    with pytest.raises(ValueError, match="not a decomposition") as caught:
        load(path)
    assert words in str(caught.value)


def test_load_of_a_missing_file_raises_file_not_found(tmp_path):
    with pytest.raises(FileNotFoundError):
        load(tmp_path / "missing.npz")


# -- files written whole ----------------------------------------------------

class Stop(Exception):
    pass


@pytest.mark.parametrize("failure", [Stop, KeyboardInterrupt])
@pytest.mark.parametrize("opener", ["open_whole", "whole_path"])
def test_a_failed_write_leaves_the_old_file_and_nothing_else(tmp_path, failure, opener):
    target = tmp_path / "out.bin"
    target.write_bytes(b"old")
    with pytest.raises(failure):
        if opener == "open_whole":
            with open_whole(target) as out:
                out.write(b"new, but not all of it")
                raise failure
        else:
            with whole_path(target) as temporary:
                with open(temporary, "wb") as out:
                    out.write(b"new, but not all of it")
                raise failure
    assert target.read_bytes() == b"old"
    assert os.listdir(tmp_path) == ["out.bin"]


def test_a_whole_write_replaces_the_file_keeping_its_mode_its_link_and_its_extension(tmp_path):
    target = tmp_path / "picture.svg"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    os.symlink(target, tmp_path / "link.svg")
    with whole_path(tmp_path / "link.svg") as temporary:
        assert os.path.dirname(temporary) == str(tmp_path) and temporary.endswith("-picture.svg")
        assert os.path.splitext(temporary)[1] == ".svg"
        with open(temporary, "wb") as out:
            out.write(b"new")
        assert target.read_bytes() == b"old"
    assert target.read_bytes() == b"new"
    assert stat.S_IMODE(os.stat(target).st_mode) == 0o640
    assert os.path.islink(tmp_path / "link.svg")
    assert sorted(os.listdir(tmp_path)) == ["link.svg", "picture.svg"]


def test_a_new_file_gets_the_mode_open_would_give_it(tmp_path):
    umask = os.umask(0o027)
    try:
        with open_whole(tmp_path / "new") as out:
            out.write(b"x")
    finally:
        os.umask(umask)
    assert stat.S_IMODE(os.stat(tmp_path / "new").st_mode) == 0o640


def test_devices_and_pipes_are_written_in_place(tmp_path):
    with open_whole(os.devnull) as out:
        out.write(b"nothing")
    assert os.path.exists(os.devnull) and not os.path.isfile(os.devnull)
    with pytest.raises(IsADirectoryError):
        with open_whole(tmp_path):
            pass


def test_save_of_a_decomposition_is_an_npz_archive(tmp_path):
    decompose(np.eye(3), 2.0).save(tmp_path / "d.npz")
    with zipfile.ZipFile(tmp_path / "d.npz") as archive:
        assert sorted(archive.namelist()) == sorted(f"{name}.npy" for name in NAMES + ["n", "dim", "s"])
