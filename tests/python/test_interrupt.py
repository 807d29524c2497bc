"""Ctrl-C stops a long decomposition with KeyboardInterrupt, releases what the
call took, and the next call works. (How fast it stops is measured by
bench/interrupt.py, not here.)"""

import os
import sys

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
