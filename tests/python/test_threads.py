"""Threads: the same result on any number of them, the count from the
environment or the call, none started for one, and a forked child and
NumPy's own threads unharmed."""

import os
import re
import resource
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import dyad
import reference
from conftest import points, random_points
from dyad_tools import decompose

NAMES = ("order", "start", "stop", "left", "right", "center", "radius", "pairs")


def assert_same_arrays(a, b):
    for name in NAMES:
        assert np.array_equal(getattr(a, name), getattr(b, name)), name


@pytest.mark.parametrize("dim, grid", [(1, False), (2, True), (3, False), (4, True)])
def test_any_number_of_threads_gives_the_same_arrays(rng, dim, grid):
    for n in (2, 17, 300, 3000):
        coords = np.array(random_points(rng, n, dim, grid))
        one = decompose(coords, 1.0, threads=1)
        if n <= 300:
            assert one.to_lists() == reference.decompose(coords.tolist(), n, dim, 1.0)
        for threads in (2, 3):
            assert_same_arrays(one, decompose(coords, 1.0, threads=threads))


def test_a_hundred_thousand_points_on_one_two_and_three_threads():
    X = np.random.default_rng(8).random((10**5, 2))
    one = decompose(X, 2.0, threads=1)
    for threads in (2, 3):
        assert_same_arrays(one, decompose(X, 2.0, threads=threads))


def spine_of_outliers(rng):
    """8,192 uniform points in [0, 1)^3 and 3^k on each axis, k = 1..150: a
    spine of 450 nodes, each over thousands of points, above the cluster."""
    outliers = np.zeros((450, 3))
    outliers[np.arange(450), np.repeat(np.arange(3), 150)] = 3.0 ** np.tile(np.arange(1, 151), 3)
    return np.concatenate([rng.random((8192, 3)), outliers])


@pytest.mark.parametrize("make", [
    pytest.param(spine_of_outliers, id="spine-of-outliers"),
    pytest.param(lambda rng: rng.standard_cauchy((20000, 2)), id="cauchy"),
    pytest.param(lambda rng: rng.lognormal(0.0, 6.0, (20000, 2)), id="log-normal"),
])
def test_deep_trees_give_the_same_arrays_on_one_two_and_three_threads(make):
    X = make(np.random.default_rng(10))
    one = decompose(X, 2.0, threads=1)
    for threads in (2, 3, 2, 3):
        assert_same_arrays(one, decompose(X, 2.0, threads=threads))


@pytest.mark.parametrize("X", [
    # Points too close together on the left of the search, billions of
    # single pairs on the right.
    pytest.param(np.exp2(np.linspace(-1000, 1000, 100_000))[:, None], id="powers-of-two-far-apart"),
    pytest.param(np.concatenate([np.random.default_rng(11).random((30000, 2)),
                                 [[0.0, 0.5], [1e-200, 0.5], [0.5, 0.0], [0.5, 1e-200]]]),
                 id="two-inseparable-pairs"),
])
def test_an_error_is_the_one_a_single_thread_raises(X):
    with pytest.raises(ValueError) as one:
        decompose(X, threads=1)
    for threads in (2, 3, 2):
        with pytest.raises(ValueError) as more:
            decompose(X, threads=threads)
        assert str(more.value) == str(one.value)


def test_the_environment_sets_the_threads_of_build_dyad_and_decompose(monkeypatch):
    X = np.random.default_rng(9).random((20000, 3))
    pts = points(X.tolist())
    results = []
    for threads in ("1", "2", "3", "00000002"):
        monkeypatch.setenv("DYAD_NUM_THREADS", threads)
        results.append((dyad.build_dyad(len(pts), 3, 2.0, pts), decompose(X, 2.0)))
    for lists, arrays in results[1:]:
        assert lists == results[0][0]
        assert_same_arrays(arrays, results[0][1])
    for bad in ("0", "many", "-1", "0000", "01025", "+2"):
        monkeypatch.setenv("DYAD_NUM_THREADS", bad)
        message = re.escape(f"DYAD_NUM_THREADS must be a whole number from 1 to 1024, got '{bad}'")
        with pytest.raises(ValueError, match=message):
            dyad.build_dyad(2, 1, 1.0, points([[0.0], [1.0]]))
        with pytest.raises(ValueError, match=message):
            decompose([[0.0], [1.0]])
        # An explicit count needs no default.
        assert len(decompose([[0.0], [1.0]], threads=2)) == 1


def run_python(script, preexec_fn=None, **env):
    # In a session of its own, so that a hang ends with every process the
    # script forked instead of leaving a child stuck in the OpenMP runtime.
    process = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=dict(os.environ, **env),
                               start_new_session=True, preexec_fn=preexec_fn)
    try:
        stdout, stderr = process.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        pytest.fail("the script hung")
    assert process.returncode == 0, stderr
    return stdout.split()


def test_one_thread_starts_no_thread_and_two_start_one():
    counts = run_python("""
        import os
        import numpy as np
        from dyad_tools import decompose
        X = np.random.default_rng(1).random((50000, 2))
        threads = lambda: len(os.listdir("/proc/self/task"))
        before = threads()
        decompose(X, threads=1)
        after_one = threads()
        decompose(X, threads=2)
        print(before, after_one, threads())
    """, OPENBLAS_NUM_THREADS="1")
    before, after_one, after_two = map(int, counts)
    assert after_one == before
    assert after_two == before + 1


def test_a_forked_child_decomposes_after_the_parent_used_threads():
    # The OpenMP runtime cannot start threads in a child forked after it did
    # in the parent; the child runs on one thread instead of waiting forever.
    out = run_python("""
        import os
        import numpy as np
        import dyad
        from dyad_tools import decompose
        X = np.random.default_rng(2).random((30000, 2))
        expected = decompose(X, threads=2).to_lists()
        pid = os.fork()
        if pid == 0:
            same = decompose(X, threads=2).to_lists() == expected
            small = dyad.build_dyad(2, 1, 1.0, [dyad.point([0.0]), dyad.point([1.0])]) == [([1], [0])]
            os._exit(0 if same and small else 1)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """)
    assert out == ["0"]


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="needs /proc")
def test_both_extension_modules_load_one_core_installed_beside_them():
    out = run_python("""
        import os
        import dyad
        import dyad_tools._decompose as arrays
        site = os.path.dirname(dyad.__file__)
        assert os.path.dirname(os.path.dirname(arrays.__file__)) == site
        with open("/proc/self/maps") as maps:
            cores = {line.split()[-1] for line in maps if "libdyad_core" in line}
        assert cores == {os.path.join(site, "libdyad_core.so")}, cores
        print("one")
    """)
    assert out == ["one"]


# Each way round, the parent starts a team in one module and the child loads
# the other one first after the fork: both share one core, which knows it is
# in a forked child.
FIRST_AND_SECOND = {
    "decompose": """
        from dyad_tools import decompose
        def run(X):
            return decompose(X, threads=2).to_lists()
    """,
    "build_dyad": """
        import dyad
        def run(X):
            pts = [dyad.point(row) for row in X.tolist()]
            return dyad.build_dyad(len(pts), X.shape[1], 2.0, pts)
    """,
}


@pytest.mark.parametrize("parent, child", [("decompose", "build_dyad"), ("build_dyad", "decompose")])
def test_a_forked_child_runs_whichever_module_it_loads_first(parent, child):
    out = run_python(f"""
        import os, textwrap
        import numpy as np
        X = np.random.default_rng(5).random((25000, 2))
        exec(textwrap.dedent({FIRST_AND_SECOND[parent]!r}))
        expected = run(X)
        pid = os.fork()
        if pid == 0:
            exec(textwrap.dedent({FIRST_AND_SECOND[child]!r}))
            os._exit(0 if run(X) == expected else 1)
        _, status = os.waitpid(pid, 0)
        print(os.waitstatus_to_exitcode(status))
    """, DYAD_NUM_THREADS="2")
    assert out == ["0"]


GIGABYTE_STACK = (resource.RLIMIT_STACK, 1_000_000 * 1024)  # ulimit -s 1000000
FOUR_GIGABYTES = (resource.RLIMIT_AS, 4_000_000 * 1024)  # ulimit -v 4000000


def hard_limits_allow(limits):
    return all(resource.getrlimit(limit)[1] == resource.RLIM_INFINITY or resource.getrlimit(limit)[1] >= soft
               for limit, soft in limits)


# The OpenMP runtime gives every thread it starts the stack that OMP_STACKSIZE
# or GOMP_STACKSIZE asks for, else the C library's default: the stack limit.
@pytest.mark.parametrize("limits, env", [
    ((GIGABYTE_STACK, FOUR_GIGABYTES), {}),
    ((FOUR_GIGABYTES,), {"OMP_STACKSIZE": "900m"}),
    ((FOUR_GIGABYTES,), {"GOMP_STACKSIZE": " 900000 "}),
])
def test_threads_whose_stacks_do_not_fit_are_not_started(limits, env):
    # Eight such stacks do not fit in four gigabytes, and the runtime ends the
    # process when a thread cannot start.
    if not hard_limits_allow(limits):
        pytest.skip("the hard limits are lower")

    def set_limits():
        for limit, soft in limits:
            resource.setrlimit(limit, (soft, resource.getrlimit(limit)[1]))

    out = run_python("""
        import numpy as np
        import dyad
        from dyad_tools import decompose
        X = np.random.default_rng(6).random((20000, 2))
        pts = [dyad.point(row) for row in X.tolist()]
        lists = dyad.build_dyad(len(pts), 2, 2.0, pts)
        print(lists == decompose(X, threads=8).to_lists() == decompose(X, threads=1).to_lists())
    """, preexec_fn=set_limits, DYAD_NUM_THREADS="8", **env)
    assert out == ["True"]


def test_numpy_threads_running_alongside():
    X = np.random.default_rng(3).random((50000, 2))
    expected = decompose(X, 2.0, threads=1)
    A = np.random.default_rng(4).random((600, 600))
    stop = threading.Event()

    def multiply():
        while not stop.is_set():
            A @ A

    worker = threading.Thread(target=multiply)
    worker.start()
    try:
        for _ in range(3):
            assert_same_arrays(decompose(X, 2.0, threads=2), expected)
    finally:
        stop.set()
        worker.join()
