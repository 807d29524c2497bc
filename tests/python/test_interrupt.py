"""Ctrl-C stops a long decomposition with KeyboardInterrupt, releases what the
call took, and the next call works; what an interrupted call leaves with its
exception is a whole Python object. (How fast it stops is measured by
bench/interrupt.py, not here.)"""

import json
import os
import subprocess
import sys
import textwrap

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
from interrupt import interrupt_calls  # noqa: E402


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.parametrize("api, fractions", [("decompose", [0.15, 0.5]), ("build_dyad", [0.1, 0.4])])
def test_sigint_stops_a_million_point_call(api, fractions):
    _, reports = interrupt_calls(api, 10**6, fractions)
    for fraction, report in zip(fractions, reports):
        assert report["caught"] is not None, f"{api} completed before SIGINT at {fraction:.0%}"
        assert report["grown"] < 2**29, f"{report['grown']} bytes still held after the call"
        assert report["small"] == [[[1], [0]]]


# The child makes one call uninterrupted, then, for each fraction, makes it
# again with a SIGALRM handler that raises that fraction of the call's time
# in. Whatever the exception holds is read whole, compared with the full
# result, pickled and collected; the child reports, per fraction, how many
# pairs the exception held (null if none, "completed" if the call finished
# first). A fault in any of it ends the child with a signal.
UNFINISHED_CHILD = textwrap.dedent("""
    import gc, json, pickle, signal, sys, time
    import numpy as np
    import dyad, dyad_tools

    class Stop(Exception):
        pass

    # A signal can arrive after the timer is disarmed (valgrind delivers them
    # late): only a call under way is stopped.
    armed = False

    def stop(signum, frame):
        if armed:
            raise Stop("stop")

    api, n, fractions = sys.argv[1], int(sys.argv[2]), json.loads(sys.argv[3])
    X = np.random.default_rng(5).random((n, 2))
    if api == "to_lists":
        call = dyad_tools.decompose(X, 2.0).to_lists
    else:
        pts = [dyad.point(row) for row in X.tolist()]
        call = lambda: dyad.build_dyad(n, 2, 2.0, pts)
    start = time.monotonic()
    full = call()
    took = time.monotonic() - start
    # Collections need not walk the full result again and again (nor run
    # during unpickling): only the explicit ones below run, over what is new.
    gc.disable()
    gc.freeze()
    signal.signal(signal.SIGALRM, stop)
    held_counts = []
    for fraction in fractions:
        armed = True
        signal.setitimer(signal.ITIMER_REAL, took * fraction)
        try:
            call()
            armed = False
            held_counts.append("completed")
        except Stop as e:
            armed = False
            held = getattr(e, "_dyad_unfinished_result", None)
            if held is not None:
                assert type(held) is list
                for pair in held:
                    assert type(pair) is tuple and len(pair) == 2
                    assert all(type(ids) is list and all(type(i) is int for i in ids) for ids in pair)
                assert held == full[:len(held)]
                if held:
                    assert held[-1] == full[len(held) - 1]
                copy = pickle.loads(pickle.dumps(e))
                assert copy._dyad_unfinished_result == held and copy.args == ("stop",)
                held_counts.append(len(held))
            else:
                held_counts.append(None)
            del held
        armed = False
        signal.setitimer(signal.ITIMER_REAL, 0)
        gc.collect()
    gc.collect()
    small = dyad.build_dyad(2, 1, 1.0, [dyad.point([0.0]), dyad.point([1.0])])
    print(json.dumps({"held": held_counts, "pairs": len(full), "small": small}), flush=True)
    # A late signal must not end the child once the interpreter, finalising,
    # has put SIGALRM's default action back: ignored, it stays ignored.
    signal.signal(signal.SIGALRM, signal.SIG_IGN)
""")


@pytest.mark.parametrize("api", ["to_lists", "build_dyad"])
@pytest.mark.parametrize("n", [5000, 20000])
def test_an_interrupted_conversion_leaves_a_whole_prefix_or_nothing(api, n):
    fractions = [0.05, 0.3, 0.6, 0.9]
    run = subprocess.run([sys.executable, "-c", UNFINISHED_CHILD, api, str(n), json.dumps(fractions)],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    report = json.loads(run.stdout)
    assert report["small"] == [[[1], [0]]]
    for held in report["held"]:
        assert held in ("completed", None) or 0 <= held < report["pairs"]
