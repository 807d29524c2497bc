"""Ctrl-C stops a long decomposition with KeyboardInterrupt, releases what the
call took, and the next call works. (How fast it stops is measured by
bench/interrupt.py, not here.)"""

import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

# The child times one whole call, then, for each fraction f it is sent, makes
# the call again and is sent SIGINT after f times that time; it reports how
# each call ended, its resident memory against the memory before the call,
# and whether a small call works afterwards.
CHILD = textwrap.dedent("""
    import gc, json, os, sys, time
    import numpy as np
    import dyad, dyad_tools

    def resident():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    api, n, attempts = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    X = np.random.default_rng(0).random((n, 2))
    if api == "build_dyad":
        pts = [dyad.point(row) for row in X]
        call = lambda: dyad.build_dyad(n, 2, 2.0, pts)
    else:
        call = lambda: dyad_tools.decompose(X, 2.0)
    start = time.monotonic()
    result = call()
    took = time.monotonic() - start
    del result
    gc.collect()
    print(json.dumps({"took": took}), flush=True)
    for _ in range(attempts):
        before = resident()
        print(json.dumps({"ready": True}), flush=True)
        try:
            call()
            ended = "completed"
        except KeyboardInterrupt:
            ended = "interrupted"
        gc.collect()
        grown = resident() - before
        small = dyad_tools.decompose([[0.0, 0.0], [1.0, 0.0]]).to_lists()
        print(json.dumps({"ended": ended, "grown": grown, "small": small}), flush=True)
""")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
@pytest.mark.parametrize("api, fractions", [("decompose", [0.15, 0.5]), ("build_dyad", [0.1, 0.5])])
def test_sigint_stops_a_million_point_call(api, fractions):
    child = subprocess.Popen([sys.executable, "-c", CHILD, api, str(10**6), str(len(fractions))],
                             stdout=subprocess.PIPE, text=True)
    try:
        took = json.loads(child.stdout.readline())["took"]
        for fraction in fractions:
            assert json.loads(child.stdout.readline()) == {"ready": True}
            time.sleep(took * fraction)
            child.send_signal(signal.SIGINT)
            report = json.loads(child.stdout.readline())
            assert report["ended"] == "interrupted", (api, fraction)
            assert report["grown"] < 2**29, f"{report['grown']} bytes still held after the call"
            assert report["small"] == [[[1], [0]]]
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
