"""dyad's benchmark: the core and the module end to end, against floors
measured in the same run on the same machine.

    python bench/run.py            # every case (about half an hour)
    python bench/run.py --quick    # the cases up to 10^5 points

Needs dyad installed (pip install .), numpy and matplotlib. Builds the core
benchmark binary with CMake under build/bench, then runs every case in fresh
processes:

- core: run_dyad timed in C++ (best of three fresh processes), and its
  stages (sort, tree, search with its listing) timed one by one in another;
- core floor: dim std::sorts of n doubles plus filling a preallocated
  std::vector<int> with as many ids as the result holds (best of three);
- end to end: build_dyad from Python (best of five fresh processes, three
  above 10^8 ids), with its peak
  resident memory and the resident memory after the call while the result is
  held; also the time to build the point objects and the young-generation
  collection that the result's new lists cost right after the call;
- Python floor: one flat list of as many fresh ints as the result holds ids,
  in its own process (best of five, one above 10^8 ids).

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
import resource
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
RESULTS = os.path.join(HERE, "results")
BINARY = os.path.join(ROOT, "build", "bench", "dyad_core_bench")
GIB = 2**30
# Cases whose Python result would pass this (about 40 bytes an id: int and
# list slot; 220 a pair: two lists and a tuple) are run in C++ only.
PYTHON_BUDGET = 16 * GIB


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


SHAPES = {"uniform": uniform, "clustered": clustered, "curve": curve}


def cases(quick):
    out = []
    for n in (10**3, 10**4, 10**5, 10**6):
        out.append(("uniform", n, 2, 2.0))
    for n in (10**3, 10**4, 10**5, 3 * 10**5):
        out.append(("uniform", n, 3, 2.0))
    for n in (10**3, 10**4, 3 * 10**4, 10**5):
        out.append(("uniform", n, 5, 2.0))
    out += [("uniform", 10**5, 2, 1.0), ("uniform", 10**5, 2, 4.0),
            ("clustered", 10**5, 2, 2.0), ("curve", 10**5, 2, 2.0)]
    if quick:
        out = [c for c in out if c[1] <= 10**5 and not (c[2] == 5 and c[1] > 10**4)]
    return out


def make_points(shape, n, dim, path):
    import numpy as np

    rng = np.random.default_rng([n, dim, list(SHAPES).index(shape)])
    pts = SHAPES[shape](rng, n, dim).astype(np.float64)
    assert len(np.unique(pts, axis=0)) == n, "generated points coincide"
    pts.tofile(path)


def run_json(command):
    out = subprocess.run(command, capture_output=True, text=True, check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def build_binary():
    build = os.path.join(ROOT, "build", "bench")
    subprocess.run(["cmake", "-S", ROOT, "-B", build, "-DDYAD_BUILD_BENCH=ON",
                    "-DCMAKE_BUILD_TYPE=Release"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "dyad_core_bench"], check=True,
                   stdout=subprocess.DEVNULL)


# ---- child processes ---------------------------------------------------------

def child_end_to_end(path, n, dim, s):
    from array import array

    import dyad

    values = array("d")
    with open(path, "rb") as f:
        values.fromfile(f, n * dim)
    rows = [values[i * dim:(i + 1) * dim].tolist() for i in range(n)]
    start = time.perf_counter()
    points = [dyad.point(r) for r in rows]
    build_points = time.perf_counter() - start
    del rows
    start = time.perf_counter()
    result = dyad.build_dyad(n, dim, s, points)
    end_to_end = time.perf_counter() - start
    # The first allocation of a tracked object from here on would start this
    # collection of the result's new lists and tuples: time it before any.
    start = time.perf_counter()
    gc.collect(0)
    young_collection = time.perf_counter() - start
    with open("/proc/self/statm") as f:
        rss_after = int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    total_ids = sum(len(a) + len(b) for a, b in result)
    print(json.dumps({"end_to_end": end_to_end, "build_points": build_points, "peak_rss": peak,
                      "rss_after": rss_after, "young_collection": young_collection,
                      "pairs": len(result), "total_ids": total_ids}))


def child_python_floor(total_ids):
    start = time.perf_counter()
    ids = list(range(10**9, 10**9 + total_ids))
    elapsed = time.perf_counter() - start
    print(json.dumps({"python_floor": elapsed, "check": len(ids)}))


# ---- the run -----------------------------------------------------------------

def measure(case, tmp):
    shape, n, dim, s = case
    path = os.path.join(tmp, f"{shape}-{n}-{dim}.bin")
    make_points(shape, n, dim, path)
    args = [path, str(n), str(dim), repr(s)]
    runs = [run_json([BINARY, "driver", *args]) for _ in range(3)]
    stages = run_json([BINARY, "stages", *args])
    row = {"case": shape, "n": n, "dim": dim, "s": s, "pairs": runs[0]["pairs"],
           "total_ids": runs[0]["total_ids"], "core": min(r["core"] for r in runs),
           "core_floor": min(r["floor_sort"] + r["floor_ids"] for r in runs),
           "sort": stages["sort"], "tree": stages["tree"], "search": stages["search"]}
    row["core_ratio"] = row["core"] / row["core_floor"]
    python_bytes = row["total_ids"] * 40 + row["pairs"] * 220
    if python_bytes > PYTHON_BUDGET:
        row["note"] = f"end to end skipped: its result would take about {python_bytes / GIB:.0f} GiB"
        return row
    # Timings on a shared machine scatter; the best of several fresh runs is
    # the steadiest estimate of what the code costs.
    repeats = 3 if row["total_ids"] > 10**8 else 5
    e2e = min((run_json([sys.executable, __file__, "--child", "end-to-end", *args]) for _ in range(repeats)),
              key=lambda r: r["end_to_end"])
    assert (e2e["pairs"], e2e["total_ids"]) == (row["pairs"], row["total_ids"])
    floors = [run_json([sys.executable, __file__, "--child", "python-floor", str(row["total_ids"])])
              for _ in range(1 if row["total_ids"] > 10**8 else 5)]
    row.update({k: e2e[k] for k in ("end_to_end", "build_points", "peak_rss", "rss_after",
                                    "young_collection")})
    row["python_floor"] = min(f["python_floor"] for f in floors)
    row["python_ratio"] = (row["end_to_end"] - row["core"]) / row["python_floor"]
    row["peak_ratio"] = row["peak_rss"] / row["rss_after"]
    return row


COLUMNS = [
    ("case", "case", "{}"), ("n", "n", "{:,}"), ("dim", "dim", "{}"), ("s", "s", "{:g}"),
    ("pairs", "pairs", "{:,}"), ("total_ids", "ids", "{:,}"),
    ("core", "core s", "{:.3f}"), ("sort", "sort", "{:.3f}"), ("tree", "tree", "{:.3f}"),
    ("search", "search", "{:.3f}"), ("core_floor", "core floor", "{:.3f}"),
    ("core_ratio", "core / floor", "{:.2f}"),
    ("end_to_end", "build_dyad s", "{:.3f}"), ("python_floor", "py floor", "{:.3f}"),
    ("python_ratio", "(e2e-core) / py floor", "{:.2f}"),
    ("young_collection", "gc after", "{:.3f}"), ("build_points", "points s", "{:.3f}"),
    ("peak_rss", "peak GiB", "{:.2f}"), ("rss_after", "after GiB", "{:.2f}"),
    ("peak_ratio", "peak / after", "{:.2f}"),
]


def cell(row, key, fmt):
    if key not in row:
        return "—"
    value = row[key]
    if key in ("peak_rss", "rss_after"):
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
    notes = [f"- {r['case']} n={r['n']:,} dim={r['dim']}: {r['note']}" for r in rows if "note" in r]
    return "\n".join(lines + ([""] + notes if notes else [])) + "\n"


def plot(rows, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    series = sorted((r for r in rows if r["case"] == "uniform" and r["dim"] == 2 and r["s"] == 2.0),
                    key=lambda r: r["n"])
    fig, ax = plt.subplots(figsize=(7, 5), dpi=120)
    for key, label, style in [("core", "core (run_dyad)", "o-"), ("core_floor", "core floor", "o--"),
                              ("end_to_end", "build_dyad end to end", "s-"),
                              ("python_floor", "Python floor", "s--")]:
        pts = [(r["n"], r[key]) for r in series if key in r]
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
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        kind, *rest = args.child
        if kind == "end-to-end":
            child_end_to_end(rest[0], int(rest[1]), int(rest[2]), float(rest[3]))
        else:
            child_python_floor(int(rest[0]))
        return
    build_binary()
    os.makedirs(RESULTS, exist_ok=True)
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        for case in cases(args.quick):
            row = measure(case, tmp)
            rows.append(row)
            print(f"{row['case']} n={row['n']:,} dim={row['dim']} s={row['s']:g}: core {row['core']:.3f} s, "
                  f"end to end {row.get('end_to_end', float('nan')):.3f} s", flush=True)
    command = "python bench/run.py" + (" --quick" if args.quick else "")
    text = table(rows, command)
    with open(os.path.join(RESULTS, "table.md"), "w") as f:
        f.write(text)
    with open(os.path.join(RESULTS, "results.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=[k for k, _, _ in COLUMNS] + ["note"])
        writer.writeheader()
        writer.writerows(rows)
    plot(rows, os.path.join(RESULTS, "time_vs_n.png"))
    print()
    print(text)


if __name__ == "__main__":
    main()
