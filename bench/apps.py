"""The benchmark of emst, single_linkage, spanner and closest_pair against
decompose on the same points and threads, mlpack's emst, and SciPy where it
can run.

    python bench/apps.py                # the table in bench/README.md
    python bench/apps.py --quick        # 10^5 points instead of 10^6, no 10^7

Needs dyad installed with the bench extra (pip install ".[bench]", which
brings mlpack; without it mlpack's rows are left out) and SciPy. Every
figure comes from a fresh process that makes its fixed-seed points, then
times one call; the peak is the process's peak resident memory during the
call above its memory with the input loaded. The cases take turns, run by
run, and the minimum of the repetitions counts, so that all of them meet the
machine in the same moods. Prints a Markdown table.
"""

import argparse
import json
import os
import subprocess
import sys
import time

# The memory probes of the decomposition's benchmark (this directory is first
# on the path when the script runs).
from run import peak_resident, reset_peak, resident

GIB = 2**30


# ---- child processes ---------------------------------------------------------

def child(what, n, dim, threads):
    """Times one call and prints {"seconds", "cpu", "peak", "total"} as JSON:
    wall-clock seconds, CPU seconds of all threads, peak bytes above the
    input, and the tree's total length (or the spanner's edge count)."""
    import numpy as np

    X = np.random.default_rng(dim).random((n, dim))
    if what == "mlpack":
        from mlpack import emst as mlpack_emst
    elif what.startswith("scipy"):
        from scipy.cluster.hierarchy import linkage
        from scipy.sparse.csgraph import minimum_spanning_tree
        from scipy.spatial import cKDTree
        from scipy.spatial.distance import cdist
    else:
        import dyad_tools
    total = None
    base = resident()
    reset_peak()
    cpu = os.times()
    start = time.perf_counter()
    if what == "decompose":
        result = len(dyad_tools.decompose(X, threads=threads))
    elif what == "decompose-s12":  # the separation a 2-spanner needs
        result = len(dyad_tools.decompose(X, 4 * 3 / 1, threads=threads))
    elif what == "emst":
        result = dyad_tools.emst(X, threads=threads)
        total = float(result[1].sum())
    elif what == "single_linkage":
        result = dyad_tools.single_linkage(X, threads=threads)
        total = float(result[:, 2].sum())
    elif what == "spanner":
        result = dyad_tools.spanner(X, 2.0, threads=threads)
        total = len(result[0])
    elif what == "closest_pair":
        result = dyad_tools.closest_pair(X, threads=threads)
    elif what == "mlpack":
        result = mlpack_emst(input_=X)["output"]
        total = float(result[:, 2].sum())
    elif what == "scipy-emst":
        result = minimum_spanning_tree(cdist(X, X))
        total = float(result.sum())
    elif what == "scipy-single_linkage":
        result = linkage(X, "single")
        total = float(result[:, 2].sum())
    elif what == "scipy-closest_pair":
        result = cKDTree(X).query(X, k=2)
    else:
        raise ValueError(what)
    seconds = time.perf_counter() - start
    after = os.times()
    cpu_seconds = (after.user - cpu.user) + (after.system - cpu.system)
    print(json.dumps({"seconds": seconds, "cpu": cpu_seconds, "peak": peak_resident() - base, "total": total}))


def measure(what, n, dim, threads):
    out = subprocess.run([sys.executable, __file__, "--child", what, str(n), str(dim), str(threads)],
                         capture_output=True, text=True, timeout=3600)
    if out.returncode != 0:
        return {"error": (out.stderr.strip().splitlines() or ["failed"])[-1]}
    return json.loads(out.stdout)


# ---- the parent --------------------------------------------------------------

def cases(quick):
    """(what, n, dim, thread counts, repetitions)."""
    n = 10**5 if quick else 10**6
    out = []
    for dim in (2, 3):
        for what in ("decompose", "emst", "single_linkage", "closest_pair"):
            out.append((what, n, dim, (1, 2), 3))
        out.append(("mlpack", n, dim, (1,), 1))
        out.append(("scipy-closest_pair", n, dim, (1,), 3))
    out += [("decompose-s12", n, 2, (1, 2), 1), ("spanner", n, 2, (1, 2), 1)]
    # SciPy's minimum spanning tree and linkage need all n(n-1)/2 distances.
    for dim in (2, 3):
        for what in ("emst", "single_linkage"):
            out.append((what, 5000, dim, (1,), 3))
        for what in ("scipy-emst", "scipy-single_linkage"):
            out.append((what, 5000, dim, (1,), 1))
    if not quick:
        out.append(("emst", 10**7, 2, (2,), 1))
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--child", nargs=4, metavar=("WHAT", "N", "DIM", "THREADS"))
    parser.add_argument("--from-log", metavar="FILE",
                        help="print the table of the measurements a run (perhaps an unfinished one) logged")
    args = parser.parse_args()
    if args.child:
        what, n, dim, threads = args.child
        return child(what, int(n), int(dim), int(threads))

    results = {}

    def keep(key, got):
        if "error" in got:
            results.setdefault(key, got)
        elif key not in results or "error" in results[key] or got["seconds"] < results[key]["seconds"]:
            results[key] = got

    if args.from_log:
        import ast

        with open(args.from_log) as f:
            for line in f:
                if line.startswith("  ("):
                    key, got = line.strip().split(": ", 1)
                    keep(ast.literal_eval(key), ast.literal_eval(got))
    else:
        todo = cases(args.quick)
        for rep in range(max(c[4] for c in todo)):
            for what, n, dim, counts, repetitions in todo:
                if rep >= repetitions:
                    continue
                for threads in counts:
                    got = measure(what, n, dim, threads)
                    key = (what, n, dim, threads)
                    print(f"  {key}: {got}", file=sys.stderr, flush=True)
                    keep(key, got)

    print(f"Machine: {os.cpu_count()} CPUs; Python {sys.version.split()[0]}; run {time.strftime('%Y-%m-%d %H:%M')}"
          f" UTC; `python bench/apps.py{' --quick' if args.quick else ''}`\n")
    print("| call | n | dim | threads | s | × decompose | CPU s | CPU × decompose | GiB above input | total |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for (what, n, dim, threads), got in results.items():
        if "error" in got:
            print(f"| {what} | {n:,} | {dim} | {threads} | {got['error']} | | | | | |")
            continue
        floor_name = "decompose-s12" if what == "spanner" else "decompose"
        floor = results.get((floor_name, n, dim, threads), {})
        own = what not in ("decompose", "decompose-s12")
        ratio = f"{got['seconds'] / floor['seconds']:.2f}" if "seconds" in floor and own else ""
        cpu = got.get("cpu")
        cpu_ratio = f"{cpu / floor['cpu']:.2f}" if cpu is not None and "cpu" in floor and own else ""
        total = "" if got["total"] is None else f"{got['total']:.15g}"
        print(f"| {what} | {n:,} | {dim} | {threads} | {got['seconds']:.3f} | {ratio} | "
              f"{'' if cpu is None else f'{cpu:.2f}'} | {cpu_ratio} | {got['peak'] / GIB:.2f} | {total} |")


if __name__ == "__main__":
    main()
