"""The same questions asked of Quillon, SQLite, pandas and a list comprehension.

    PYTHONPATH=build /usr/bin/python3 bench/compare.py [--n 1000000] [--runs 5]

Two data sets: Debian's package database (`apt-cache dumpavail`, about 64,000
packages; skipped where apt-cache is missing) and a synthetic set of --n objects
(see common.py). Each question is written once in a small neutral form and
translated for every engine, so all engines answer the same question:

  Quillon   Index.reduced_query(...).collect(), or get_by_attribute for keywords.
  sqlite3   in memory; one table of scalar columns, an index on every column a
            question uses; list attributes in a side table (pos, value) with an
            index on (value, pos); the nested object in its own table, reached
            with `<attr>_id IN (SELECT id FROM <attr> WHERE ...)` (a semi-join on
            indexed columns). Prefixes use GLOB 'p*' (case-sensitive like the
            others, and served by the index); suffixes GLOB '*p' and substrings
            instr() scan, as no B-tree index can serve them.
  pandas    boolean masks over a DataFrame of scalar columns; list membership
            through an exploded Series (row position -> element) built once at
            load time; the nested object through its own DataFrame and isin().
  listcomp  [o for o in objs if <python expression>], the code generated from
            the same question and compiled once.

Every engine returns the Python list of the matching objects, and the timing
includes building it: SQLite's row ids and pandas' row positions map to the
objects through the list (a NumPy object array for pandas). Answers are
compared as sets of object identities; any disagreement is printed and makes
the run exit with status 1. Times are medians of --runs runs with the garbage
collector off (as timeit does). Loading and memory are measured once per
engine in a fresh subprocess (RSS-based, see common.py).

Writes bench/out/compare.png: each peer's time divided by Quillon's, per question.
"""

import argparse
import json
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
from common import MemoryProbe, NoGC, median, timed  # noqa: E402

PEERS = ("sqlite3", "pandas", "listcomp")
LOADED = ("Quillon", "sqlite3", "pandas")


# --- questions ------------------------------------------------------------
# Neutral form: ("eq"|"lt"|"gt"|"prefix"|"suffix"|"contains", attr, value),
# ("bt", attr, lo, hi), ("in", attr, [values]), ("and"|"or", q, ...),
# ("not", q), ("kw", {attr: value}). attr is a scalar, a list attribute (eq is
# membership) or a dotted path into the nested object.

def debian_questions(ds):
    return [
        ("equality", ("eq", "section", "python")),
        ("range", ("bt", "installed_size", 100_000, 200_000)),
        ("prefix", ("prefix", "name", "python3-django")),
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
    return [
        ("equality", ("eq", "i", 500)),
        ("range", ("bt", "f", 250.0, 300.0)),
        ("prefix", ("prefix", "s", "ab")),
        ("suffix", ("suffix", "s", "yz")),
        ("substring", ("contains", "s", "ok")),
        ("list member", ("eq", "tags", ds.vocab[17])),
        ("nested path", ("eq", "owner.name", ds.owner_names[42])),
        ("in_", ("in", "i", [7, 77, 777])),
        ("and/or/not", ("and", ("eq", "b", True),
                        ("or", ("lt", "i", 10), ("prefix", "s", "zz")),
                        ("not", ("eq", "tags", ds.vocab[1])))),
        ("keywords", ("kw", {"i": 5, "b": True})),
        ("equality, broad", ("eq", "b", True)),
    ]


def kw_as_and(q):
    return ("and",) + tuple(("eq", a, v) for a, v in q[1].items())


def used_attrs(q, out=None):
    """Attribute paths a question reads."""
    out = set() if out is None else out
    op = q[0]
    if op == "kw":
        out.update(q[1])
    elif op in ("and", "or"):
        for x in q[1:]:
            used_attrs(x, out)
    elif op == "not":
        used_attrs(q[1], out)
    else:
        out.add(q[1])
    return out


# --- engines --------------------------------------------------------------

class QuillonEngine:
    name = "Quillon"

    def load(self, ds, used):
        from Quillon import Index
        self.index = Index()
        self.index.add_object_many(ds.objs)

    def prepare(self, q):
        from Quillon import PyQueryExpr as Q
        if q[0] == "kw":
            kw, get = dict(q[1]), self.index.get_by_attribute
            return lambda: get(**kw)

        def build(q):
            op = q[0]
            if op == "and":
                return Q.and_(*map(build, q[1:]))
            if op == "or":
                return Q.or_(*map(build, q[1:]))
            if op == "not":
                return Q.not_(build(q[1]))
            if op == "bt":
                return Q.bt(q[1], q[2], q[3])
            if op == "in":
                return Q.in_(q[1], q[2])
            fn = {"eq": Q.eq, "lt": Q.lt, "gt": Q.gt, "prefix": Q.starts_with,
                  "suffix": Q.ends_with, "contains": Q.contains}[op]
            return fn(q[1], q[2])

        expr, index = build(q), self.index
        return lambda: index.reduced_query(expr).collect()


def _glob_literal(text):
    return "".join(f"[{c}]" if c in "*?[" else c for c in text)


class SqliteEngine:
    name = "sqlite3"

    def load(self, ds, used):
        import sqlite3
        self.ds, self.objs = ds, ds.objs
        con = self.con = sqlite3.connect(":memory:")
        scal = list(ds.scalars)
        nested_cols = [f"{a}_id" for a in ds.nested]
        defs = ", ".join([f"{c} {common.sql_type(ds.scalars[c])}" for c in scal]
                         + [f"{c} INTEGER" for c in nested_cols])
        con.execute(f"CREATE TABLE obj (pos INTEGER PRIMARY KEY, {defs})")
        marks = ",".join("?" * (1 + len(scal) + len(nested_cols)))
        con.executemany(f"INSERT INTO obj VALUES ({marks})",
                        zip(range(len(ds)), *(ds.scalars[c] for c in scal),
                            *(ds.nested[a][0] for a in ds.nested)))
        for a, lists in ds.lists.items():
            vt = common.sql_type(x for lst in lists for x in lst)
            con.execute(f"CREATE TABLE obj_{a} (pos INTEGER, value {vt})")
            con.executemany(f"INSERT INTO obj_{a} VALUES (?,?)",
                            ((p, x) for p, lst in enumerate(lists) for x in lst))
        for a, (_, ncols) in ds.nested.items():
            ndefs = ", ".join(f"{c} {common.sql_type(v)}" for c, v in ncols.items())
            con.execute(f"CREATE TABLE {a} (id INTEGER PRIMARY KEY, {ndefs})")
            con.executemany(f"INSERT INTO {a} VALUES ({','.join('?' * (1 + len(ncols)))})",
                            zip(range(len(next(iter(ncols.values())))), *ncols.values()))
        for path in sorted(used):
            head, _, rest = path.partition(".")
            if head in ds.scalars:
                con.execute(f"CREATE INDEX obj_{head}_ix ON obj ({head})")
            elif head in ds.lists:
                con.execute(f"CREATE INDEX obj_{head}_ix ON obj_{head} (value, pos)")
            else:
                con.execute(f"CREATE INDEX IF NOT EXISTS obj_{head}_id_ix ON obj ({head}_id)")
                con.execute(f"CREATE INDEX IF NOT EXISTS {head}_{rest}_ix ON {head} ({rest})")
        con.commit()

    def where(self, q):
        """(SQL condition on table obj, parameters)."""
        op = q[0]
        if op == "kw":
            return self.where(kw_as_and(q))
        if op in ("and", "or"):
            parts = [self.where(x) for x in q[1:]]
            return ("(" + f" {op.upper()} ".join(p for p, _ in parts) + ")",
                    [v for _, ps in parts for v in ps])
        if op == "not":
            cond, ps = self.where(q[1])
            return f"(NOT {cond})", ps
        head, _, rest = q[1].partition(".")
        if head in self.ds.scalars:
            return self.predicate(q, head)
        if head in self.ds.lists:
            cond, ps = self.predicate(q, "value")
            return f"pos IN (SELECT pos FROM obj_{head} WHERE {cond})", ps
        cond, ps = self.predicate(q, rest)
        return f"{head}_id IN (SELECT id FROM {head} WHERE {cond})", ps

    @staticmethod
    def predicate(q, col):
        op = q[0]
        if op == "eq":
            return f"{col} = ?", [q[2]]
        if op == "lt":
            return f"{col} < ?", [q[2]]
        if op == "gt":
            return f"{col} > ?", [q[2]]
        if op == "bt":
            return f"{col} BETWEEN ? AND ?", [q[2], q[3]]
        if op == "in":
            return f"{col} IN ({','.join('?' * len(q[2]))})", list(q[2])
        if op == "prefix":
            return f"{col} GLOB ?", [_glob_literal(q[2]) + "*"]
        if op == "suffix":
            return f"{col} GLOB ?", ["*" + _glob_literal(q[2])]
        if op == "contains":
            return f"instr({col}, ?) > 0", [q[2]]
        raise ValueError(op)

    def sql(self, q):
        cond, params = self.where(q)
        return f"SELECT pos FROM obj WHERE {cond}", params

    def plan(self, q):
        sql, params = self.sql(q)
        return "; ".join(r[-1] for r in self.con.execute("EXPLAIN QUERY PLAN " + sql, params))

    def prepare(self, q):
        sql, params = self.sql(q)
        con, get = self.con, self.objs.__getitem__
        return lambda: [get(p) for (p,) in con.execute(sql, params)]


class PandasEngine:
    name = "pandas"

    def load(self, ds, used):
        import numpy as np
        import pandas as pd
        self.ds, self.np = ds, np
        self.objarr = np.empty(len(ds), dtype=object)
        self.objarr[:] = ds.objs
        cols = dict(ds.scalars)
        for a, (rows, _) in ds.nested.items():
            cols[f"{a}_id"] = np.asarray(rows, dtype=np.int64)
        self.df = pd.DataFrame(cols)
        self.exploded = {a: pd.Series(lists).explode().dropna() for a, lists in ds.lists.items()}
        self.nested = {a: pd.DataFrame(ncols) for a, (_, ncols) in ds.nested.items()}

    def mask_fn(self, q):
        np = self.np
        op = q[0]
        if op == "kw":
            return self.mask_fn(kw_as_and(q))
        if op in ("and", "or"):
            fns = [self.mask_fn(x) for x in q[1:]]
            combine = np.logical_and if op == "and" else np.logical_or

            def both():
                m = fns[0]()
                for f in fns[1:]:
                    m = combine(m, f())
                return m
            return both
        if op == "not":
            f = self.mask_fn(q[1])
            return lambda: ~f()
        head, _, rest = q[1].partition(".")
        if head in self.ds.scalars:
            col = self.df[head]
            return lambda: self.series_mask(q, col)
        if head in self.ds.lists:
            ex, n = self.exploded[head], len(self.df)
            rows = ex.index.to_numpy()

            def member():
                m = np.zeros(n, dtype=bool)
                m[rows[self.series_mask(q, ex)]] = True
                return m
            return member
        inner, holder = self.nested[head][rest], self.df[f"{head}_id"]
        return lambda: holder.isin(np.flatnonzero(self.series_mask(q, inner))).to_numpy()

    @staticmethod
    def series_mask(q, s):
        op = q[0]
        if op == "eq":
            m = s == q[2]
        elif op == "lt":
            m = s < q[2]
        elif op == "gt":
            m = s > q[2]
        elif op == "bt":
            m = s.between(q[2], q[3])
        elif op == "in":
            m = s.isin(q[2])
        elif op == "prefix":
            m = s.str.startswith(q[2])
        elif op == "suffix":
            m = s.str.endswith(q[2])
        elif op == "contains":
            m = s.str.contains(q[2], regex=False)
        else:
            raise ValueError(op)
        return m.to_numpy(dtype=bool)

    def prepare(self, q):
        f, objarr = self.mask_fn(q), self.objarr
        return lambda: objarr[f()].tolist()


class ListCompEngine:
    name = "listcomp"

    def load(self, ds, used):
        self.ds = ds

    def expr(self, q):
        op = q[0]
        if op == "kw":
            return self.expr(kw_as_and(q))
        if op in ("and", "or"):
            return "(" + f" {op} ".join(self.expr(x) for x in q[1:]) + ")"
        if op == "not":
            return f"(not {self.expr(q[1])})"
        attr = q[1]
        path = "o." + attr
        if attr.partition(".")[0] in self.ds.lists:
            if op != "eq":
                raise ValueError(f"{op} on a list attribute")
            return f"({q[2]!r} in {path})"
        if op == "eq":
            return f"({path} is {q[2]!r})" if isinstance(q[2], bool) else f"({path} == {q[2]!r})"
        if op == "lt":
            return f"({path} < {q[2]!r})"
        if op == "gt":
            return f"({path} > {q[2]!r})"
        if op == "bt":
            return f"({q[2]!r} <= {path} <= {q[3]!r})"
        if op == "in":
            return f"({path} in {tuple(q[2])!r})"
        if op == "prefix":
            return f"{path}.startswith({q[2]!r})"
        if op == "suffix":
            return f"{path}.endswith({q[2]!r})"
        if op == "contains":
            return f"({q[2]!r} in {path})"
        raise ValueError(op)

    def prepare(self, q):
        fn = eval(f"lambda objs: [o for o in objs if {self.expr(q)}]")
        objs = self.ds.objs
        return lambda: fn(objs)


ENGINES = {e.name: e for e in (QuillonEngine, SqliteEngine, PandasEngine, ListCompEngine)}


# --- running --------------------------------------------------------------

def make_dataset(which, n):
    return common.debian() if which == "debian" else common.synthetic(n)


def questions_of(ds):
    return debian_questions(ds) if ds.name == "debian" else synthetic_questions(ds)


def used_by(questions):
    used = set()
    for _, q in questions:
        used_attrs(q, used)
    return used


def probe(which, engine, n):
    """Runs in a fresh process: loads one engine, reports time and memory as JSON."""
    ds = make_dataset(which, n)
    used = used_by(questions_of(ds))
    e = ENGINES[engine]()
    with MemoryProbe() as m, NoGC():
        c = time.process_time()
        t = time.perf_counter()
        e.load(ds, used)
        wall = time.perf_counter() - t
        cpu = time.process_time() - c
    print(json.dumps({"wall": wall, "cpu": cpu, "peak_kib": m.peak, "retained_kib": m.retained,
                      "exact_peak": m.exact_peak, "n": len(ds)}))


def run_probe(which, engine, n):
    proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--probe", which, engine,
                           "--n", str(n)], capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"probe {which}/{engine} failed:\n{proc.stderr}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


def run_dataset(ds, args):
    questions = questions_of(ds)
    used = used_by(questions)
    n, runs = len(ds), args.runs
    how = ("interleaved (one run of each engine in turn)" if args.interleave
           else "after one untimed warm-up run, consecutively per engine")
    print(f"\n== {ds.name}: {n:,} objects; median of {runs} runs, {how}; {common.load_average()} ==")
    engines, loads = {}, {}
    for name in ("Quillon", "sqlite3", "pandas", "listcomp"):
        e = ENGINES[name]()
        wall, cpu, _ = timed(lambda: e.load(ds, used))
        loads[name] = {"wall": wall, "cpu": cpu}
        engines[name] = e
    rows, failures = [], []
    for label, q in questions:
        fns = {name: e.prepare(q) for name, e in engines.items()}
        samples = {name: [] for name in fns}
        answers = {}
        if args.interleave:
            order = [name for _ in range(runs) for name in fns]
        else:
            order = [name for name in fns for _ in range(runs + 1)]
        for k, name in enumerate(order):
            wall, cpu, res = timed(fns[name])
            answers[name] = res
            if args.interleave or k % (runs + 1):
                samples[name].append((wall, cpu))
        ref = answers["Quillon"]
        ref_ids = {id(o) for o in ref}
        if len(ref_ids) != len(ref):
            failures.append(f"{ds.name}/{label}: Quillon returned duplicates")
        for name in PEERS:
            got = {id(o) for o in answers[name]}
            if got != ref_ids or len(answers[name]) != len(got):
                failures.append(f"{ds.name}/{label}: {name} found {len(answers[name])} "
                                f"({len(got - ref_ids)} not in Quillon's answer), Quillon {len(ref)} "
                                f"({len(ref_ids - got)} not in {name}'s)")
        ms = {clock: {name: 1000 * median([s[k] for s in ss]) for name, ss in samples.items()}
              for k, clock in enumerate(("wall", "cpu"))}
        main = ms[args.clock]
        rows.append({"question": label, "hits": len(ref), "share": len(ref) / n if n else 0.0,
                     "ms": main, "wall_ms": ms["wall"], "cpu_ms": ms["cpu"],
                     "ratio": {p: main[p] / max(main["Quillon"], 1e-6) for p in PEERS}})
        if args.plans:
            print(f"   sqlite plan [{label}]: {engines['sqlite3'].plan(q)}")
    other = "wall" if args.clock == "cpu" else "cpu"
    print_query_table(rows, "ms", f"{args.clock} time")
    print_query_table(rows, f"{other}_ms", f"{other} time, for reference")
    print("\nload in this process (one run, wall / CPU s): " + ", ".join(
        f"{k} {loads[k]['wall']:.2f} / {loads[k]['cpu']:.2f}" for k in LOADED))
    return {"name": ds.name, "n": n, "rows": rows, "load_inrun": {k: loads[k] for k in LOADED},
            "failures": failures, "clock": args.clock}


def print_query_table(rows, key, title):
    print(f"\n{'question':18s} {'hits':>8s} {'share':>7s} {'Quillon':>9s} "
          + " ".join(f"{p:>19s}" for p in PEERS) + f"    [{title}]")
    print(f"{'':18s} {'':8s} {'':7s} {'ms':>9s} " + " ".join(f"{'ms (x Quillon)':>19s}" for _ in PEERS))
    for r in rows:
        t = r[key]
        peers = " ".join(f"{t[p]:9.2f} ({t[p] / max(t['Quillon'], 1e-6):6.1f}x)" for p in PEERS)
        print(f"{r['question']:18s} {r['hits']:8d} {100 * r['share']:6.2f}% {t['Quillon']:9.3f} {peers}")


def print_load_table(name, loads, clock):
    print(f"\nloading {name}: one fresh process per engine, collector off; memory = RSS deltas")
    print(f"{'engine':10s} {'wall s':>8s} {'CPU s':>8s} {'vs sqlite3':>10s} {'peak MiB':>9s} "
          f"{'kept MiB':>9s} {'peak B/obj':>11s} {'kept B/obj':>11s}")
    for k in LOADED:
        p = loads[k]
        n = max(p["n"], 1)
        print(f"{k:10s} {p['wall']:8.2f} {p['cpu']:8.2f} {p[clock] / loads['sqlite3'][clock]:9.2f}x "
              f"{common.fmt_mib(p['peak_kib'])} {common.fmt_mib(p['retained_kib'])} "
              f"{p['peak_kib'] * 1024 / n:11.0f} {p['retained_kib'] * 1024 / n:11.0f}")


def check_targets(res):
    rows, loads = res["rows"], res["loads"]
    print(f"\ntargets on the {res['name']} set ({res['n']:,} objects):")
    slow = [f"{r['question']} (best peer {min(r['ratio'].values()):.2f}x)"
            for r in rows if min(r["ratio"].values()) <= 1.0]
    print("  every question faster than every peer: " + ("yes" if not slow else "NO: " + ", ".join(slow)))
    sel = [r for r in rows if r["share"] < 0.01]
    short = [f"{r['question']} ({min(r['ratio'].values()):.1f}x)" for r in sel if min(r["ratio"].values()) < 5.0]
    print(f"  selective questions (<1% hits: {len(sel)}) at least 5x faster than the best peer: "
          + ("yes" if not short else "NO: " + ", ".join(short)))
    if sel:
        print("    margins over the best peer: " + ", ".join(
            f"{r['question']} {min(r['ratio'].values()):.1f}x" for r in sel))
    clock = res["clock"]
    q, s = loads["Quillon"][clock], loads["sqlite3"][clock]
    print(f"  loading no slower than sqlite3: {'yes' if q <= s else 'NO'} "
          f"(Quillon {q:.2f} s, sqlite3 {s:.2f} s {clock} time; sqlite3/Quillon {s / q:.2f}x)")


def chart(results, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np

    colors = {"sqlite3": "#4c72b0", "pandas": "#dd8452", "listcomp": "#55a868"}
    fig, axes = plt.subplots(len(results), 1, figsize=(13, 5.2 * len(results)), squeeze=False)
    for ax, res in zip(axes[:, 0], results):
        rows = res["rows"]
        x = np.arange(len(rows))
        w = 0.27
        for k, p in enumerate(PEERS):
            vals = [r["ratio"][p] for r in rows]
            # Bars grow from the 1x line: up where Quillon is faster, down where it is slower.
            bars = ax.bar(x + (k - 1) * w, [v - 1.0 for v in vals], w, bottom=1.0, label=p, color=colors[p])
            for b, v in zip(bars, vals):
                ax.annotate(f"{v:.0f}" if v >= 10 else f"{v:.1f}", (b.get_x() + b.get_width() / 2, v),
                            ha="center", va="bottom" if v >= 1 else "top", fontsize=6.5)
        ax.axhline(1.0, color="black", linewidth=1)
        ax.set_yscale("log")
        ax.set_xticks(x)
        ax.set_xticklabels([f"{r['question']}\n{100 * r['share']:.2g}% hits\n{r['ms']['Quillon']:.2f} ms"
                            for r in rows], fontsize=8)
        ax.set_ylabel("peer time / Quillon time (log)")
        ax.set_title(f"{res['name']}: {res['n']:,} objects; above 1 = Quillon faster "
                     f"(median {res['clock']} time, result list included)")
        ax.legend(loc="upper right", fontsize=8)
        ax.grid(axis="y", which="both", alpha=0.25)
    fig.tight_layout()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", type=int, default=1_000_000, help="objects in the synthetic set")
    ap.add_argument("--runs", type=int, default=5, help="timed runs per question and engine")
    ap.add_argument("--no-debian", action="store_true", help="skip Debian's package database")
    ap.add_argument("--clock", choices=("cpu", "wall"), default="cpu",
                    help="time the ratios are taken from (default: this thread's CPU time)")
    ap.add_argument("--interleave", action="store_true",
                    help="run the engines in turn (caches cold) instead of warm, consecutive runs")
    ap.add_argument("--plans", action="store_true", help="print SQLite's query plans")
    ap.add_argument("--out", default=os.path.join(common.OUT_DIR, "compare.png"))
    ap.add_argument("--probe", nargs=2, metavar=("DATASET", "ENGINE"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    common.require_module()
    if args.probe:
        probe(args.probe[0], args.probe[1], args.n)
        return 0

    started = time.perf_counter()
    sets = []
    if not args.no_debian:
        try:
            sets.append("debian")
            ds = common.debian()
        except Exception as e:  # AptCacheUnavailable and friends: the synthetic set still runs
            print(f"Debian data set skipped: {e}")
            sets.pop()
    results = []
    for which in sets + ["synthetic"]:
        if which == "synthetic":
            t = time.perf_counter()
            ds = common.synthetic(args.n)
            print(f"\n(synthetic set built in {time.perf_counter() - t:.1f} s)")
        results.append(run_dataset(ds, args))
        del ds
    for res in results:
        res["loads"] = {k: run_probe(res["name"], k, args.n) for k in LOADED}
        print_load_table(res["name"], res["loads"], args.clock)
        if not res["loads"]["Quillon"]["exact_peak"]:
            print("  (VmHWM could not be reset: peaks include the data set's own construction)")
    check_targets(results[-1])
    chart(results, args.out)
    print(f"\nchart: {os.path.relpath(args.out)}")
    failures = [f for r in results for f in r["failures"]]
    for f in failures:
        print("DISAGREEMENT: " + f)
    print(f"total {time.perf_counter() - started:.0f} s")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
