"""dyad's benchmark: the core, the array decomposition and build_dyad, against
floors measured in the same run on the same machine.

    python bench/run.py            # every case (about half an hour)
    python bench/run.py --quick    # the cases up to 10^5 points
    python bench/run.py --cases deep,cauchy   # only these point sets

Needs dyad installed (pip install .), numpy and matplotlib. Builds the core
benchmark binary with CMake under build/bench, then runs every case in fresh
processes, with DYAD_NUM_THREADS set to the case's thread count:

- F: dim std::sorts of n doubles, the floor of any tree built on sorted
  coordinates (best of three fresh processes);
- core stages, timed in C++: prepare (Z-order labels, sorted coordinates,
  the check for coinciding points), tree, a search that only counts the pairs
  (always on one thread), the search that lists them (best of three);
- decompose: dyad_tools.decompose from a float64 array, with its peak
  resident memory above the process's memory with the input loaded;
- run_dyad: the C++ driver, listing every pair's ids into vectors;
- build_dyad: the call from Python, its peak and resident memory, the
  young-generation collection the result costs right after the call ("gc
  after"), and the time to drop the result.

Writes bench/results/results.csv, bench/results/table.md and
bench/results/time_vs_n.png, and prints the table.
"""

import argparse
import csv
import datetime
import gc
import json
import os
import platform
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RESULTS = os.path.join(HERE, "results")
BINARY = os.path.join(ROOT, "build", "bench", "dyad_core_bench")
GIB = 2**30
# Cases whose Python list result would pass this (about 8 bytes an id for its
# list slot, 180 a pair for two lists and a tuple) skip build_dyad.
PYTHON_BUDGET = 16 * GIB
# Cases that measure how the core's threads share deep and heavy-tailed
# trees: the core's stages and decompose only.
THREAD_CASES = {"deep", "cauchy", "lognormal"}


def uniform(rng, n, dim):
    return rng.random((n, dim))


def clustered(rng, n, dim):
    centers = rng.random((8, dim))
    spread = rng.uniform(0.005, 0.03, size=8)
    which = rng.integers(0, 8, size=n)
    return centers[which] + rng.normal(size=(n, dim)) * spread[which, None]


def curve(rng, n, dim):
    """A spiral of three turns (dim 2)."""
    import numpy as np

    t = rng.random(n)
    angle = 6 * np.pi * t
    return 0.5 + 0.5 * t[:, None] * np.stack([np.cos(angle), np.sin(angle)], axis=1)


def deep(rng, n, dim):
    """16,384 uniform points in [0, 1)^dim and (n - 16,384) / dim points
    3^k e_j on each axis j, k = 1, 2, ...: a spine of outliers, thousands of
    nodes deep, each over the whole cluster. Scaled by 2^-476 (exactly), so
    that every square stays in the double range: unscaled, 3^600 squares to
    infinity and the decomposition is refused."""
    import numpy as np

    per_axis = (n - 16384) // dim
    outliers = np.zeros((per_axis * dim, dim))
    outliers[np.arange(per_axis * dim), np.repeat(np.arange(dim), per_axis)] = \
        3.0 ** np.tile(np.arange(1, per_axis + 1), dim)
    return np.ldexp(np.concatenate([rng.random((16384, dim)), outliers]), -476)


def cauchy(rng, n, dim):
    return rng.standard_cauchy((n, dim))


def lognormal(rng, n, dim):
    """Log-normal with sigma = 6: values from about 1e-12 to 1e12."""
    return rng.lognormal(0.0, 6.0, (n, dim))


SHAPES = {"uniform": uniform, "clustered": clustered, "curve": curve, "deep": deep, "cauchy": cauchy,
          "lognormal": lognormal}


def cases(quick, shapes=()):
    """(shape, n, dim, s, thread counts): a row per thread count, measured in
    turns, so that the counts share the machine's moods alike."""
    every = (os.cpu_count() or 1,)
    both = tuple(sorted({1, os.cpu_count() or 1}))
    out = []
    for n in (10**3, 10**4, 10**5):
        out.append(("uniform", n, 2, 2.0, every))
    out += [("uniform", 10**6, 2, 2.0, both), ("uniform", 10**7, 2, 2.0, every)]
    for n in (10**3, 10**4, 10**5, 3 * 10**5):
        out.append(("uniform", n, 3, 2.0, every))
    out.append(("uniform", 10**6, 3, 2.0, both))
    for n in (10**3, 10**4, 3 * 10**4, 10**5):
        out.append(("uniform", n, 5, 2.0, every))
    out += [("uniform", 10**5, 2, 1.0, every), ("uniform", 10**5, 2, 4.0, every),
            ("clustered", 10**5, 2, 2.0, every), ("curve", 10**5, 2, 2.0, every)]
    # Deep and heavy-tailed trees, where work and point counts part ways.
    out += [("deep", 16384 + 600 * 8, 8, 2.0, both), ("cauchy", 10**6, 2, 2.0, both),
            ("lognormal", 10**6, 2, 2.0, both)]
    if quick:
        out = [c for c in out if c[1] <= 10**5 and not (c[2] == 5 and c[1] > 10**4)]
    if shapes:
        out = [c for c in out if c[0] in shapes]
    return out


def make_points(shape, n, dim, path):
    import numpy as np

    rng = np.random.default_rng([n, dim, list(SHAPES).index(shape)])
    pts = SHAPES[shape](rng, n, dim).astype(np.float64)
    assert len(np.unique(pts, axis=0)) == n, "generated points coincide"
    pts.tofile(path)


def run_json(command, threads):
    env = dict(os.environ, DYAD_NUM_THREADS=str(threads))
    out = subprocess.run(command, capture_output=True, text=True, check=True, env=env)
    return json.loads(out.stdout.strip().splitlines()[-1])


def build_binary():
    build = os.path.join(ROOT, "build", "bench")
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DDYAD_BUILD_BENCH=ON",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "dyad_core_bench"], check=True,
                   stdout=subprocess.DEVNULL)


# ---- child processes ---------------------------------------------------------

def resident():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def reset_peak():
    """Starts the peak resident memory afresh from here (Linux 4.0 and later)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def peak_resident():
    """The peak resident memory since the process started or reset_peak().
    (ru_maxrss is no use: it starts from the parent's at the fork.)"""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM in /proc/self/status")


def load(path, n, dim):
    import numpy as np

    return np.fromfile(path, dtype=np.float64, count=n * dim).reshape(n, dim)


def child_decompose(path, n, dim, s):
    from dyad_tools import decompose

    X = load(path, n, dim)
    with_input = resident()
    reset_peak()
    start = time.perf_counter()
    d = decompose(X, s)
    elapsed = time.perf_counter() - start
    print(json.dumps({"decompose": elapsed, "decompose_above_input": peak_resident() - with_input,
                      "pairs": len(d)}))


def child_build_dyad(path, n, dim, s):
    import dyad

    points = [dyad.point(row) for row in load(path, n, dim).tolist()]
    start = time.perf_counter()
    result = dyad.build_dyad(n, dim, s, points)
    end_to_end = time.perf_counter() - start
    # The first allocation of a tracked object from here on would start this
    # collection of the result's new lists and tuples: time it before any.
    start = time.perf_counter()
    gc.collect(0)
    young_collection = time.perf_counter() - start
    rss_after = resident()
    peak = peak_resident()
    pairs = len(result)
    start = time.perf_counter()
    del result
    drop = time.perf_counter() - start
    print(json.dumps({"build_dyad": end_to_end, "gc_after": young_collection, "drop": drop,
                      "peak_rss": peak, "rss_after": rss_after, "pairs": pairs}))


# ---- the run -----------------------------------------------------------------

def best(runs, key):
    return min(runs, key=lambda r: r[key])


def best_of(repeats, counts, command):
    """The best of `repeats` fresh runs of command(threads) for each thread
    count, the counts taking turns."""
    runs = {t: [] for t in counts}
    for _ in range(repeats):
        for t in counts:
            runs[t].append(run_json(command(t), t))
    return runs


def measure(case, tmp):
    shape, n, dim, s, counts = case
    path = os.path.join(tmp, f"{shape}-{n}-{dim}.bin")
    if not os.path.exists(path):
        make_points(shape, n, dim, path)
    args = [path, str(n), str(dim), repr(s)]
    repeats = 1 if n >= 10**7 else 3
    # Timings on a shared machine scatter; the best of several fresh runs is
    # the steadiest estimate of what the code costs.
    stages = best_of(repeats, counts, lambda t: [BINARY, "stages", *args, str(t)])
    decomposed = best_of(repeats, counts, lambda t: [sys.executable, __file__, "--child", "decompose", *args])
    rows = {}
    for t in counts:
        st = best(stages[t], "decompose_core")
        dec = best(decomposed[t], "decompose")
        assert dec["pairs"] == st["pairs"]
        rows[t] = {"case": shape, "n": n, "dim": dim, "s": s, "threads": t, "pairs": st["pairs"], "F": None,
                   "decompose": dec["decompose"], "decompose_above_input": dec["decompose_above_input"]}
        rows[t].update({k: st[k] for k in ("prepare", "tree", "count", "search", "decompose_core")})
    if shape in THREAD_CASES:
        for row in rows.values():
            row["note"] = "run_dyad and build_dyad not run: the case measures the core's threads"
    elif n < 10**7:
        drivers = best_of(repeats, counts, lambda t: [BINARY, "driver", *args])
        floor = min(r["floor_sort"] for runs in drivers.values() for r in runs)
        total_ids = drivers[counts[0]][0]["total_ids"]
        for t in counts:
            driver = best(drivers[t], "core")
            assert driver["pairs"] == rows[t]["pairs"]
            rows[t].update({"total_ids": total_ids, "run_dyad": driver["core"], "F": floor})
        python_bytes = total_ids * 8 + rows[counts[0]]["pairs"] * 180
        if python_bytes > PYTHON_BUDGET:
            for row in rows.values():
                row["note"] = f"build_dyad skipped: its list result would take about {python_bytes / GIB:.0f} GiB"
        else:
            tries = 1 if total_ids > 10**8 else 3
            listed = best_of(tries, counts, lambda t: [sys.executable, __file__, "--child", "build-dyad", *args])
            for t in counts:
                result = best(listed[t], "build_dyad")
                assert result["pairs"] == rows[t]["pairs"]
                rows[t].update({k: result[k] for k in ("build_dyad", "gc_after", "drop", "peak_rss")})
    return [finish(rows[t]) for t in counts]


def finish(row):
    if row.get("F"):
        row["decompose_per_F"] = row["decompose"] / row["F"]
    row["decompose_per_stages"] = row["decompose"] / (row["prepare"] + row["tree"] + row["count"])
    if "build_dyad" in row:
        row["build_per_core"] = row["build_dyad"] / row["run_dyad"]
    return row


COLUMNS = [
    ("case", "case", "{}"), ("n", "n", "{:,}"), ("dim", "dim", "{}"), ("s", "s", "{:g}"),
    ("threads", "threads", "{}"), ("pairs", "pairs", "{:,}"), ("total_ids", "ids", "{:,}"),
    ("F", "F", "{:.3f}"), ("prepare", "prepare", "{:.3f}"), ("tree", "tree", "{:.3f}"),
    ("count", "count", "{:.3f}"), ("search", "search", "{:.3f}"),
    ("decompose", "decompose s", "{:.3f}"), ("decompose_per_F", "decompose / F", "{:.1f}"),
    ("decompose_per_stages", "decompose / (prepare+tree+count)", "{:.2f}"),
    ("decompose_above_input", "decompose GiB above input", "{:.2f}"),
    ("run_dyad", "run_dyad s", "{:.3f}"), ("build_dyad", "build_dyad s", "{:.3f}"),
    ("build_per_core", "build_dyad / run_dyad", "{:.2f}"),
    ("gc_after", "gc after", "{:.3f}"), ("drop", "drop s", "{:.3f}"),
    ("peak_rss", "build_dyad peak GiB", "{:.2f}"),
]


def cell(row, key, fmt):
    value = row.get(key)
    if value is None:
        return "—"
    if key in ("peak_rss", "decompose_above_input"):
        value = value / GIB
    return fmt.format(value)


def machine():
    model = "unknown CPU"
    try:
        for line in subprocess.run(["lscpu"], capture_output=True, text=True).stdout.splitlines():
            if line.startswith("Model name:"):
                model = line.split(":", 1)[1].strip()
    except OSError:
        pass
    memory = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / GIB
    compiler = subprocess.run(["c++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    return (f"{model}, {os.cpu_count()} cores, {memory:.0f} GiB; {platform.platform()}; "
            f"Python {platform.python_version()}; {compiler}")


def table(rows, command):
    lines = [f"Machine: {machine()}  ",
             f"Run: `{command}` on {datetime.date.today().isoformat()}", "",
             "| " + " | ".join(h for _, h, _ in COLUMNS) + " |",
             "|" + "---|" * len(COLUMNS)]
    for row in rows:
        lines.append("| " + " | ".join(cell(row, k, f) for k, _, f in COLUMNS) + " |")
    notes = sorted({f"- {r['case']} n={r['n']:,} dim={r['dim']}: {r['note']}" for r in rows if "note" in r})
    return "\n".join(lines + ([""] + notes if notes else [])) + "\n"


def plot(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    every = os.cpu_count() or 1
    series = sorted((r for r in rows if r["case"] == "uniform" and r["dim"] == 2 and r["s"] == 2.0
                     and r["threads"] == every), key=lambda r: r["n"])
    fig, ax = plt.subplots(figsize=(7, 5), dpi=120)
    for key, label, style in [("decompose", "decompose (NumPy arrays)", "o-"), ("F", "F (std::sort)", "o--"),
                              ("run_dyad", "run_dyad (C++ vectors)", "s-"),
                              ("build_dyad", "build_dyad (Python lists)", "s--")]:
        pts = sorted({r["n"]: r[key] for r in series if r.get(key)}.items())
        if pts:
            ax.plot(*zip(*pts), style, label=label)
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("points n (uniform in [0, 1)^2, s = 2)")
    ax.set_ylabel("seconds")
    ax.set_title("dyad: time against n")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="only the cases up to 10^5 points")
    parser.add_argument("--cases", metavar="SHAPE,...", type=lambda text: text.split(","), default=[],
                        help=f"only the cases of these point sets ({', '.join(SHAPES)})")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        kind, path, n, dim, s = args.child
        child = child_decompose if kind == "decompose" else child_build_dyad
        child(path, int(n), int(dim), float(s))
        return
    unknown = set(args.cases) - set(SHAPES)
    if unknown:
        parser.error(f"unknown cases: {', '.join(sorted(unknown))}")
    build_binary()
    os.makedirs(RESULTS, exist_ok=True)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for case in cases(args.quick, args.cases):
            for row in measure(case, tmp):
                rows.append(row)
                print(f"{row['case']} n={row['n']:,} dim={row['dim']} s={row['s']:g} threads={row['threads']}: "
                      f"decompose {row['decompose']:.3f} s, build_dyad {row.get('build_dyad', float('nan')):.3f} s",
                      flush=True)
    command = "python bench/run.py" + (" --quick" if args.quick else "") + \
        (f" --cases {','.join(args.cases)}" if args.cases else "")
    text = table(rows, command)
    with open(os.path.join(RESULTS, "table.md"), "w") as f:
        f.write(text)
    with open(os.path.join(RESULTS, "results.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=[k for k, _, _ in COLUMNS] + ["decompose_core", "note"],
                                extrasaction="ignore")
        writer.writeheader()
        writer.writerows(rows)
    plot(rows, os.path.join(RESULTS, "time_vs_n.png"))
    print()
    print(text)


if __name__ == "__main__":
    main()
