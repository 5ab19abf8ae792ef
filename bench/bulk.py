"""Bulk loading: add_object_many against add_object per object and against sqlite3.

    PYTHONPATH=build /usr/bin/python3 bench/bulk.py [--n 1000000] [--runs 3]

The objects are the synthetic set of common.py: seven attributes (int, float,
str, bool, a list of two strings, a list of two floats, a nested Indexable
shared by 1,000 holders).
Three ways to load them, each run in a fresh process so that one's memory
neither helps nor hurts the next:

  add_object_many  Index().add_object_many(objs)
  add_object       idx.add_object(o) for every object
  sqlite3          executemany into an in-memory table, the lists in side
                   tables (pos, value), the nested object in its own table with
                   an id column in the main table, then one index per column
                   (the same schema as compare.py, every column indexed)

Times are medians of --runs fresh processes (elapsed and CPU; the collector
off); add_object_many may use a second core, so both are reported;
memory is the RSS growth of the load (peak from VmHWM after resetting it, and
what stays afterwards), from the last run. The objects exist before the
measurement starts, so the figures are the index's own cost.
"""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
from common import MemoryProbe, NoGC, median  # noqa: E402

METHODS = ("add_object_many", "add_object", "sqlite3")
ALL_COLUMNS = {"i", "f", "s", "b", "tags", "nums", "owner.name"}


def load(method, ds):
    if method == "add_object_many":
        from Quillon import Index
        idx = Index()
        idx.add_object_many(ds.objs)
        return idx
    if method == "add_object":
        from Quillon import Index
        idx = Index()
        add = idx.add_object
        for o in ds.objs:
            add(o)
        return idx
    from engines import SqliteEngine
    e = SqliteEngine()
    e.load(ds, ALL_COLUMNS)
    return e


def probe(method, n):
    """Runs in a fresh process: one load, reported as JSON."""
    ds = common.synthetic(n)
    with MemoryProbe() as m, NoGC():
        c = time.process_time()
        t = time.perf_counter()
        kept = load(method, ds)
        wall = time.perf_counter() - t
        cpu = time.process_time() - c
    del kept
    print(json.dumps({"wall": wall, "cpu": cpu, "peak_kib": m.peak, "retained_kib": m.retained,
                      "exact_peak": m.exact_peak, "n": len(ds)}))


def run_probe(method, n):
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--probe", method, "--n", str(n)],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"probe {method} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=3, help="fresh processes per method")
    ap.add_argument("--clock", choices=("cpu", "wall"), default="wall",
                    help="time of the ratio column (default: elapsed time, what a caller waits for); "
                         "the targets are reported under both")
    ap.add_argument("--probe", metavar="METHOD", choices=METHODS, help=argparse.SUPPRESS)
    args = ap.parse_args()
    common.require_module()
    if args.probe:
        probe(args.probe, args.n)
        return 0

    started = time.perf_counter()
    print(f"bulk loading {args.n:,} objects (int, float, str, bool, list of 2 str, shared nested object); "
          f"median of {args.runs} fresh processes per method; {common.load_average()}")
    res = {m: [] for m in METHODS}
    for _ in range(args.runs):
        for m in METHODS:  # in turn, so a burst of load elsewhere hits every method alike
            res[m].append(run_probe(m, args.n))
    med = {m: {k: median([r[k] for r in rs]) for k in ("wall", "cpu")} for m, rs in res.items()}
    last = {m: rs[-1] for m, rs in res.items()}
    base = med["add_object_many"][args.clock]

    print(f"\n{'method':16s} {'wall s':>8s} {'CPU s':>8s} {'x many':>8s} {'us/obj':>8s} "
          f"{'peak MiB':>9s} {'kept MiB':>9s} {'peak B/obj':>11s} {'kept B/obj':>11s}")
    for m in METHODS:
        p, t = last[m], med[m]
        n = max(p["n"], 1)
        print(f"{m:16s} {t['wall']:8.2f} {t['cpu']:8.2f} {t[args.clock] / base:7.2f}x "
              f"{t[args.clock] * 1e6 / n:8.2f} {common.fmt_mib(p['peak_kib'])} {common.fmt_mib(p['retained_kib'])} "
              f"{p['peak_kib'] * 1024 / n:11.0f} {p['retained_kib'] * 1024 / n:11.0f}")
    if not last["add_object_many"]["exact_peak"]:
        print("(VmHWM could not be reset: peaks include the data set's own construction)")
    for m in METHODS:
        print(f"  {m} runs ({args.clock} s): " + ", ".join(f"{r[args.clock]:.2f}" for r in res[m]))

    for clock in ("wall", "cpu"):
        many = med["add_object_many"][clock]
        one, sql = med["add_object"][clock], med["sqlite3"][clock]
        print(f"\ntargets ({'elapsed' if clock == 'wall' else 'CPU'} time):")
        print(f"  add_object_many at least 3x faster than add_object per object: "
              f"{'yes' if one >= 3 * many else 'NO'} ({one / many:.2f}x)")
        print(f"  add_object_many no slower than sqlite3: {'yes' if many <= sql else 'NO'} "
              f"(sqlite3/add_object_many {sql / many:.2f}x)")
    print("(add_object_many indexes independent attributes on a second thread when a core is free, "
          "so its CPU time exceeds its elapsed time)")
    print(f"total {time.perf_counter() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
