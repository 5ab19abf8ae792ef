"""Memory per object and per structure, assignment costs and bulk-load CPU.

    PYTHONPATH=build python3 bench/memory.py [--n 1000000] [--no-debian]

Three parts, each load in a fresh process (so one's freed memory neither
helps nor hurts the next; see common.MemoryProbe):

  memory        kept and peak RSS per object of one Index over all objects
                (add_object_many), of sqlite3 (in memory, the schema of
                engines.SqliteEngine with an index on every column) and of a
                pandas DataFrame (engines.PandasEngine, exploded list series
                included), on the synthetic set and on Debian's packages;
                then Quillon's own count by structure
                (Quillon._internal.memory_report), against the kept RSS;
  assignment    median ns of `obj.x = v` for an object held by no index, by
                one and by two indexes, for an int, a float, a short str, a
                bool and a two-element list, each alternating between two
                values so every assignment changes the value;
  bulk CPU      add_object_many's CPU time against pandas building a
                DataFrame from the same objects (one dict of attributes per
                object, as a pandas user holding objects would), and its
                peak/kept memory ratio.

Targets: kept memory per object at most sqlite3's; an assignment through one
index at most 1 us, 3 us for a list of 2 (each further index as much more); add_object_many
CPU at most pandas'; peak at most 1.5 x kept.
"""

import argparse
import json
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
from common import MemoryProbe, NoGC, median  # noqa: E402

ENGINES = ("Quillon", "sqlite3", "pandas")
STRUCTURES = (
    ("number_slices", "numbers: bit slices"),
    ("number_order", "numbers: key order"),
    ("nans", "numbers: nan set"),
    ("string_positions", "strings: positional bitmap"),
    ("string_dictionary", "strings: sorted dictionary"),
    ("string_empties", "strings: empties"),
    ("string_grams", "strings: grams of long text"),
    ("booleans", "booleans"),
    ("exact", "exact map"),
    ("elements", "element tables"),
    ("paths", "nested relation (paths)"),
    ("items", "item tables"),
    ("members", "member bitmaps"),
    ("maps", "attribute tables"),
)
# (label, attribute, two values) of the assignment part.
ASSIGNMENTS = (
    ("int", "i", 1001, 1002),
    ("float", "f", 1001.5, 1002.5),
    ("short str", "s", "assigned", "assignee"),
    ("bool", "b", True, False),
    ("list of 2", "nums", [1001.5, 1002.5], [1003.5, 1004.5]),
)
ASSIGN_TARGET_NS = 1000
# A container replaces its elements: the target per index of a list of 2.
ASSIGN_TARGET_NS_BY_LABEL = {"list of 2": 3000}


def dataset(which, n):
    if which == "debian":
        return common.debian()
    if which == "debian16":
        return common.replicated(common.debian(), 16)
    if which == "orders":
        return common.orders(n)
    return common.synthetic(n)


CHAIN_LEVELS = 100_000
CHAIN_TARGET_BYTES = 1024  # index per level
CHAIN_TARGET_S = 1.0


def probe_chain(levels):
    """A chain o.next.next... of `levels` nested objects, each with a number
    and a name, indexed from its head: time, kept RSS and memory_report."""
    import Quillon._internal as internal
    from Quillon import Index, Indexable
    tail = Indexable(v=0, name="tail")
    head = tail
    for k in range(1, levels):
        head = Indexable(v=k, name=f"n{k}", next=head)
    common.release_free_memory()
    with MemoryProbe() as m, NoGC():
        c, t = time.process_time(), time.perf_counter()
        index = Index()
        index.add_object(head)
        cpu, wall = time.process_time() - c, time.perf_counter() - t
    print(json.dumps({"n": levels, "cpu": cpu, "wall": wall, "kept_kib": m.retained,
                      "report": internal.memory_report(index)}))


def every_column(ds):
    """Every attribute path of the data set: sqlite3 indexes all of them."""
    cols = set(ds.scalars) | set(ds.lists)
    for a, (_, ncols) in ds.nested.items():
        cols.update(f"{a}.{c}" for c in ncols)
    return cols


def records(ds):
    """One dict of attributes per object, read from the objects."""
    names = list(ds.scalars) + list(ds.lists) + list(ds.nested)
    return [{a: getattr(o, a) for a in names} for o in ds.objs]


# --- probes (each in a fresh process) ---------------------------------------

def probe_load(engine, which, n):
    import Quillon._internal as internal  # noqa: F401  (imported before the load)
    if engine == "pandas":
        import pandas  # noqa: F401
    ds = dataset(which, n)
    common.release_free_memory()
    out = {"n": len(ds)}
    with MemoryProbe() as m, NoGC():
        c, t = time.process_time(), time.perf_counter()
        if engine == "Quillon":
            from Quillon import Index
            kept = Index()
            kept.add_object_many(ds.objs)
        elif engine == "sqlite3":
            from engines import SqliteEngine
            kept = SqliteEngine()
            kept.load(ds, every_column(ds))
        else:
            from engines import PandasEngine
            kept = PandasEngine()
            kept.load(ds, set())
        out["cpu"], out["wall"] = time.process_time() - c, time.perf_counter() - t
    out.update(peak_kib=m.peak, kept_kib=m.retained, exact_peak=m.exact_peak)
    if engine == "Quillon":
        out["report"] = internal.memory_report(kept)
    if engine == "pandas":
        # The CPU of a DataFrame built from the objects themselves.
        del kept
        common.release_free_memory()
        import pandas as pd
        with NoGC():
            c = time.process_time()
            pd.DataFrame(records(ds))
            out["records_cpu"] = time.process_time() - c
    print(json.dumps(out))


def time_assignments(objs, attr, a, b, batch=1000, batches=21):
    """Median ns of one assignment, over batches of `batch` distinct objects.

    The calling thread's CPU time: on a shared machine the elapsed time of a
    batch also counts the slices other processes took (the load is printed).
    Nothing here runs on another thread."""
    rng = random.Random(7)
    sample = rng.sample(objs, min(len(objs), batch * batches))
    for o in sample:  # every object starts at value a: each timed assignment changes it
        setattr(o, attr, a)
    out = []
    with NoGC():
        for k in range(0, len(sample), batch):
            part = sample[k:k + batch]
            t = time.thread_time_ns()
            for o in part:
                setattr(o, attr, b)
            out.append((time.thread_time_ns() - t) / len(part))
    return median(out)


def probe_assign(n):
    from Quillon import Index, Indexable
    ds = common.synthetic(n)
    # Copies held by no index: the cost of an assignment without any index.
    free = [Indexable(**{attr: getattr(o, attr) for _, attr, *_ in ASSIGNMENTS}) for o in ds.objs[:30_000]]
    res = {label: {} for label, *_ in ASSIGNMENTS}
    for label, attr, a, b in ASSIGNMENTS:
        res[label]["no index"] = time_assignments(free, attr, a, b)
    first = Index()
    first.add_object_many(ds.objs)
    for label, attr, a, b in ASSIGNMENTS:
        res[label]["1 index"] = time_assignments(ds.objs, attr, a, b)
    second = Index()
    second.add_object_many(ds.objs)
    for label, attr, a, b in ASSIGNMENTS:
        res[label]["2 indexes"] = time_assignments(ds.objs, attr, a, b)
    del first, second
    print(json.dumps(res))


def run(*args):
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), *map(str, args)],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"probe {args} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


# --- report ---------------------------------------------------------------

def per_obj(kib, n):
    return kib * 1024 / max(n, 1)


def report_memory(which, res):
    n = res["Quillon"]["n"]
    print(f"\n{which}: {n:,} objects; RSS growth of the load, per object")
    print(f"  {'engine':10s} {'kept B':>8s} {'peak B':>8s} {'peak/kept':>10s} {'CPU s':>7s} {'wall s':>7s}")
    for e in ENGINES:
        r = res[e]
        print(f"  {e:10s} {per_obj(r['kept_kib'], n):8.0f} {per_obj(r['peak_kib'], n):8.0f} "
              f"{r['peak_kib'] / max(r['kept_kib'], 1):10.2f} {r['cpu']:7.2f} {r['wall']:7.2f}")
    rep = res["Quillon"]["report"]
    kept = res["Quillon"]["kept_kib"] * 1024
    total = sum(rep.values())
    print(f"\n  Quillon by structure (memory_report; share of the kept RSS {kept / 2**20:.1f} MiB)")
    print(f"  {'structure':30s} {'MiB':>8s} {'B/obj':>7s} {'share':>6s}")
    for key, label in STRUCTURES:
        v = rep.get(key, 0)
        print(f"  {label:30s} {v / 2**20:8.1f} {v / n:7.1f} {100 * v / max(kept, 1):5.1f}%")
    rest = kept - total
    print(f"  {'not in the report':30s} {rest / 2**20:8.1f} {rest / n:7.1f} {100 * rest / max(kept, 1):5.1f}%")
    print("  (not in the report: per-object registration with the index, allocator slack and "
          "freed-but-held pages)")


def report_targets(which, res):
    n = res["Quillon"]["n"]
    q, s, p = res["Quillon"], res["sqlite3"], res["pandas"]
    lines = [
        (f"kept memory at most sqlite3's ({per_obj(q['kept_kib'], n):.0f} vs {per_obj(s['kept_kib'], n):.0f} B/obj)",
         q["kept_kib"] <= s["kept_kib"]),
        (f"add_object_many CPU at most pandas' DataFrame from the objects "
         f"({q['cpu']:.2f} vs {p['records_cpu']:.2f} s, {q['cpu'] / p['records_cpu']:.2f}x)",
         q["cpu"] <= p["records_cpu"]),
        (f"peak at most 1.5x kept ({q['peak_kib'] / max(q['kept_kib'], 1):.2f}x)",
         q["peak_kib"] <= 1.5 * q["kept_kib"]),
    ]
    print(f"\n  targets ({which}):")
    for text, ok in lines:
        print(f"    {'yes' if ok else 'NO '}  {text}")
    if not q["exact_peak"]:
        print("    (VmHWM could not be reset: peaks include the data set's construction)")


def report_chain(res):
    n, rep = res["n"], res["report"]
    total = sum(rep.values())
    print(f"\nchain of {n:,} nested objects (o.next.next...), indexed from its head")
    print(f"  time {res['cpu']:.2f} s CPU, {res['wall']:.2f} s wall; kept RSS {per_obj(res['kept_kib'], n):.0f} B "
          f"and memory_report {total / n:.0f} B per level")
    print(f"  {'structure':30s} {'B/level':>8s}")
    for key, label in STRUCTURES:
        if rep.get(key, 0):
            print(f"  {label:30s} {rep[key] / n:8.0f}")
    print("  targets:")
    print(f"    {'yes' if total / n <= CHAIN_TARGET_BYTES else 'NO '}  at most {CHAIN_TARGET_BYTES} B of index per level "
          f"({total / n:.0f})")
    print(f"    {'yes' if res['wall'] <= CHAIN_TARGET_S else 'NO '}  indexed in at most {CHAIN_TARGET_S:.0f} s "
          f"({res['wall']:.2f})")


def report_assign(res):
    print("\nassignment `obj.x = v`, median CPU ns (batches of 1,000 distinct objects, value changes every time)")
    cols = ("no index", "1 index", "2 indexes")
    print(f"  {'value':10s} " + " ".join(f"{c:>10s}" for c in cols) + f" {'target 1/2':>12s}")
    for label, *_ in ASSIGNMENTS:
        r = res[label]
        one, two = r["1 index"], r["2 indexes"]
        target = ASSIGN_TARGET_NS_BY_LABEL.get(label, ASSIGN_TARGET_NS)
        ok = one <= target and two <= 2 * target
        print(f"  {label:10s} " + " ".join(f"{r[c]:10.0f}" for c in cols)
              + f" {target:>5d}/{2 * target:<5d} {'yes' if ok else 'NO'}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", type=int, default=1_000_000, help="synthetic objects")
    ap.add_argument("--no-debian", action="store_true", help="skip Debian's package database")
    ap.add_argument("--probe", nargs="+", help=argparse.SUPPRESS)
    args = ap.parse_args()
    common.require_module()
    if args.probe:
        if args.probe[0] == "assign":
            probe_assign(args.n)
        elif args.probe[0] == "chain":
            probe_chain(args.n)
        else:
            probe_load(args.probe[0], args.probe[1], args.n)
        return 0

    started = time.perf_counter()
    print(f"memory and assignment costs; {common.load_average()}")
    sets = ["synthetic", "orders"] if args.no_debian else ["synthetic", "orders", "debian", "debian16"]
    for which in sets:
        try:
            res = {e: run("--probe", e, which, "--n", args.n) for e in ENGINES}
        except RuntimeError as e:
            if which.startswith("debian"):
                print(f"\n{which}: skipped ({str(e).strip().splitlines()[-1]})")
                continue
            raise
        report_memory(which, res)
        report_targets(which, res)
    report_chain(run("--probe", "chain", "--n", CHAIN_LEVELS))
    report_assign(run("--probe", "assign", "--n", args.n))
    print(f"\ntotal {time.perf_counter() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
