"""The same questions asked of Quillon and of every peer a Python user would try.

    PYTHONPATH=build python3 bench/compare.py [--n 1000000] [--runs 5] [--scale]

Four data sets (--sets): Debian's package database (`apt-cache dumpavail`,
about 64,000 packages; skipped where apt-cache is missing), the same records
replicated 16 times (about 1,000,000 objects, each value held by 16 times the
objects: ranges over repeated ints), a set of --n orders shaped like a shop's
records (repeated and distinct ints, floats, dates as ints, e-mails, a list of
tags, a nested object per order with a city and a code) and a synthetic set of
--n objects (see common.py); the orders and the synthetic set also run at
100,000 objects so that the selective questions' cost can be seen next to the
size. `--scale` adds a run at 10,000,000 objects
(about 25 minutes and 20 GiB; engines are then loaded one at a time).

Each question is written once in a small neutral form and translated for every
engine (engines.py): Quillon, sqlite3, duckdb, polars, pandas, ducks' Dex and
FrozenDex, littletable and a list comprehension. Quillon holds the data set's
Indexable objects; every peer and the list comprehension hold the same values
as slotted dataclass objects (common.records), as a user without Quillon would
write them, so no peer pays for attribute reads through Indexable. The tables
show each engine's object cost beside its times: bytes and construction time
per object, measured on up to 100,000 objects built from the same values. An
engine without a native way to ask a question shows "n/a". Every engine returns
the Python list of the matching objects and the timing includes building it;
answers are compared as sets of object positions and any disagreement makes
the run exit with status 1.

Times are medians of --runs runs after an untimed warm-up (3 runs when one
takes more than 0.1 s; a call under a millisecond is repeated to about 2 ms a
run and the run divided), collector off, CPU time of the whole process (the
column engines compute on worker threads). Loading is timed once per engine,
with its memory (RSS growth and peak, see common.py).

Writes bench/out/compare.png: every peer's time divided by Quillon's, per question.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
from common import MemoryProbe, NoGC, median, per_call_us, timed  # noqa: E402
from engines import ENGINE_NAMES, ENGINES, missing_modules, used_attrs  # noqa: E402

SHORT = {"ducks.Dex": "Dex", "ducks.FrozenDex": "FrozenDex"}
SELECTIVE = 0.01        # under 1% hits
SELECTIVE_TARGET = 5.0  # times faster than the best peer
SLOW_CALL = 0.1         # seconds: a call this slow is timed 3 times, not --runs
SHORT_RUN = 2e-3        # seconds: a run of calls under a millisecond repeats them to this
SCALE_SIZES = (100_000, 1_000_000, 10_000_000)
# Bytes per object of the largest engine on the synthetic set (Quillon's index
# and its load's peak), for the memory check before a large run.
INDEX_BYTES_PER_OBJECT = 1000
# Engines loaded one at a time from this size on, so that only one holds memory.
ENGINE_MAJOR_FROM = 5_000_000
# At the largest size the Python-level scans take minutes per question and the
# B-tree Dex most of the memory: they are left out unless --engines names them.
BIG_DEFAULT_ENGINES = ("Quillon", "sqlite3", "duckdb", "polars", "pandas", "ducks.FrozenDex", "listcomp")


# Loading order: the engines with allocators of their own (DuckDB's buffer
# manager, polars' jemalloc) return freed memory to the system with a delay,
# which would show as a negative RSS growth of whichever engine loads next;
# they load last. The tables keep the order of ENGINE_NAMES.
LOAD_ORDER = ("Quillon", "sqlite3", "pandas", "ducks.Dex", "ducks.FrozenDex", "littletable",
              "listcomp", "duckdb", "polars")


def short(name):
    return SHORT.get(name, name)


# --- questions ------------------------------------------------------------

def debian_questions(ds):
    return [
        ("equality", ("eq", "section", "python")),
        ("range", ("bt", "installed_size", 100_000, 200_000)),
        ("range, narrow", ("bt", "installed_size", 1000, 1012)),
        ("range, top-heavy", ("bt", "installed_size", 0, 230)),
        ("range, size", ("bt", "size", 100_000, 130_000)),
        ("prefix", ("prefix", "name", "python3-django")),
        ("prefix, narrow", ("prefix", "name", "libreoffice-l10n-")),
        ("prefix, top-heavy", ("prefix", "name", "lib")),
        ("suffix", ("suffix", "name", "-doc")),
        ("substring", ("contains", "description", "SQLite")),
        ("list member", ("eq", "depends", "libsqlite3-0")),
        ("nested path", ("eq", "maintainer.name", "Debian Python Team")),
        ("in_", ("in", "priority", ["required", "important"])),
        ("and/or/not", ("or", ("eq", "essential", True),
                        ("and", ("eq", "tags", "role::shared-lib"),
                         ("not", ("eq", "section", "libs"))))),
        ("keywords", ("kw", {"section": "utils", "priority": "required"})),
    ]


def synthetic_questions(ds):
    n = max(len(ds), 1)
    # The narrow questions keep about 100 hits at every size: uniform floats in
    # [0, 1000) (two per object in nums), random lower-case letters in s.
    width = 1000.0 * 100 / n
    plen = max(1, round(math.log(max(n / 100, 1)) / math.log(26)))
    some_s = ds.scalars["s"][n // 2] if len(ds) else "abc"
    return [
        ("equality", ("eq", "i", 500)),
        ("range", ("bt", "f", 250.0, 300.0)),
        ("range, narrow", ("bt", "f", 500.0, 500.0 + width)),
        ("range, top-heavy", ("bt", "f", 100.0, 550.0)),
        ("prefix", ("prefix", "s", "ab")),
        ("prefix, narrow", ("prefix", "s", some_s[:plen])),
        ("suffix", ("suffix", "s", "yz")),
        ("substring", ("contains", "s", "ok")),
        ("list member", ("eq", "tags", ds.vocab[17])),
        ("list range, narrow", ("bt", "nums", 500.0, 500.0 + width / 2)),
        ("nested path", ("eq", "owner.name", ds.owner_names[42])),
        ("in_", ("in", "i", [7, 77, 777])),
        ("and/or/not", ("and", ("eq", "b", True),
                        ("or", ("lt", "i", 10), ("prefix", "s", "zz")),
                        ("not", ("eq", "tags", ds.vocab[1])))),
        ("keywords", ("kw", {"i": 5, "b": True})),
        ("equality, broad", ("eq", "b", True)),
    ]


def orders_questions(ds):
    day0 = common.ORDER_DAY0 + 400
    ts0 = day0 * 86_400
    city = ds.cities[1234]
    email = ds.emails[len(ds.emails) // 3] if ds.emails else "x"
    return [
        ("equality, int", ("eq", "customer", 777)),
        ("equality, e-mail", ("eq", "email", email)),
        ("range, day (repeat)", ("bt", "day", day0, day0 + 29)),
        ("range, ts (unique)", ("bt", "ts", ts0, ts0 + 30 * 86_400 - 1)),
        ("range narrow, day", ("bt", "day", day0, day0)),
        ("range narrow, ts", ("bt", "ts", ts0, ts0 + 86_399)),
        ("range, qty (20 values)", ("bt", "qty", 3, 4)),
        ("range narrow, amount", ("bt", "amount", 50.0, 50.2)),
        ("range narrow, order_no", ("bt", "order_no", 1_000_000 + len(ds) // 2, 1_000_000 + len(ds) // 2 + 99)),
        ("prefix, e-mail", ("prefix", "email", "ab")),
        ("suffix, e-mail", ("suffix", "email", "@mail-07.example")),
        ("list member", ("eq", "tags", "tag-07")),
        ("nested path", ("eq", "shipping.city", city)),
        ("nested prefix, broad", ("prefix", "shipping.code", "C")),
        ("nested prefix", ("prefix", "shipping.code", "C12")),
        ("in_", ("in", "status", ["cancelled", "returned"])),
        ("and/not, broad parts", ("and", ("not", ("eq", "status", "cancelled")),
                                  ("bt", "qty", 1, 15), ("eq", "day", day0 + 3))),
        ("and, nested narrow", ("and", ("bt", "amount", 20.0, 200.0), ("eq", "shipping.city", city))),
        ("keywords", ("kw", {"customer": 777, "status": "paid"})),
    ]


def questions_of(ds):
    if ds.name.startswith("debian"):
        return debian_questions(ds)
    return orders_questions(ds) if ds.name == "orders" else synthetic_questions(ds)


def used_by(questions):
    used = set()
    for _, q in questions:
        used_attrs(q, used)
    return used


def make_dataset(which, n):
    if which == "debian":
        return common.debian()
    return common.orders(n) if which == "orders" else common.synthetic(n)


# --- measuring ------------------------------------------------------------

def load_engine(name, ds, used, questions=()):
    """(engine, load figures): time and memory of one load in this process."""
    common.release_free_memory()
    e = ENGINES[name]()
    e.questions = [q for _, q in questions]  # what an engine may index for (ducks' reversed keys)
    with MemoryProbe() as m:
        wall, cpu, _ = timed(lambda: e.load(ds, used))
    return e, {"wall": wall, "cpu": cpu, "peak_kib": m.peak, "retained_kib": m.retained,
               "exact_peak": m.exact_peak, "n": len(ds)}


def time_calls(fn, runs):
    """(samples [(wall, cpu)] per call, result): a warm-up, then runs timed runs (3 when one
    call takes > 0.1 s: the slow scans are tens of times off the others, and their runs are
    most of a run's time). A call under a millisecond is repeated within each run (to about
    SHORT_RUN) and the run's time divided: single calls of a few microseconds measured the
    state the last load or question left the caches and allocators in (an equality over 1M
    orders took 2 to 12 us by call for either engine) more than the call."""
    wall, cpu, res = timed(fn)
    slowest = max(wall, cpu)
    if slowest > SLOW_CALL:
        runs = min(runs, 3)
    reps = 1 if slowest >= 1e-3 else min(1000, max(1, int(SHORT_RUN / max(slowest, 1e-7))))

    def run():
        for _ in range(reps - 1):
            fn()
        return fn()

    samples = []
    for _ in range(runs):
        wall, cpu, res = timed(run)
        samples.append((wall / reps, cpu / reps))
    return samples, res


def position_set(objs, position):
    """The positions in the data set of the objects found (-1 for a stranger)."""
    return {position.get(id(o), -1) for o in objs}


def run_dataset(ds, args, names, engine_major, fixed_cost=False):
    """Loads the engines, asks every question; returns the result record (with
    Quillon's cost per call when fixed_cost is set)."""
    questions = questions_of(ds)
    used = used_by(questions)
    n, runs = len(ds), args.runs
    how = "engines loaded one at a time" if engine_major else (
        "interleaved (one run of each engine in turn)" if args.interleave
        else "after one untimed warm-up run, consecutively per engine, short calls repeated")
    print(f"\n== {ds.name}: {n:,} objects; median of {runs} runs, {how}; {common.load_average()} ==",
          flush=True)
    samples = {label: {} for label, _ in questions}
    hits, failures, loads = {}, [], {}
    ref = {}
    costs = common.object_costs(ds)
    common.release_free_memory()
    # The peers' records: same values, slotted dataclasses; answers are
    # compared by position, since each engine returns its own objects.
    peer_ds = ds.with_objs(common.records(ds))
    positions = {"Quillon": {id(o): k for k, o in enumerate(ds.objs)},
                 "peers": {id(o): k for k, o in enumerate(peer_ds.objs)}}

    def data_of(name):
        return ds if name == "Quillon" else peer_ds

    def check(label, name, res):
        got = position_set(res, positions["Quillon" if name == "Quillon" else "peers"])
        if name == "Quillon":
            ref[label] = got
            hits[label] = len(res)
            if len(got) != len(res):
                failures.append(f"{ds.name}/{label}: Quillon returned duplicates")
            return
        want = ref[label]
        if got != want or len(res) != len(got):
            failures.append(f"{ds.name}/{label}: {name} found {len(res)} "
                            f"({len(got - want)} not in Quillon's answer), Quillon {len(want)} "
                            f"({len(want - got)} not in {name}'s)")

    load_order = sorted(names, key=LOAD_ORDER.index)
    if engine_major:
        for name in load_order:
            e, loads[name] = load_engine(name, data_of(name), used, questions)
            print(f"  {name}: loaded in {loads[name]['wall']:.1f} s", flush=True)
            for label, q in questions:
                fn = e.prepare(q)
                if fn is None:
                    samples[label][name] = None
                    continue
                samples[label][name], res = time_calls(fn, runs)
                check(label, name, res)
                del res
            del e, fn
            common.release_free_memory()
    else:
        engines = {}
        for name in load_order:
            engines[name], loads[name] = load_engine(name, data_of(name), used, questions)
        engines = {name: engines[name] for name in names}
        for label, q in questions:
            fns = {name: e.prepare(q) for name, e in engines.items()}
            for name, fn in fns.items():
                if fn is None:
                    samples[label][name] = None
            live = [name for name, fn in fns.items() if fn is not None]
            if args.interleave:
                results = {}
                for name in live:
                    _, _, results[name] = timed(fns[name])
                    samples[label][name] = []
                for _ in range(runs):
                    for name in live:
                        wall, cpu, results[name] = timed(fns[name])
                        samples[label][name].append((wall, cpu))
                for name in live:
                    check(label, name, results[name])
                del results
            else:
                for name in live:
                    samples[label][name], res = time_calls(fns[name], runs)
                    check(label, name, res)
                    del res
            if args.plans and "sqlite3" in engines:
                print(f"   sqlite plan [{label}]: {engines['sqlite3'].plan(q)}")
        if fixed_cost:
            fixed = fixed_costs(ds, args, engines["Quillon"], engines.get("sqlite3"))
        del engines
        common.release_free_memory()

    rows = []
    for label, q in questions:
        ms = {}
        for k, clock in enumerate(("wall", "cpu")):
            ms[clock] = {name: (None if ss is None else 1000 * median([s[k] for s in ss]))
                         for name, ss in samples[label].items()}
        rows.append({"question": label, "hits": hits[label], "share": hits[label] / n if n else 0.0,
                     "wall_ms": ms["wall"], "cpu_ms": ms["cpu"], "ms": ms[args.clock]})
    del peer_ds, positions
    res = {"name": ds.name, "n": n, "rows": rows, "loads": loads, "failures": failures,
           "clock": args.clock, "engines": list(names), "objects": costs}
    print_tables(res)
    if fixed_cost and not engine_major:
        res["fixed_cost"] = fixed
        print_fixed_costs(n, fixed, args.clock)
    return res


def ratio(row, peer):
    t = row["ms"].get(peer)
    return None if t is None else t / max(row["ms"]["Quillon"], 1e-6)


def best_peer(row):
    """(peer, ratio) of the fastest peer that answered, or (None, None)."""
    rs = [(ratio(row, p), p) for p in row["ms"] if p != "Quillon" and row["ms"][p] is not None]
    if not rs:
        return None, None
    r, p = min(rs)
    return p, r


# --- printing -------------------------------------------------------------

def fmt_ms(t):
    if t is None:
        return "n/a"
    return f"{t:.3f}" if t < 10 else f"{t:.1f}" if t < 1000 else f"{t:.0f}"


def fmt_ratio(r):
    if r is None:
        return "n/a"
    if r < 0.1:
        return f"{r:.2g}x"
    return f"{r:.2f}x" if r < 10 else f"{r:.0f}x"


def print_tables(res):
    rows, names = res["rows"], res["engines"]
    peers = [p for p in names if p != "Quillon"]
    w = 10
    print(f"\n{res['name']}, {res['n']:,} objects: median {res['clock']} time per question, ms "
          "(result list included)")
    print(f"{'question':19s} {'hits':>9s} {'share':>7s} " + " ".join(f"{short(p):>{w}s}" for p in names))
    for r in rows:
        print(f"{r['question']:19s} {r['hits']:9,d} {100 * r['share']:6.2f}% "
              + " ".join(f"{fmt_ms(r['ms'][p]):>{w}s}" for p in names))
    costs = res.get("objects")  # absent from runs saved before the peers held records
    if costs:
        kind = {p: ("Indexable" if p == "Quillon" else "dataclass") for p in names}
        print(f"{'object, bytes':19s} {'':9s} {'':7s} "
              + " ".join(f"{costs[kind[p]]['bytes']:>{w}.0f}" for p in names))
        print(f"{'object, build µs':19s} {'':9s} {'':7s} "
              + " ".join(f"{costs[kind[p]]['us']:>{w}.2f}" for p in names))
        print(f"(objects: Quillon holds Indexable objects, every other engine slotted dataclasses "
              f"of the same values; per object, RSS growth and CPU time of building "
              f"{costs['Indexable']['n']:,} of them)")
    print(f"\n{res['name']}, {res['n']:,} objects: peer time / Quillon time (above 1: Quillon faster)")
    print(f"{'question':19s} " + " ".join(f"{short(p):>{w}s}" for p in peers)
          + f"   {'best peer':>17s} {'target':>6s}")
    for r in rows:
        bp, br = best_peer(r)
        target = SELECTIVE_TARGET if r["share"] < SELECTIVE else 1.0
        mark = "" if bp is None or br >= target else "  MISSED"
        best = "n/a" if bp is None else f"{short(bp)} {fmt_ratio(br)}"
        print(f"{r['question']:19s} " + " ".join(f"{fmt_ratio(ratio(r, p)):>{w}s}" for p in peers)
              + f"   {best:>17s} {target:>5g}x{mark}")
    other = "wall" if res["clock"] == "cpu" else "cpu"
    print(f"\n({other} time for reference, ms)")
    for r in rows:
        print(f"{r['question']:19s} {'':9s} {'':7s} "
              + " ".join(f"{fmt_ms(r[other + '_ms'][p]):>{w}s}" for p in names))
    print_load_table(res)
    sys.stdout.flush()


def print_load_table(res):
    loads, clock = res["loads"], res["clock"]
    print(f"\nloading {res['name']} ({res['n']:,} objects), one load per engine in this process, "
          "collector off; memory = RSS growth")
    print(f"{'engine':16s} {'wall s':>8s} {'CPU s':>8s} {'vs sqlite3':>10s} {'peak MiB':>9s} "
          f"{'kept MiB':>9s} {'peak B/obj':>11s} {'kept B/obj':>11s}")
    base = loads.get("sqlite3", {}).get(clock)
    for k in res["engines"]:
        p = loads[k]
        if k == "listcomp":
            continue
        n = max(p["n"], 1)
        vs = f"{p[clock] / base:9.2f}x" if base else f"{'':10s}"
        print(f"{k:16s} {p['wall']:8.2f} {p['cpu']:8.2f} {vs} "
              f"{common.fmt_mib(p['peak_kib'])} {common.fmt_mib(p['retained_kib'])} "
              f"{p['peak_kib'] * 1024 / n:11.0f} {p['retained_kib'] * 1024 / n:11.0f}")
    if not all(p["exact_peak"] for p in loads.values()):
        print("  (VmHWM could not be reset: peaks include earlier steps)")


def check_targets(res):
    """Prints the targets and every figure that misses one; returns the misses."""
    rows = res["rows"]
    slow, short_ = [], []
    for r in rows:
        for p in r["ms"]:
            rr = ratio(r, p)
            if p == "Quillon" or rr is None:
                continue
            if rr < 1.0:
                slow.append(f"{r['question']}: {p} {fmt_ratio(rr)} "
                            f"({fmt_ms(r['ms'][p])} ms against {fmt_ms(r['ms']['Quillon'])} ms)")
        bp, br = best_peer(r)
        if r["share"] < SELECTIVE and bp is not None and br < SELECTIVE_TARGET:
            short_.append(f"{r['question']} ({r['hits']:,} hits): best peer {bp} {fmt_ratio(br)} "
                          f"({fmt_ms(r['ms'][bp])} ms against {fmt_ms(r['ms']['Quillon'])} ms)")
    print(f"\ntargets on {res['name']} ({res['n']:,} objects):")
    print("  every question at least as fast as every peer: " + ("yes" if not slow else "NO"))
    for s in slow:
        print("    " + s)
    sel = [r for r in rows if r["share"] < SELECTIVE]
    print(f"  selective questions (<1% hits: {len(sel)}) at least {SELECTIVE_TARGET:g}x faster "
          "than the best peer: " + ("yes" if not short_ else "NO"))
    for s in short_:
        print("    " + s)
    return slow + short_


def print_scale(results):
    """The synthetic questions' hits and times side by side over the sizes run."""
    syn = sorted((r for r in results if r["name"] == "synthetic"), key=lambda r: r["n"])
    if len(syn) < 2:
        return
    print("\ncost against size (synthetic set): hits, Quillon's time and the best peer's, µs"
          " (the narrow questions keep about 100 hits at every size)")
    print(f"{'':19s}" + "".join(f" | {r['n']:>10,} objects{'':26s}" for r in syn))
    print(f"{'question':19s}" + "".join(f" | {'hits':>9s} {'Quillon':>8s} {'best peer':>17s}" for _ in syn))
    for k, row in enumerate(syn[0]["rows"]):
        line = f"{row['question']:19s}"
        for r in syn:
            x = r["rows"][k]
            bp, _ = best_peer(x)
            peer = "n/a" if bp is None else f"{short(bp)} {x['ms'][bp] * 1000:.0f}"
            line += f" | {x['hits']:9,d} {x['ms']['Quillon'] * 1000:8.0f} {peer:>17s}"
        print(line)
    last, prev = syn[-1], syn[-2]
    growth = last["n"] / prev["n"]
    print(f"\ngrowth of Quillon's time from {prev['n']:,} to {last['n']:,} objects ({growth:g}x the objects):")
    for a, b in zip(prev["rows"], last["rows"]):
        print(f"  {a['question']:19s} {b['ms']['Quillon'] / max(a['ms']['Quillon'], 1e-6):6.1f}x "
              f"(hits {a['hits']:,} -> {b['hits']:,})")
    print("\nload and memory per object:")
    for r in syn:
        q = r["loads"]["Quillon"]
        print(f"  {r['n']:>11,} objects: Quillon load {q['wall']:.1f} s wall, {q['cpu']:.1f} s CPU; "
              f"kept {q['retained_kib'] * 1024 / r['n']:.0f} B/object, peak {q['peak_kib'] * 1024 / r['n']:.0f} B/object")


# --- fixed cost per call --------------------------------------------------

def fixed_costs(ds, args, q_eng, s_eng):
    """Quillon's cost per call for questions with 0 to 100 hits, next to sqlite3's."""
    n = len(ds)
    questions = [("eq s, 0 hits", ("eq", "s", "0-no-such-string")),
                 ("eq s, 1 hit", ("eq", "s", ds.scalars["s"][n // 3]))]
    for want in (10, 100):
        questions.append((f"range f, ~{want} hits", ("bt", "f", 700.0, 700.0 + 1000.0 * want / n)))
    index = q_eng.index
    out = []
    for label, q in questions:
        expr = q_eng.expr(q)
        view = index.reduced_query(expr)
        row = {"question": label, "hits": len(view.collect()),
               "reduced_query_us": per_call_us(lambda: index.reduced_query(expr), args.clock),
               "collect_us": per_call_us(view.collect, args.clock),
               "both_us": per_call_us(lambda: index.reduced_query(expr).collect(), args.clock),
               "get_by_attribute_us": None, "sqlite3_us": None}
        hits = row["hits"]
        row["list_us"] = per_call_us(lambda: list(ds.objs[:hits]), args.clock)
        if q[0] == "eq":
            kw = {q[1]: q[2]}
            row["get_by_attribute_us"] = per_call_us(lambda: index.get_by_attribute(**kw), args.clock)
        if s_eng is not None:
            row["sqlite3_us"] = per_call_us(s_eng.prepare(q), args.clock)
        out.append(row)
    return out


def print_fixed_costs(n, rows, clock):
    print(f"\nfixed cost per call on {n:,} objects ({clock} time of one call, best of 5 batches, µs; "
          "sqlite3 asked the same question through its index; list: list(objs[:hits]))")
    print(f"{'question':20s} {'hits':>5s} {'reduced_query':>14s} {'collect':>8s} {'both':>8s} "
          f"{'get_by_attr':>12s} {'sqlite3':>8s} {'sqlite3/both':>13s} {'list':>6s} {'both/list':>10s}")
    for r in rows:
        gba = "n/a" if r["get_by_attribute_us"] is None else f"{r['get_by_attribute_us']:.1f}"
        sq = r["sqlite3_us"]
        sq_s = "n/a" if sq is None else f"{sq:.1f}"
        vs = "" if sq is None else fmt_ratio(sq / r["both_us"])
        lst = r.get("list_us")  # absent from runs saved before it was measured
        lst_s, per_list = ("n/a", "") if lst is None else (f"{lst:.2f}", f"{r['both_us'] / lst:.1f}")
        print(f"{r['question']:20s} {r['hits']:5d} {r['reduced_query_us']:14.1f} {r['collect_us']:8.1f} "
              f"{r['both_us']:8.1f} {gba:>12s} {sq_s:>8s} {vs:>13s} {lst_s:>6s} {per_list:>10s}")


# --- chart ----------------------------------------------------------------

def chart(results, path):
    """One heat map per data set: questions down, peers across, peer time / Quillon time."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np
    from matplotlib.colors import TwoSlopeNorm

    heights = [0.42 * len(r["rows"]) + 1.6 for r in results]
    fig, axes = plt.subplots(len(results), 1, figsize=(13, sum(heights)), squeeze=False,
                             gridspec_kw={"height_ratios": heights})
    cmap = plt.get_cmap("RdYlGn")
    norm = TwoSlopeNorm(vmin=-1.0, vcenter=0.0, vmax=3.0)
    for ax, res in zip(axes[:, 0], results):
        rows = res["rows"]
        peers = [p for p in res["engines"] if p != "Quillon"]
        vals = np.full((len(rows), len(peers)), np.nan)
        for i, r in enumerate(rows):
            for j, p in enumerate(peers):
                rr = ratio(r, p)
                if rr is not None:
                    vals[i, j] = math.log10(max(rr, 1e-3))
        ax.imshow(np.ma.masked_invalid(vals), cmap=cmap, norm=norm, aspect="auto")
        ax.set_facecolor("#e8e8e8")
        for i, r in enumerate(rows):
            target = SELECTIVE_TARGET if r["share"] < SELECTIVE else 1.0
            for j, p in enumerate(peers):
                rr = ratio(r, p)
                if rr is None:
                    ax.text(j, i, "n/a", ha="center", va="center", fontsize=8, color="#777777")
                    continue
                missed = rr < target
                red, green, blue, _ = cmap(norm(vals[i, j]))
                dark = 0.299 * red + 0.587 * green + 0.114 * blue < 0.45
                ax.text(j, i, fmt_ratio(rr), ha="center", va="center", fontsize=8.5,
                        fontweight="bold" if missed else "normal",
                        color="white" if dark else "black")
                if missed:
                    ax.add_patch(plt.Rectangle((j - 0.5, i - 0.5), 1, 1, fill=False, lw=2, ec="black"))
        ax.set_xticks(range(len(peers)))
        ax.set_xticklabels(peers, fontsize=9)
        ax.xaxis.tick_top()
        ax.set_yticks(range(len(rows)))
        ax.set_yticklabels([f"{r['question']}  ({100 * r['share']:.2g}% hits, {r['ms']['Quillon']:.3g} ms)"
                            for r in rows], fontsize=8.5)
        ax.set_xticks(np.arange(-0.5, len(peers)), minor=True)
        ax.set_yticks(np.arange(-0.5, len(rows)), minor=True)
        ax.grid(which="minor", color="white", linewidth=1.5)
        ax.tick_params(which="minor", length=0)
        ax.set_title(f"{res['name']}, {res['n']:,} objects: peer time / Quillon time "
                     f"(median {res['clock']} time, result list included)\n"
                     f"above 1 = Quillon faster; boxed = target missed (1x, or {SELECTIVE_TARGET:g}x "
                     f"under {100 * SELECTIVE:g}% hits)", fontsize=10)
    fig.tight_layout()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)


# --- main -----------------------------------------------------------------

def report(results, args):
    """The side-by-side sizes, the targets and the chart of a run's results."""
    if args.replot:
        for res in results:
            print_tables(res)
            if res.get("fixed_cost"):
                print_fixed_costs(res["n"], res["fixed_cost"], res["clock"])
    print_scale(results)
    big_orders = max((r["n"] for r in results if r["name"] == "orders"), default=None)
    main_results = [r for r in results if r["name"] not in ("synthetic", "orders")
                    or (r["name"] == "orders" and r["n"] == big_orders)]
    syn = [r for r in results if r["name"] == "synthetic"]
    if syn:
        main_results.append(next((r for r in syn if r["n"] == args.n), syn[-1]))
    for res in results:
        check_targets(res)
    chart(main_results, args.out)
    print(f"\nchart: {os.path.relpath(args.out)}")


def engine_list(spec, n):
    if spec:
        names = [x.strip() for x in spec.split(",") if x.strip()]
        unknown = [x for x in names if x not in ENGINES]
        if unknown:
            sys.exit(f"unknown engines {unknown}; choose from {', '.join(ENGINE_NAMES)}")
        names = ["Quillon"] + [x for x in names if x != "Quillon"]
    elif n >= ENGINE_MAJOR_FROM:
        names = list(BIG_DEFAULT_ENGINES)
    else:
        names = list(ENGINE_NAMES)
    out = []
    for name in names:
        missing = missing_modules(name)
        if missing:
            print(f"{name} skipped: {', '.join(missing)} not installed (the bench extras)")
        else:
            out.append(name)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", type=int, default=1_000_000, help="objects in the synthetic set")
    ap.add_argument("--runs", type=int, default=5, help="timed runs per question and engine")
    ap.add_argument("--no-debian", action="store_true", help="skip Debian's package database (both sets)")
    ap.add_argument("--sets", default="debian,debian16,orders,synthetic",
                    help="data sets to run, comma-separated (default: debian,debian16,orders,synthetic)")
    ap.add_argument("--scale", nargs="?", const=",".join(map(str, SCALE_SIZES)), metavar="SIZES",
                    help="synthetic sizes to run, comma-separated (without a value: 100k, 1M and 10M)")
    ap.add_argument("--engines", help="comma-separated engines (default: all; at 5M objects and more: "
                                      + ", ".join(BIG_DEFAULT_ENGINES) + ")")
    ap.add_argument("--one-at-a-time", action="store_true",
                    help="load the engines one at a time at every size (the default from "
                         f"{ENGINE_MAJOR_FROM:,} objects on)")
    ap.add_argument("--clock", choices=("cpu", "wall"), default="cpu",
                    help="time the ratios are taken from (default: CPU time of the process)")
    ap.add_argument("--interleave", action="store_true",
                    help="run the engines in turn (caches cold) instead of warm, consecutive runs")
    ap.add_argument("--plans", action="store_true", help="print SQLite's query plans")
    ap.add_argument("--no-fixed-cost", action="store_true", help="skip the cost-per-call measurement")
    ap.add_argument("--no-memory-check", action="store_true",
                    help="run a large size even when the estimate says it needs more than 90%% of the "
                         "available memory (the estimate is conservative; the kernel may end the run)")
    ap.add_argument("--out", default=os.path.join(common.OUT_DIR, "compare.png"))
    ap.add_argument("--json", default=os.path.join(common.OUT_DIR, "compare.json"))
    ap.add_argument("--replot", metavar="JSON", help="print the tables and draw the chart of an earlier run")
    args = ap.parse_args()
    if args.replot:
        with open(args.replot) as f:
            results = json.load(f)
        report(results, args)
        return 0
    common.require_module()

    started = time.perf_counter()
    # Every engine's library is imported before the first load, so that no
    # load's memory or time includes an import.
    import importlib
    for name in ENGINE_NAMES:
        if not missing_modules(name):
            for module in ENGINES[name].requires:
                importlib.import_module(module)
    results = []
    sets = {x.strip() for x in args.sets.split(",") if x.strip()}
    if args.no_debian:
        sets -= {"debian", "debian16"}
    if sets & {"debian", "debian16"}:
        try:
            ds = common.debian()
        except Exception as e:  # AptCacheUnavailable and friends: the other sets still run
            print(f"Debian data set skipped: {e}")
        else:
            if "debian" in sets:
                results.append(run_dataset(ds, args, engine_list(args.engines, len(ds)), args.one_at_a_time))
            if "debian16" in sets:
                rep = common.replicated(ds, 16, "debian x16")
                del ds
                ds = rep
                results.append(run_dataset(ds, args, engine_list(args.engines, len(ds)), args.one_at_a_time))
            del ds
            common.release_free_memory()
    if "orders" in sets:
        for n in sorted({min(100_000, args.n), args.n}):
            t = time.perf_counter()
            ds = common.orders(n)
            print(f"\n(orders set of {n:,} objects built in {time.perf_counter() - t:.1f} s)", flush=True)
            results.append(run_dataset(ds, args, engine_list(args.engines, n), args.one_at_a_time))
            del ds
            common.release_free_memory()
    if "synthetic" not in sets:
        sizes = []
    elif args.scale:
        sizes = sorted({int(x) for x in args.scale.split(",")})
    else:
        sizes = sorted({min(100_000, args.n), args.n})
    small = [x for x in sizes if x < ENGINE_MAJOR_FROM and not args.one_at_a_time]
    fixed_at = args.n if args.n in small else max(small, default=None)
    per_object = None
    for n in sizes:
        if n >= ENGINE_MAJOR_FROM:
            # The objects, Quillon's index and one peer at a time must fit: a
            # run that the kernel kills would take other processes with it.
            per_object = per_object or common.synthetic_bytes_per_object()
            need = n * (per_object + INDEX_BYTES_PER_OBJECT) / 2**30
            have = common.available_kib() / 2**20
            print(f"\nmemory for {n:,} objects: about {need:.1f} GiB ({per_object:.0f} B per object "
                  f"for the objects, {INDEX_BYTES_PER_OBJECT} for the largest engine); "
                  f"{have:.1f} GiB available")
            if need > 0.9 * have and not args.no_memory_check:
                print(f"synthetic set of {n:,} objects skipped: it does not fit")
                continue
        t = time.perf_counter()
        ds = common.synthetic(n)
        print(f"\n(synthetic set of {n:,} objects built in {time.perf_counter() - t:.1f} s)", flush=True)
        results.append(run_dataset(ds, args, engine_list(args.engines, n),
                                   args.one_at_a_time or n >= ENGINE_MAJOR_FROM,
                                   fixed_cost=(n == fixed_at and not args.no_fixed_cost)))
        del ds
        common.release_free_memory()

    report(results, args)
    os.makedirs(os.path.dirname(args.json), exist_ok=True)
    with open(args.json, "w") as f:
        json.dump(results, f, indent=1)
    failures = [f for r in results for f in r["failures"]]
    for f in failures:
        print("DISAGREEMENT: " + f)
    print(f"total {time.perf_counter() - started:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
