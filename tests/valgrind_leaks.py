"""Runs decompositions, the applications and error cases of the modules dyad,
dyad_tools._decompose and dyad_tools._applications under valgrind and fails
if valgrind finds a definite leak, or any memory error, in them.

Python processes that the tests start (the interrupted calls run in a child)
are checked too, each with a log of its own.

The interpreter's own reports (uninitialised reads in its hashing, vectorised
string compares) are not the modules' and are ignored: a report counts when a
frame of its stack lies in one of the extensions or in the core library.
"""

import os
import re
import subprocess
import sys
import tempfile

import dyad
from dyad_tools import _applications, _decompose

TESTS = [
    "tests/python/test_decomposition.py::test_worked_examples",
    "tests/python/test_decomposition.py::test_points_beyond_n_and_extra_coordinates_take_no_part",
    "tests/python/test_decomposition.py::test_huge_coordinates_of_one_sign_follow_ieee_arithmetic",
    "tests/python/test_errors.py::test_bad_input",
    "tests/python/test_errors.py::test_bad_arrays_and_options",
    "tests/python/test_module.py::test_build_dyad_argument_conversion",
    "tests/python/test_arrays.py::test_result_object",
    "tests/python/test_arrays.py::test_no_points",
    "tests/python/test_applications.py::test_repeated_points_join_their_first_occurrence",
    "tests/python/test_applications.py::test_fewer_than_two_points",
    "tests/python/test_applications.py::test_bad_input_gets_the_errors_of_decompose",
    "tests/python/test_applications.py::test_single_linkage_equals_scipys_where_distances_are_distinct",
    "tests/python/test_arrays.py::test_a_float64_array_is_not_converted",
    "tests/python/test_interrupt.py::test_an_interrupted_conversion_leaves_a_whole_prefix_or_nothing[5000-to_lists]",
    "tests/python/test_interrupt.py::test_an_interrupted_conversion_leaves_a_whole_prefix_or_nothing[5000-build_dyad]",
]


def reports(log):
    """valgrind's reports (errors and leak records), each as its lines."""
    blocks, current = [], []
    for line in log.splitlines():
        body = re.sub(r"^==\d+== ?", "", line)
        if body.strip():
            current.append(body)
        elif current:
            blocks.append(current)
            current = []
    return blocks + ([current] if current else [])


def in_module(report):
    """Whether a frame of the report's stack lies in one of dyad's extensions
    or in the core library they share."""
    modules = [os.path.basename(m.__file__) for m in (dyad, _decompose, _applications)] + ["libdyad_core.so"]
    frames = [line for line in report if re.match(r"\s+(at|by) 0x", line)]
    return any(any(m in f for m in modules)
               or re.search(r"\b(run_dyad|Decompose|BuildTree|FindWSP|SortPoints|CoreMalloc|EuclideanMst|Spanner|ClosestPair)\b", f)
               for f in frames)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        command = [
            "valgrind", "--leak-check=full", "--show-leak-kinds=definite", "--trace-children=yes",
            # Only this interpreter's children: not the other interpreters
            # and tools that test modules look for when they are collected.
            "--trace-children-skip=*/shims/*,/usr/*,/bin/*,*/.pyenv/versions/*",
            f"--log-file={os.path.join(tmp, 'valgrind.%p.log')}", "--num-callers=40",
            sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *TESTS,
        ]
        env = dict(os.environ, PYTHONMALLOC="malloc")
        run = subprocess.run(command, env=env)
        log = ""
        for name in sorted(os.listdir(tmp)):
            with open(os.path.join(tmp, name)) as f:
                log += f.read() + "\n"
    if run.returncode != 0:
        print(f"the tests failed under valgrind (exit {run.returncode})")
        return 1
    found = [report for report in reports(log) if in_module(report)]
    for report in found:
        print("\n".join(report), end="\n\n")
    if found:
        print(f"valgrind: {len(found)} report(s) in the dyad extensions")
        return 1
    lost = re.findall(r"definitely lost: ([\d,]+) bytes", log)
    print(f"valgrind: no leak or memory error in the dyad extensions (definitely lost overall: {', '.join(lost)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
