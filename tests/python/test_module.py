"""The module's surface: names, docstrings, signatures, argument conversion,
and the interpreter version guard."""

import glob
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import dyad
from conftest import points

LINE = points([[0.0], [1.0], [10.0], [11.0]])
LINE_PAIRS = [([3], [2]), ([1], [0]), ([3, 2], [1, 0])]


class Index:
    """An integer that is not an int."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_module_holds_one_function_and_one_class():
    assert dyad.__doc__ == "Well-separated pair decomposition (DYAD) plugin"
    assert sorted(k for k in vars(dyad) if not k.startswith("_")) == ["build_dyad", "point"]
    assert [k for k in dir(dyad.point) if not k.startswith("_")] == ["coord"]
    assert dyad.point.__qualname__ == "point" and dyad.point.__module__ == "dyad"


def test_rendered_signatures_and_docstrings():
    assert dyad.build_dyad.__doc__ == (
        "build_dyad(arg0: int, arg1: int, arg2: float, arg3: List[dyad.point])"
        " -> List[Tuple[List[int], List[int]]]\n\n"
        "The function that computes DYAD following the Callahan and Kosaraju O(n log(n)) algorithm\n"
    )
    assert dyad.point.__init__.__doc__ == "__init__(self: dyad.point, arg0: List[float]) -> None\n"
    assert dyad.point.coord.__doc__ == "coord(self: dyad.point) -> List[float]\n"


@pytest.mark.parametrize(
    "args, kwargs, outcome",
    [
        pytest.param((4, 1, 2.0, LINE), {}, LINE_PAIRS, id="plain"),
        pytest.param((Index(4), Index(1), 2.0, LINE), {}, LINE_PAIRS, id="index-objects"),
        pytest.param((4, 1, 2, LINE), {}, LINE_PAIRS, id="int-s"),
        pytest.param((4, 1, 2.0, tuple(LINE)), {}, LINE_PAIRS, id="tuple-of-points"),
        pytest.param((4.0, 1, 2.0, LINE), {}, TypeError, id="float-n"),
        pytest.param((4, 1.0, 2.0, LINE), {}, TypeError, id="float-dim"),
        pytest.param((2**31, 1, 2.0, LINE), {}, TypeError, id="n-beyond-int32"),
        pytest.param((4, -(2**31) - 1, 2.0, LINE), {}, TypeError, id="dim-below-int32"),
        pytest.param((4, 1, "2", LINE), {}, TypeError, id="str-s"),
        pytest.param((4, 1, 2.0), {"points": LINE}, TypeError, id="keyword"),
        pytest.param((), {"n": 4, "dim": 1, "s": 2.0, "points": LINE}, TypeError, id="all-keywords"),
        pytest.param((4, 1, 2.0, "abcd"), {}, TypeError, id="str-points"),
        pytest.param((4, 1, 2.0, None), {}, TypeError, id="none-points"),
        pytest.param((4, 1, 2.0, LINE[:3] + [None]), {}, TypeError, id="none-in-points"),
        pytest.param((4, 1, 2.0, LINE[:3] + [[11.0]]), {}, TypeError, id="list-in-points"),
        pytest.param((4, 1, 2.0, LINE[:3] + [4]), {}, TypeError, id="int-in-points"),
    ],
)
def test_build_dyad_argument_conversion(args, kwargs, outcome):
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            dyad.build_dyad(*args, **kwargs)
    else:
        assert dyad.build_dyad(*args, **kwargs) == outcome


@pytest.mark.parametrize(
    "coords, outcome",
    [
        ([1, 2], [1.0, 2.0]),
        ((0.5, -0.0), [0.5, -0.0]),
        ([], []),
        ([Index(3)], [3.0]),
        ("12", TypeError),
        (b"12", TypeError),
        (None, TypeError),
        (["1.0"], TypeError),
        ([[1.0]], TypeError),
    ],
)
def test_point_conversion(coords, outcome):
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            dyad.point(coords)
    else:
        coord = dyad.point(coords).coord()
        assert coord == outcome and all(type(x) is float for x in coord)
        assert [str(x) for x in coord] == [str(x) for x in outcome]  # keeps -0.0


def test_numpy_rows_and_scalars_are_accepted():
    np = pytest.importorskip("numpy")
    X = np.random.default_rng(3).random((60, 2))
    from_rows = [dyad.point(row) for row in X]
    assert from_rows[0].coord() == X[0].tolist()
    assert dyad.point(np.float32([1.5, 2])).coord() == [1.5, 2.0]
    assert dyad.point(np.arange(3)).coord() == [0.0, 1.0, 2.0]
    expected = dyad.build_dyad(60, 2, 2.0, points(X.tolist()))
    assert dyad.build_dyad(np.int64(60), np.int32(2), np.float64(2.0), from_rows) == expected


def test_coord_returns_a_new_list_each_time():
    p = dyad.point([1.0, 2.0])
    first, second = p.coord(), p.coord()
    assert first == second and first is not second
    first.append(3.0)
    first[0] = 9.0
    assert p.coord() == [1.0, 2.0]


def test_callers_points_are_unchanged_and_reusable():
    pts = points([[0.0, 0.0], [3.0, 1.0], [1.0, 5.0], [7.0, 2.0]])
    before = [p.coord() for p in pts]
    first = dyad.build_dyad(4, 2, 1.0, pts)
    assert [p.coord() for p in pts] == before
    assert dyad.build_dyad(4, 2, 1.0, pts) == first
    # The same point object twice is two points to the driver: they coincide.
    with pytest.raises(ValueError, match="point 0 and point 1 are equal"):
        dyad.build_dyad(2, 2, 1.0, [pts[0], pts[0]])


@pytest.mark.parametrize("n, dim, pts", [(4, -1, LINE), (-1, -1, []), (0, -(2**31), [])])
def test_negative_dim_raises_the_length_error(n, dim, pts):
    with pytest.raises(ValueError) as info:
        dyad.build_dyad(n, dim, float("nan"), pts)
    assert str(info.value) == "cannot create std::vector larger than max_size()"


def other_interpreters():
    """CPython 3.10 and 3.12 interpreters of this machine: they load a 3.11
    extension far enough to run its initialisation (older ones lack symbols
    it uses, 3.13 lacks others, and refuse it before the guard runs)."""
    found = {}
    names = [shutil.which(f"python3.{minor}") for minor in (10, 12)]
    names += glob.glob(os.path.expanduser("~/.pyenv/versions/3.*/bin/python3"))
    names += glob.glob("/usr/bin/python3.*")
    for exe in filter(None, names):
        try:
            out = subprocess.run([exe, "-c", "import sys; print(sys.version_info[:2])"],
                                 capture_output=True, text=True, timeout=30)
        except OSError:
            continue
        version = out.stdout.strip()
        if version in ("(3, 10)", "(3, 12)"):
            found.setdefault(version, exe)
    return sorted(found.values())


@pytest.mark.parametrize("exe", other_interpreters() or [None])
def test_version_guard_refuses_other_interpreters(exe, tmp_path):
    if exe is None:
        pytest.skip("no CPython 3.10 or 3.12 on this machine")
    shutil.copy(dyad.__file__, tmp_path / "dyad.so")
    # The module loads the core library installed beside it.
    shutil.copy(os.path.join(os.path.dirname(dyad.__file__), "libdyad_core.so"), tmp_path)
    script = (
        "import sys\n"
        f"sys.path.insert(0, {str(tmp_path)!r})\n"
        "try:\n"
        "    import dyad\n"
        "except ImportError as e:\n"
        "    print(repr((str(e), sys.version)))\n"
    )
    out = subprocess.run([exe, "-c", script], capture_output=True, text=True, timeout=60)
    message, version = eval(out.stdout)
    assert message == (
        "Python version mismatch: module was compiled for Python 3.11, "
        f"but the interpreter version is incompatible: {version}."
    )


def test_a_point_never_initialised_is_refused():
    # point.__new__ alone makes an object without a record; it must be
    # refused, by build_dyad and by coord, not read. In a child: the fault
    # was a crash.
    script = textwrap.dedent("""
        import json
        import dyad
        blank = dyad.point.__new__(dyad.point)
        good = [dyad.point([0.0]), dyad.point([1.0])]
        calls = {
            "alone": lambda: dyad.build_dyad(1, 1, 2.0, [blank]),
            "third": lambda: dyad.build_dyad(2, 1, 2.0, good + [blank]),
            "beyond-n": lambda: dyad.build_dyad(1, 1, 2.0, (good[0], good[1], blank)),
            "coord": blank.coord,
        }
        outcomes = {}
        for name, call in calls.items():
            try:
                outcomes[name] = ["returned", repr(call())]
            except Exception as e:
                outcomes[name] = [type(e).__name__, str(e)]
        outcomes["after"] = dyad.build_dyad(2, 1, 2.0, good)
        del blank
        print(json.dumps(outcomes))
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    never = "is a dyad.point whose __init__ was never called"
    assert json.loads(run.stdout) == {
        "alone": ["TypeError", f"points[0] {never}"],
        "third": ["TypeError", f"points[2] {never}"],
        "beyond-n": ["TypeError", f"points[2] {never}"],
        "coord": ["TypeError", f"self {never}"],
        "after": [[[1], [0]]],
    }
