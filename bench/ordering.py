"""Ordering, counts and string ranges against the usual Python answers and sqlite3.

    PYTHONPATH=build /usr/bin/python3 bench/ordering.py [--n 1000000] [--runs 5] [--seed 1]

Builds --n Indexable objects (f: float in [0, 1000), i: int 0..999, s: 8 to
16 random lower-case letters, section: one of 1,000 names, pct: int 0..99,
day: a date among 9,000 consecutive days),
loads them with add_object_many, and takes a view holding 10% of them
(pct < 10). The same rows go into an in-memory sqlite3 table with an index
on each column asked about. Each question is timed with its answer turned
into the Python objects (sqlite3 returns row ids, mapped to the objects),
and every answer is checked against the others. Times are medians of --runs
runs with the garbage collector off (calls under a millisecond repeated
within a run). Prints the targets, met or missed;
exits with status 1 when an answer disagrees.

Targets (at 1,000,000 objects):
  order_by(x, limit=10), on the index and on the 10% view: at least 10x
    faster than heapq.nsmallest(10, ...) over the same objects, and at least
    as fast as sqlite3's ORDER BY x LIMIT 10 with an index on x;
  order_by(x, offset=10_000, limit=10): printed (its cost follows the offset);
  counts(x) over 1,000 distinct values on the 10% view: at least 10x faster
    than a Counter over the view's objects, and at least as fast as sqlite3's
    GROUP BY with an index;
  a narrow string range (about 100 hits) and a narrow date range (one day,
    about n / 9,000 hits): at least as fast as the narrow numeric range, and
    at least 5x faster than sqlite3 (dates stored there as ISO text).
"""

import argparse
import datetime
import heapq
import random
import sqlite3
import string
import sys
from collections import Counter

from common import median_ms
from Quillon import Index, Indexable, PyQueryExpr as Q


def build(n, seed):
    rng = random.Random(seed)
    letters = string.ascii_lowercase
    sections = [f"section{k:04d}" for k in range(1000)]
    return [
        Indexable(
            f=rng.random() * 1000.0,
            i=rng.randrange(1000),
            s="".join(rng.choices(letters, k=rng.randint(8, 16))),
            section=rng.choice(sections),
            pct=rng.randrange(100),
            day=datetime.date(2000, 1, 1) + datetime.timedelta(days=rng.randrange(9000)),
        )
        for _ in range(n)
    ]


def sqlite_of(objs):
    db = sqlite3.connect(":memory:")
    db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, f REAL, i INTEGER, s TEXT, section TEXT, pct INTEGER, "
               "day TEXT)")
    db.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?)",
                   ((k, o.f, o.i, o.s, o.section, o.pct, o.day.isoformat()) for k, o in enumerate(objs)))
    for col in ("f", "i", "s", "section", "pct", "day"):
        db.execute(f"CREATE INDEX t_{col} ON t ({col})")
    db.execute("CREATE INDEX t_pct_section ON t (pct, section)")
    db.execute("ANALYZE")
    return db


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    objs = build(args.n, args.seed)
    ix = Index()
    ix.add_object_many(objs)
    view = ix.reduced_query(Q.lt("pct", 10))
    in_view = view.collect()
    db = sqlite_of(objs)
    by_rowid = objs.__getitem__

    def rows(sql, *params):
        return [by_rowid(r[0]) for r in db.execute(sql, params)]

    # A narrow string range: the 100 strings after one in the middle of the order.
    ordered_s = sorted(o.s for o in objs)
    lo_s = ordered_s[len(ordered_s) // 2]
    hi_s = ordered_s[len(ordered_s) // 2 + 99]
    one_day = datetime.date(2012, 6, 1)
    lo_f = 500.0
    hi_f = lo_f + 1000.0 * 100 / args.n  # about 100 hits

    f_key = lambda o: o.f  # noqa: E731
    questions = [
        # (name, Quillon, (peer name, peer) pairs, how answers compare, targets: peer -> minimum ratio)
        ("order_by f limit 10 (index)", lambda: ix.order_by("f", limit=10),
         [("heapq", lambda: heapq.nsmallest(10, objs, key=f_key)),
          ("sqlite3", lambda: rows("SELECT id FROM t ORDER BY f LIMIT 10"))], "list", {"heapq": 10, "sqlite3": 1}),
        ("order_by f limit 10 (10% view)", lambda: view.order_by("f", limit=10),
         [("heapq", lambda: heapq.nsmallest(10, in_view, key=f_key)),
          ("sqlite3", lambda: rows("SELECT id FROM t WHERE pct < 10 ORDER BY f LIMIT 10"))], "list",
         {"heapq": 10, "sqlite3": 1}),
        ("order_by f reverse limit 10", lambda: ix.order_by("f", reverse=True, limit=10),
         [("heapq", lambda: heapq.nlargest(10, objs, key=f_key)),
          ("sqlite3", lambda: rows("SELECT id FROM t ORDER BY f DESC LIMIT 10"))], "list", {}),
        ("order_by i offset 10000 limit 10", lambda: ix.order_by("i", offset=10_000, limit=10),
         [("sorted", lambda: sorted(objs, key=lambda o: o.i)[10_000:10_010]),
          ("sqlite3", lambda: rows("SELECT id FROM t ORDER BY i, id LIMIT 10 OFFSET 10000"))], "list", {}),
        ("order_by s limit 10 (10% view)", lambda: view.order_by("s", limit=10),
         [("heapq", lambda: heapq.nsmallest(10, in_view, key=lambda o: o.s)),
          ("sqlite3", lambda: rows("SELECT id FROM t WHERE pct < 10 ORDER BY s LIMIT 10"))], "list", {}),
        ("counts section (10% view)", lambda: view.counts("section"),
         [("Counter", lambda: Counter(o.section for o in in_view)),
          ("sqlite3", lambda: dict(db.execute("SELECT section, count(*) FROM t WHERE pct < 10 GROUP BY section")))],
         "dict", {"Counter": 10, "sqlite3": 1}),
        ("counts section (index)", lambda: ix.counts("section"),
         [("Counter", lambda: Counter(o.section for o in objs)),
          ("sqlite3", lambda: dict(db.execute("SELECT section, count(*) FROM t GROUP BY section")))], "dict", {}),
        ("bt s, ~100 hits", lambda: ix.reduced_query(Q.bt("s", lo_s, hi_s)).collect(),
         [("sqlite3", lambda: rows("SELECT id FROM t WHERE s BETWEEN ? AND ?", lo_s, hi_s))], "set", {"sqlite3": 5}),
        ("bt f, ~100 hits", lambda: ix.reduced_query(Q.bt("f", lo_f, hi_f)).collect(),
         [("sqlite3", lambda: rows("SELECT id FROM t WHERE f BETWEEN ? AND ?", lo_f, hi_f))], "set", {}),
        ("bt day, one day", lambda: ix.reduced_query(Q.bt("day", one_day, one_day)).collect(),
         [("sqlite3", lambda: rows("SELECT id FROM t WHERE day BETWEEN ? AND ?", one_day.isoformat(),
                                   one_day.isoformat()))], "set", {"sqlite3": 5}),
        ("order_by day limit 10 (10% view)", lambda: view.order_by("day", limit=10),
         [("heapq", lambda: heapq.nsmallest(10, in_view, key=lambda o: o.day)),
          ("sqlite3", lambda: rows("SELECT id FROM t WHERE pct < 10 ORDER BY day, id LIMIT 10"))], "list", {}),
    ]

    print(f"{args.n:,} objects, a view of {len(in_view):,} (pct < 10); median of {args.runs} runs, "
          "answers as Python objects")
    print()
    header = f"{'question':<34} {'Quillon ms':>10}  {'peer':<8} {'peer ms':>9} {'ratio':>8}"
    print(header)
    print("-" * len(header))
    failures, missed, ours_ms = [], [], {}
    for name, ours, peers, compare, targets in questions:
        q_ms, got = median_ms(ours, args.runs)
        ours_ms[name] = q_ms
        for peer, theirs in peers:
            p_ms, want = median_ms(theirs, max(1, args.runs if peer != "sorted" else 1))
            if compare == "list":
                same = [id(o) for o in got] == [id(o) for o in want]
            elif compare == "set":
                same = sorted(map(id, got)) == sorted(map(id, want))
            else:
                same = dict(got) == dict(want)
            if not same:
                failures.append(f"{name}: differs from {peer}")
            ratio = p_ms / q_ms if q_ms > 0 else float("inf")
            target = targets.get(peer)
            mark = ""
            if target is not None and ratio < target:
                mark = f"  < {target:g}x target"
                missed.append(f"{name} vs {peer}: {ratio:.1f}x")
            elif target is not None:
                mark = f"  (target {target:g}x met)"
            print(f"{name:<34} {q_ms:>10.3f}  {peer:<8} {p_ms:>9.2f} {ratio:>7.1f}x{mark}")
    print()
    narrow_f = ours_ms["bt f, ~100 hits"]
    for label, name in (("string", "bt s, ~100 hits"), ("date", "bt day, one day")):
        narrow = ours_ms[name]
        verdict = "met" if narrow <= narrow_f else "missed"
        if verdict == "missed":
            missed.append(f"{name} ({narrow:.3f} ms) slower than bt f ({narrow_f:.3f} ms)")
        print(f"narrow {label} range {narrow:.3f} ms against narrow numeric range {narrow_f:.3f} ms: target {verdict}")
    if missed:
        print("targets missed: " + "; ".join(missed))
    for f in failures:
        print("DISAGREE " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
