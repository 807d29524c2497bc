"""Bad input gets a clear Python exception; nothing crashes, hangs or leaks."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import dyad
import reference
from conftest import points
from dyad_tools import decompose

NAN, INF = float("nan"), float("inf")
LENGTH_ERROR = "cannot create std::vector larger than max_size()"


@pytest.mark.parametrize(
    "n, dim, s, coords, outcome",
    [
        pytest.param(5, -1, NAN, [], (ValueError, LENGTH_ERROR), id="negative-dim-first"),
        pytest.param(-1, -3, 1.0, [[0.0]], (ValueError, LENGTH_ERROR), id="negative-dim-and-n"),
        pytest.param(1, 0, 1.0, [[0.0]], (ValueError, "dim must be at least 1, got 0"), id="dim-zero"),
        pytest.param(-1, 1, 1.0, [], (ValueError, "n must not be negative, got -1"), id="negative-n"),
        pytest.param(0, 2, 1.0, [], [], id="n-zero"),
        pytest.param(0, 2, 1.0, [[0.0, 0.0], [0.0, 0.0]], [], id="n-zero-with-points"),
        pytest.param(3, 1, 1.0, [[0.0], [1.0]],
                     (ValueError, "n = 3 exceeds the number of points (2)"), id="n-beyond-points"),
        pytest.param(2, 2, 1.0, [[0.0, 0.0], [1.0]],
                     (ValueError, "point 1 has 1 coordinates, fewer than dim = 2"), id="short-point"),
        pytest.param(2, 3, 1.0, [[], [1.0, 2.0, 3.0]],
                     (ValueError, "point 0 has 0 coordinates, fewer than dim = 3"), id="empty-point"),
        pytest.param(2, 2, 1.0, [[0.0, 0.0], [1.0, NAN]],
                     (ValueError, "point 1 has a non-finite coordinate: coordinate 1 is nan"), id="nan"),
        pytest.param(2, 1, 1.0, [[INF], [1.0]],
                     (ValueError, "point 0 has a non-finite coordinate: coordinate 0 is inf"), id="inf"),
        pytest.param(2, 1, 1.0, [[0.0], [-INF]],
                     (ValueError, "point 1 has a non-finite coordinate: coordinate 0 is -inf"), id="minus-inf"),
        pytest.param(2, 1, NAN, [[0.0], [1.0]], (ValueError, "s must be a finite number, got nan"), id="nan-s"),
        pytest.param(2, 1, -INF, [[0.0], [1.0]], (ValueError, "s must be a finite number, got -inf"), id="inf-s"),
        pytest.param(4, 2, 1.0, [[0.0, 1.0], [2.0, 3.0], [-0.0, 1.0], [0.0, 1.0]],
                     (ValueError, "point 0 and point 2 are equal; the points must be distinct"),
                     id="coinciding-points"),
        pytest.param(3, 1, 1.0, [[1.0, 5.0], [2.0], [1.0, 7.0]],
                     (ValueError, "point 0 and point 2 are equal; the points must be distinct"),
                     id="coinciding-in-the-used-dimensions"),
        pytest.param(2, 1, 1.0, [[0.0], [1e-200]],
                     (ValueError, "point 0 and point 1 cannot be separated: they are distinct, "
                                  "but so close together that their distance underflows to 0"),
                     id="distance-underflows"),
        pytest.param(2, 2, 1.0, [[-1e308, 0.0], [1e308, 1.0]],
                     (ValueError, "the coordinates in dimension 0 span a range wider than the largest double"),
                     id="spread-overflows"),
        pytest.param(2, 1, 1.0, [[0.0], [1.0], [NAN], [0.0]], [([1], [0])], id="points-beyond-n-unchecked"),
        pytest.param(3, 1, 2.0, [[6e153], [2e154], [3e154]],
                     (ValueError, "a group of 2 points (point 2 among them) and point 0 cannot be separated: "
                                  "the coordinates are too large for squared distances in double precision; "
                                  "scale them first"),
                     id="squared-distance-overflows"),
        pytest.param(3, 1, 2.0, [[0.0], [3e-162], [6.5e-162]],
                     (ValueError, "a group of 2 points (point 1 among them) and point 2 cannot be separated: "
                                  "the coordinates are too close together for squared distances in double "
                                  "precision; scale them first"),
                     id="squared-radius-underflows"),
        pytest.param(30, 2**24, 2.0, [[1.0, 2.0]] * 30,
                     (ValueError, "point 0 has 2 coordinates, fewer than dim = 16777216"), id="dim-2**24"),
        pytest.param(30, 2**31 - 1, 2.0, [[1.0, 2.0]] * 30,
                     (ValueError, "point 0 has 2 coordinates, fewer than dim = 2147483647"), id="dim-2**31-1"),
    ],
)
def test_bad_input(n, dim, s, coords, outcome):
    expect(outcome, lambda: dyad.build_dyad(n, dim, s, points(coords)))
    # The array decomposition of the same points, where they form an array.
    if dim >= 0 and all(len(c) >= dim for c in coords):
        X = np.array([c[:dim] for c in coords], dtype=np.float64).reshape(len(coords), dim)
        expect(outcome, lambda: decompose(X, s, n=n).to_lists())


def expect(outcome, call):
    if isinstance(outcome, tuple):
        kind, words = outcome
        with pytest.raises(kind) as info:
            call()
        assert words in str(info.value)
    else:
        assert call() == outcome


@pytest.mark.parametrize(
    "X, kwargs, kind, words",
    [
        pytest.param([1.0, 2.0], {}, ValueError, "X must be a 2-D array (n_points, dim), got shape (2,)",
                     id="one-dimensional"),
        pytest.param(np.zeros((2, 2, 2)), {}, ValueError, "got shape (2, 2, 2)", id="three-dimensional"),
        pytest.param([[1.0, 2.0], [3.0]], {}, ValueError, "X must be a 2-D array (n_points, dim) of real numbers",
                     id="ragged"),
        pytest.param([["a", "b"]], {}, TypeError, "X must hold real numbers, got an array of dtype <U1", id="strings"),
        pytest.param(np.array([[1 + 1j, 0]]), {}, TypeError, "dtype complex128", id="complex"),
        pytest.param(np.array([[True, False]]), {}, TypeError, "dtype bool", id="bool"),
        pytest.param(np.array([[1.0, None]], dtype=object), {}, TypeError, "dtype object", id="objects"),
        pytest.param([[0.0], [1.0]], {"s": "2"}, TypeError, "s must be a real number, got str", id="str-s"),
        pytest.param([[0.0], [1.0]], {"s": None}, TypeError, "s must be a real number, got NoneType", id="none-s"),
        pytest.param([[0.0], [1.0]], {"s": 10**400}, TypeError,
                     "s must be a real number within the range of a float, got int too large for one",
                     id="huge-int-s"),
        pytest.param([[0.0], [1.0]], {"n": 1.5}, TypeError, "n must be an integer, got float", id="float-n"),
        pytest.param([[0.0], [1.0]], {"n": 2**40}, ValueError, "n must fit in 32 bits, got 1099511627776",
                     id="huge-n"),
        pytest.param([[0.0], [1.0]], {"threads": 0}, ValueError, "threads must be from 1 to 1024, got 0",
                     id="no-threads"),
        pytest.param([[0.0], [1.0]], {"threads": -3}, ValueError, "threads must be from 1 to 1024, got -3",
                     id="negative-threads"),
        pytest.param([[0.0], [1.0]], {"threads": 1025}, ValueError, "threads must be from 1 to 1024, got 1025",
                     id="too-many-threads"),
        pytest.param([[0.0], [1.0]], {"threads": 2**40}, ValueError,
                     "threads must be from 1 to 1024, got 1099511627776", id="huge-threads"),
        pytest.param([[0.0], [1.0]], {"threads": 2.0}, TypeError, "threads must be an integer, got float",
                     id="float-threads"),
        pytest.param([[0.0], [1.0]], {"threads": "2"}, TypeError, "threads must be an integer, got str",
                     id="str-threads"),
        # More columns than a point's int dimension holds, without memory
        # behind them: zero rows, or one row whose columns all share a value.
        pytest.param(np.empty((0, 2**31)), {}, ValueError,
                     "X has 2147483648 columns, more than a point can have (2147483647)", id="wide-no-rows"),
        pytest.param(np.lib.stride_tricks.as_strided(np.zeros(1), shape=(2, 2**32 + 1), strides=(0, 0)), {},
                     ValueError, "X has 4294967297 columns, more than a point can have (2147483647)",
                     id="wide-rows"),
    ],
)
def test_bad_arrays_and_options(X, kwargs, kind, words):
    with pytest.raises(kind) as info:
        decompose(X, **kwargs)
    assert words in str(info.value)


# Finite coordinates chosen to hit the edges: ties, -0.0, values whose squares
# underflow or overflow, sums and spreads that overflow.
FINITE_EDGES = [0.0, -0.0, 1.0, -1.0, 0.5, 1e-200, -1e-200, 5e-324, 1e-160, 1e154, 1e300,
                -1e300, 1.7e308, -1.7e308, 8.9e307]
finite = st.one_of(st.sampled_from(FINITE_EDGES), st.integers(-3, 3).map(float), st.floats(-1.0, 1.0))


@st.composite
def decomposition_inputs(draw):
    """Mostly well-formed inputs, with duplicates, short points, non-finite
    values and bad n, dim and s mixed in."""
    dim = draw(st.sampled_from([1, 1, 2, 2, 2, 3, 3, 4, 0, -1]))
    width = max(dim, 0)
    coords = []
    for _ in range(draw(st.integers(0, 14))):
        kind = draw(st.sampled_from(["fresh"] * 6 + ["repeat", "short", "wild"]))
        if kind == "repeat" and coords:
            coords.append(list(draw(st.sampled_from(coords))))
        elif kind == "short":
            coords.append(draw(st.lists(finite, max_size=max(width - 1, 0))))
        elif kind == "wild":
            coords.append(draw(st.lists(st.floats(), min_size=width, max_size=width + 1)))
        else:
            coords.append(draw(st.lists(finite, min_size=width, max_size=width)))
    size = len(coords)
    n = draw(st.sampled_from([size] * 5 + [size - 1, size + 1, 0, -1]))
    s = draw(st.sampled_from([0.0, 0.5, 1.0, 2.0, 5.0, -1.0, 1e300, NAN, INF]) | st.floats(-10, 10))
    return n, dim, s, coords


@settings(max_examples=400, derandomize=True, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(decomposition_inputs())
def test_any_input_is_decomposed_or_refused(case):
    n, dim, s, coords = case
    try:
        result = dyad.build_dyad(n, dim, s, points(coords))
    except (ValueError, TypeError, MemoryError) as error:
        assert str(error)
        if "for squared distances in double precision" in str(error):
            with pytest.raises(ValueError):
                reference.decompose(coords, n, dim, s)
        return
    assert result == reference.decompose(coords, n, dim, s)
    reference.check_decomposition(coords, n, dim, s, result)


@settings(max_examples=300, derandomize=True, deadline=None,
          suppress_health_check=[HealthCheck.too_slow])
@given(decomposition_inputs())
def test_arrays_are_decomposed_or_refused_as_lists_are(case):
    n, dim, s, coords = case
    if dim < 0 or any(len(c) < dim for c in coords):
        return
    X = np.array([c[:dim] for c in coords], dtype=np.float64).reshape(len(coords), dim)
    try:
        expected = dyad.build_dyad(n, dim, s, points(coords))
    except ValueError as error:
        with pytest.raises(ValueError) as info:
            decompose(X, s, n=n)
        assert str(info.value) == str(error)
        return
    assert decompose(X, s, n=n).to_lists() == expected


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_repeated_calls_do_not_grow_memory(rng):
    pts = points([[rng.random(), rng.random()] for _ in range(2000)])
    rss = []
    for _ in range(300):
        result = dyad.build_dyad(2000, 2, 2.0, pts)
        del result
        rss.append(resident_bytes())
    # One decomposition's tree and lists take about 0.5 MB, its result more:
    # a leak of any of them would add tens of megabytes over the calls.
    growth = rss[-1] - rss[29]
    assert growth < 2 * 2**20, f"resident memory grew by {growth} bytes from call 30 to call 300"


def test_running_out_of_memory_is_a_memory_error():
    # Under a cap on the address space the decomposition (or its conversion)
    # cannot get its memory; the process must survive and go on working.
    script = textwrap.dedent("""
        import random, resource
        import dyad
        rng = random.Random(1)
        pts = [dyad.point([rng.random(), rng.random()]) for _ in range(200000)]
        with open("/proc/self/statm") as f:
            size = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (size + 64 * 2**20, resource.RLIM_INFINITY))
        try:
            dyad.build_dyad(len(pts), 2, 2.0, pts)
            print("no error")
        except MemoryError:
            print("MemoryError")
        print(dyad.build_dyad(2, 2, 1.0, pts[:2]) == [([1], [0])] or [([0], [1])] == dyad.build_dyad(2, 2, 1.0, pts[:2]))
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["MemoryError", "True"]


@pytest.mark.parametrize(
    "X, words",
    [
        pytest.param(np.array([[2**53], [2**53 + 1]], dtype=np.int64),
                     "point 0 and point 1 are equal as float64; the points must be distinct", id="int64"),
        pytest.param(np.array([[1, 2**63], [1, 2**63 + 1]], dtype=np.uint64),
                     "point 0 and point 1 are equal as float64; the points must be distinct", id="uint64"),
        pytest.param([[2**53], [2**53 + 1]],
                     "point 0 and point 1 are equal as float64; the points must be distinct", id="python-ints"),
        pytest.param(np.array([[0.5], [0.5]], dtype=np.float32),
                     "point 0 and point 1 are equal as float64; the points must be distinct", id="float32"),
        pytest.param(np.array([[0.5], [0.5]], dtype=">f8"),
                     "point 0 and point 1 are equal; the points must be distinct", id="big-endian-float64"),
    ],
)
def test_rows_equal_only_after_conversion_say_so(X, words):
    with pytest.raises(ValueError) as info:
        decompose(X)
    assert str(info.value) == words


# Calls of the private functions with what no caller of theirs passes, each
# in a child process (a fault there was a crash): (call, outcome), the
# outcome the exception's type and the start of its message, or the value.
PRIVATE_CALLS = {
    "json-line-of-9-bytes-into-8": (
        "d = Arrays(order=[0, 1], start=[0, 0], stop=[0, 0], pairs=[[0, 1]])\n"
        "memory = bytearray(16)\n"
        "result = [_decompose.json_lines(memoryview(memory)[:8], d.order, d.start, d.stop, d.pairs, 0),\n"
        "          bytes(memory)]",
        [[0, 0], "\x00" * 16]),
    "json-line-of-9-bytes-into-9": (
        "d = Arrays(order=[0, 1], start=[0, 0], stop=[0, 0], pairs=[[0, 1]])\n"
        "memory = bytearray(16)\n"
        "result = [_decompose.json_lines(memoryview(memory)[:9], d.order, d.start, d.stop, d.pairs, 0),\n"
        "          bytes(memory)]",
        [[9, 1], "[[], []]\n" + "\x00" * 7]),
    "json-into-a-strided-buffer": (
        "d = Arrays(order=[0, 1], start=[0, 1, 0], stop=[2, 2, 1], pairs=[[1, 2]])\n"
        "result = _decompose.json_lines(memoryview(bytearray(400))[::2], d.order, d.start, d.stop, d.pairs, 0)",
        ["ValueError", "buffer must be a contiguous, writable buffer of bytes"]),
    "json-into-bytes": (
        "d = Arrays(order=[0, 1], start=[0, 1, 0], stop=[2, 2, 1], pairs=[[1, 2]])\n"
        "result = _decompose.json_lines(bytes(400), d.order, d.start, d.stop, d.pairs, 0)",
        ["BufferError", ""]),
    "json-pair-past-the-nodes": (
        "d = Arrays(order=[0, 1], start=[0, 1, 0], stop=[2, 2, 1], pairs=[[1, 3]])\n"
        "result = _decompose.json_lines(bytearray(400), d.order, d.start, d.stop, d.pairs, 0)",
        ["ValueError", "not the arrays of a decomposition"]),
    "lists-node-below-zero": (
        "d = Arrays(order=[0, 1], start=[0, 1, 0], stop=[2, 2, 1], pairs=[[1, -1]])\n"
        "result = _decompose.to_lists(d.order, d.start, d.stop, d.pairs)",
        ["ValueError", "not the arrays of a decomposition"]),
    "lists-range-past-the-order": (
        "d = Arrays(order=[0, 1], start=[0, 1, 0], stop=[2, 3, 1], pairs=[[1, 2]])\n"
        "result = _decompose.to_lists(d.order, d.start, d.stop, d.pairs)",
        ["ValueError", "not the arrays of a decomposition"]),
    "lists-range-backwards": (
        "d = Arrays(order=[0, 1], start=[0, 1, 1], stop=[2, 2, 0], pairs=[[1, 2]])\n"
        "result = _decompose.to_lists(d.order, d.start, d.stop, d.pairs)",
        ["ValueError", "not the arrays of a decomposition"]),
    "lists-good": (
        "d = Arrays(order=[5, 7], start=[0, 1, 0], stop=[2, 2, 1], pairs=[[1, 2]])\n"
        "result = _decompose.to_lists(d.order, d.start, d.stop, d.pairs)",
        [[[7], [5]]]),
    "decompose-too-wide": (
        "X = np.lib.stride_tricks.as_strided(np.arange(2.0), shape=(2, 2**31), strides=(8, 0))\n"
        "result = _decompose.decompose(X, 2, 2.0, 0)",
        ["ValueError", "coords has 2147483648 columns, more than a point can have (2147483647)"]),
    "decompose-float32": (
        "result = _decompose.decompose(np.zeros((2, 1), dtype=np.float32), 2, 2.0, 0)",
        ["ValueError", "coords must be a float64 array of two dimensions"]),
    "decompose-one-dimension": (
        "result = _decompose.decompose(np.zeros(2), 2, 2.0, 0)",
        ["ValueError", "coords must be a float64 array of two dimensions"]),
    "decompose-more-rows-than-given": (
        "result = _decompose.decompose(np.zeros((2, 1)), 3, 2.0, 0)",
        ["ValueError", "n = 3 exceeds the number of points (2)"]),
    "decompose-negative-threads": (
        "result = _decompose.decompose(np.arange(2.0)[:, None], 2, 2.0, -1)",
        ["ValueError", "threads must be from 1 to 1024, got -1"]),
    "decompose-too-many-threads": (
        "result = _decompose.decompose(np.arange(2.0)[:, None], 2, 2.0, 1025)",
        ["ValueError", "threads must be from 1 to 1024, got 1025"]),
    "decompose-strided-rows": (
        "X = np.random.default_rng(1).random((50, 6))[::-2, 4::-2]\n"
        "arrays = [_decompose.decompose(Y, 20, 2.0, 1) for Y in (X, np.ascontiguousarray(X))]\n"
        "result = all(np.array_equal(arrays[0][k], arrays[1][k]) for k in arrays[0])",
        True),
    "check-arguments-negative-rows": (
        "result = _decompose.check_arguments(1, 1, 2.0, -1)",
        ["TypeError", ""]),
}

PRIVATE_CHILD = textwrap.dedent("""
    import json, sys
    from types import SimpleNamespace
    import numpy as np
    from dyad_tools import _decompose

    def Arrays(**arrays):
        return SimpleNamespace(**{k: np.array(v, dtype=np.int32) for k, v in arrays.items()})

    try:
        exec(sys.argv[1])
        outcome = result
    except Exception as e:
        outcome = [type(e).__name__, str(e)]
    print(json.dumps(outcome, default=lambda b: b.decode("latin-1")))
""")


@pytest.mark.parametrize("name", PRIVATE_CALLS)
def test_private_functions_check_what_they_are_given(name):
    call, expected = PRIVATE_CALLS[name]
    run = subprocess.run([sys.executable, "-c", PRIVATE_CHILD, call], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    outcome = json.loads(run.stdout)
    if isinstance(expected, list) and len(expected) == 2 and expected[0] in ("ValueError", "TypeError", "BufferError"):
        assert outcome[0] == expected[0] and outcome[1].startswith(expected[1]), outcome
    else:
        assert outcome == json.loads(json.dumps(expected)), outcome
