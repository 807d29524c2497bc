"""How long another Python thread stalls while a decomposition runs: a ticker
thread wakes every 5 ms and notes the time; the main thread makes a call on
a million uniform 2-D points. The longest gap between two ticks during the
call is the stall (5 ms when nothing holds the ticker up).

    python bench/ticker.py            # decompose and build_dyad, three calls each
    python bench/ticker.py -n 100000  # fewer points

decompose lets other threads run while its core computes (the conversion to
arrays is short); build_dyad keeps the interpreter lock for its whole call,
so its stall is the whole call. The floor, "sleep", is the longest gap while
the main thread sleeps as long as a decompose call takes: what the operating
system's scheduling alone costs the ticker on this machine at this moment.
Prints a table; bench/README.md quotes the longest decompose stall.
"""

import argparse
import os
import platform
import threading
import time

import numpy as np

import dyad
import dyad_tools

TICK = 0.005


class Ticker:
    """A thread that wakes every TICK seconds and keeps the times it woke."""

    def __init__(self):
        self.ticks = []
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        while self.running:
            self.ticks.append(time.monotonic())
            time.sleep(TICK)

    def __enter__(self):
        self.thread.start()
        time.sleep(10 * TICK)
        return self

    def __exit__(self, *exc):
        self.running = False
        self.thread.join()

    def longest_gap(self, start, end):
        """The longest time between two ticks from start to end, the ends
        counting as ticks."""
        times = [start] + [t for t in self.ticks if start < t < end] + [end]
        return max(b - a for a, b in zip(times, times[1:]))


def stall(call):
    """The call's time and the ticker's longest gap during it."""
    with Ticker() as ticker:
        start = time.monotonic()
        call()
        end = time.monotonic()
    return end - start, ticker.longest_gap(start, end)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("-n", type=int, default=10**6)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    n = args.n
    X = np.random.default_rng(0).random((n, 2))
    pts = [dyad.point(row) for row in X.tolist()]
    decompose_took = []

    def timed_decompose():
        start = time.monotonic()
        dyad_tools.decompose(X, 2.0)
        decompose_took.append(time.monotonic() - start)

    calls = {
        "decompose": timed_decompose,
        "sleep": lambda: time.sleep(min(decompose_took)),
        "build_dyad": lambda: dyad.build_dyad(n, 2, 2.0, pts),
    }
    print(f"machine: {platform.processor() or platform.machine()}, {os.cpu_count()} CPUs, "
          f"Python {platform.python_version()}; DYAD_NUM_THREADS={os.environ.get('DYAD_NUM_THREADS', 'unset')}")
    print(f"command: python bench/ticker.py -n {n}; ticker every {TICK * 1000:.0f} ms")
    print()
    print("| call | points | call s | longest ticker gap ms |")
    print("|---|---|---|---|")
    for name, call in calls.items():
        call()  # the first call pays for the memory it is the first to touch
        for _ in range(args.repeats):
            took, gap = stall(call)
            print(f"| {name} | {n:,} | {took:.3f} | {gap * 1000:.1f} |", flush=True)


if __name__ == "__main__":
    main()
