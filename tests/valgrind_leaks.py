"""Runs the module's decomposition and error cases under valgrind and fails if
valgrind finds a definite leak, or any memory error, in the module.

The interpreter's own reports (uninitialised reads in its hashing, vectorised
string compares) are not the module's and are ignored: a report counts when a
frame of its stack lies in the dyad extension.
"""

import os
import re
import subprocess
import sys
import tempfile

import dyad

TESTS = [
    "tests/python/test_decomposition.py::test_worked_examples",
    "tests/python/test_decomposition.py::test_points_beyond_n_and_extra_coordinates_take_no_part",
    "tests/python/test_decomposition.py::test_huge_coordinates_of_one_sign_follow_ieee_arithmetic",
    "tests/python/test_errors.py::test_bad_input",
    "tests/python/test_module.py::test_build_dyad_argument_conversion",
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
    """Whether a frame of the report's stack lies in the dyad extension."""
    module = os.path.basename(dyad.__file__)
    frames = [line for line in report if re.match(r"\s+(at|by) 0x", line)]
    return any(module in f or re.search(r"\b(run_dyad|BuildTree|FindWSP|SortPoints|CoreMalloc)\b", f)
               for f in frames)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        log_path = os.path.join(tmp, "valgrind.log")
        command = [
            "valgrind", "--leak-check=full", "--show-leak-kinds=definite",
            f"--log-file={log_path}", "--num-callers=40",
            sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *TESTS,
        ]
        env = dict(os.environ, PYTHONMALLOC="malloc")
        run = subprocess.run(command, env=env)
        with open(log_path) as f:
            log = f.read()
    if run.returncode != 0:
        print(f"the tests failed under valgrind (exit {run.returncode})")
        return 1
    found = [report for report in reports(log) if in_module(report)]
    for report in found:
        print("\n".join(report), end="\n\n")
    if found:
        print(f"valgrind: {len(found)} report(s) in the dyad module")
        return 1
    lost = re.findall(r"definitely lost: ([\d,]+) bytes", log)
    print(f"valgrind: no leak or memory error in the dyad module (definitely lost overall: {', '.join(lost)} bytes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
