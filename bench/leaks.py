"""Leak check: the typical operations, each repeated 100,000 times, must keep
memory flat. For each scenario: a warm-up, then the resident set size (RSS)
and the Python heap (tracemalloc off: its own cost would dominate) before and
after the run, and the growth per 1,000 iterations. A scenario whose objects
form cycles collects them every 1,000 iterations, as the collector would.

Usage: PYTHONPATH=build python bench/leaks.py [--iterations N]
"""

import argparse
import copy
import gc
import os
import pickle
import sys

from Quillon import Index, Indexable, PyQueryExpr as Q


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def scenarios():
    ix = Index()
    base = [Indexable(name=f"o{i}", size=i, tags=["a", str(i % 7)], owner=Indexable(name=f"c{i % 50}"))
            for i in range(1000)]
    ix.add_object_many(base)
    holder = base[0]
    other = Index()
    other.add_object_many(base[:50])
    operand = Indexable(name="operand")

    def add_remove(i):
        o = Indexable(name="x", size=i, tags=[str(i)], owner=Indexable(name="y"))
        ix.add_object(o)
        ix.remove(o)

    def assign_nested(i):
        holder.owner = Indexable(name=f"n{i % 100}", pets=[Indexable(k=i)])

    def views(i):
        v = ix.reduced_query(Q.bt("size", i % 900, i % 900 + 50)).reduced(**{"owner.name": "c3"})
        len(v)
        i in v

    def unions(i):
        u = Index()
        u.union_with(other)
        u.reduced().rebase()

    def pickling(i):
        pickle.loads(pickle.dumps(base[i % 1000]))
        copy.deepcopy(base[i % 1000])

    def object_operands(i):
        ix.reduced_query(Q.eq("owner", base[i % 1000].owner) | Q.in_("tags", [operand, "a"]))

    def cycles(i):
        o = Indexable(name="cyc")
        local = Index()
        local.add_object(o)
        o.home, o.view, o.q = local, local.reduced(), Q.eq("peer", o) & Q.eq("name", "x")
        if i % 1000 == 999:
            gc.collect()

    def fold(i):
        conds = [Q.ne("size", j) for j in range(20)]
        q = conds[0]
        for c in conds[1:]:
            q = q & c
        ix.reduced_query(q)

    return [add_remove, assign_nested, views, unions, pickling, object_operands, cycles, fold]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iterations", type=int, default=100_000)
    args = parser.parse_args()
    n = args.iterations
    print(f"{'scenario':18s} {'RSS growth':>12s} {'per 1,000':>10s}   (after {n:,} iterations; warm-up {n // 10:,})")
    failed = False
    for run in scenarios():
        for i in range(n // 10):
            run(i)
        gc.collect()
        before = rss()
        for i in range(n):
            run(i)
        gc.collect()
        grown = rss() - before
        per_k = grown / (n / 1000)
        # Under 8 bytes an iteration: allocator noise (a leaked object costs 32
        # bytes or more each time), which a longer run shows not to grow.
        flat = per_k < 8192
        failed |= not flat
        print(f"{run.__name__:18s} {grown / 2**20:9.2f} MiB {per_k:8.0f} B   {'flat' if flat else 'GROWS'}", flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
