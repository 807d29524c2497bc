"""How fast a long call answers Ctrl-C: a child process makes a call on a
million uniform 2-D points, this script sends it SIGINT at fractions of the
call's uninterrupted time (so that it lands in every stage: sorting, tree,
search, listing, conversion) and measures the time from the signal to the
start of the child's `except KeyboardInterrupt:`, and the resident memory the
interrupted call leaves behind.

    python bench/interrupt.py          # build_dyad and decompose, ten fractions each

Prints a table; the largest latency per call is what bench/README.md quotes.
"""

import json
import signal
import subprocess
import sys
import textwrap
import time

FRACTIONS = [0.02, 0.05, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8]

# The child times a whole call (the faster of two), then, for each fraction
# it is sent, makes the call again and is sent SIGINT after that fraction of
# the time; it reports when it caught KeyboardInterrupt (null if the call
# completed first), its resident memory against the memory before the call,
# and the result of a small call made afterwards. tests/python/test_interrupt.py
# runs it too.
CHILD = textwrap.dedent("""
    import gc, json, os, signal, sys, time
    import numpy as np
    import dyad, dyad_tools

    # A process started in the background inherits SIGINT ignored.
    signal.signal(signal.SIGINT, signal.default_int_handler)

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
    # The first call pays for the memory it is the first to touch.
    took = float("inf")
    for _ in range(2):
        start = time.monotonic()
        result = call()
        took = min(took, time.monotonic() - start)
        del result
        gc.collect()
    print(json.dumps({"took": took}), flush=True)
    for _ in range(attempts):
        before = resident()
        print(json.dumps({"ready": True}), flush=True)
        try:
            call()
            caught = None
        except KeyboardInterrupt:
            caught = time.monotonic()
        gc.collect()
        grown = resident() - before
        small = dyad_tools.decompose([[0.0, 0.0], [1.0, 0.0]]).to_lists()
        print(json.dumps({"caught": caught, "grown": grown, "small": small}), flush=True)
""")


def interrupt_calls(api, n, fractions):
    """Runs the child on n points; returns the uninterrupted call's time and,
    per fraction, the child's report with the time the signal was sent."""
    child = subprocess.Popen([sys.executable, "-c", CHILD, api, str(n), str(len(fractions))],
                             stdout=subprocess.PIPE, text=True)
    reports = []
    try:
        took = json.loads(child.stdout.readline())["took"]
        for fraction in fractions:
            json.loads(child.stdout.readline())
            time.sleep(took * fraction)
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            reports.append(dict(json.loads(child.stdout.readline()), sent=sent))
    finally:
        child.kill()
        child.wait()
        child.stdout.close()
    return took, reports


def main():
    print("| call | uninterrupted s | signal at | latency s | memory left MiB |")
    print("|---|---|---|---|---|")
    for api in ("decompose", "build_dyad"):
        took, reports = interrupt_calls(api, 10**6, FRACTIONS)
        for fraction, report in zip(FRACTIONS, reports):
            caught = report["caught"]
            latency = "completed first" if caught is None else f"{caught - report['sent']:.3f}"
            print(f"| {api} | {took:.2f} | {took * fraction:.2f} s ({fraction:.0%}) | {latency} | "
                  f"{report['grown'] / 2**20:.0f} |")


if __name__ == "__main__":
    main()
