"""What a question with 0 to 100 hits costs beyond building its result list.

    PYTHONPATH=build python3 bench/fixed_cost.py [--sizes 100000,1000000] [--clock cpu]

For each size an index of that many objects (`i` unique, `g` shared by 100
objects, `half` 0 or 1) answers equalities with 0, 1 and 100 hits through
`get_by_attribute` and `reduced_query(...).collect()`, and through a view of
half the index (also once the index has lost an object since the view was
made). Each call is timed as the best of 5 batches of many calls
(common.per_call_us), next to `list(objs[:k])` for the same number k of
objects measured in the same run: a call whose cost follows its hits stays
at a small constant multiple of that at every size, a fixed cost that
follows the size of the index shows as a ratio that grows with it.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
from common import per_call_us  # noqa: E402

GROUP = 100  # objects per value of `g`


def calls(index, objs):
    """(label, hits, fn) for every timed call."""
    from Quillon import PyQueryExpr as Q

    n = len(objs)
    one, group = n // 3, (n // 3) // GROUP
    even = one - one % 2
    view = index.reduced_query(Q.eq("half", 0))
    q_none, q_one, q_group = Q.eq("i", -1), Q.eq("i", one), Q.eq("g", group)
    q_even, q_in = Q.eq("i", even), Q.in_("i", [one, one + 1, -1])
    q_and = Q.and_(Q.eq("g", group), Q.eq("i", group * GROUP))
    q_not = Q.and_(Q.eq("g", group), Q.not_(Q.eq("half", 0)))
    return [
        ("reduced_query eq, 0 hits", 0, lambda: index.reduced_query(q_none).collect()),
        ("get_by_attribute, 1 hit", 1, lambda: index.get_by_attribute(i=one)),
        ("get_by_attribute, 100 hits", GROUP, lambda: index.get_by_attribute(g=group)),
        ("reduced_query eq, 1 hit", 1, lambda: index.reduced_query(q_one).collect()),
        ("reduced_query eq, 100 hits", GROUP, lambda: index.reduced_query(q_group).collect()),
        ("reduced_query in_, 2 hits", 2, lambda: index.reduced_query(q_in).collect()),
        ("reduced_query and, 1 hit", 1, lambda: index.reduced_query(q_and).collect()),
        ("reduced_query and not, 50", GROUP // 2, lambda: index.reduced_query(q_not).collect()),
        ("view eq, 1 hit", 1, lambda: view.reduced_query(q_even).collect()),
        ("view eq, 50 hits", GROUP // 2, lambda: view.reduced_query(q_group).collect()),
        ("view get (reduced), 1 hit", 1, lambda: view.reduced(i=even).collect()),
    ], view, q_even


def after_removal(index, objs, view, q_even):
    """The view asked again once the index has lost an object (not one of the
    view's): every id the view answers is then checked against the item table."""
    index.remove(objs[1])
    return [("view eq after a removal, 1", 1, lambda: view.reduced_query(q_even).collect())]


def run(n, clock):
    from Quillon import Index, Indexable

    objs = [Indexable(i=k, g=k // GROUP, half=k % 2) for k in range(n)]
    index = Index()
    index.add_object_many(objs)
    rows = []
    peers = {}

    def time_all(timed_calls):
        for label, hits, fn in timed_calls:
            got = len(fn())
            if got != hits:
                sys.exit(f"{label}: {got} hits, expected {hits}")
            if hits not in peers:
                peers[hits] = per_call_us(lambda: list(objs[:hits]), clock)
            rows.append((label, hits, per_call_us(fn, clock), peers[hits]))

    timed_calls, view, q_even = calls(index, objs)
    time_all(timed_calls)
    time_all(after_removal(index, objs, view, q_even))  # last: the removal stays
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="100000,1000000", help="index sizes, comma-separated")
    ap.add_argument("--clock", choices=("cpu", "wall"), default="cpu")
    args = ap.parse_args()
    common.require_module()
    for n in sorted(int(x) for x in args.sizes.split(",")):
        rows = run(n, args.clock)
        print(f"\n{n:,} objects ({args.clock} time per call, best of 5 batches; {common.load_average()})")
        print(f"{'call':28s} {'hits':>5s} {'µs':>8s} {'list µs':>8s} {'ratio':>7s}")
        for label, hits, us, peer in rows:
            print(f"{label:28s} {hits:5d} {us:8.2f} {peer:8.3f} {us / peer:7.1f}")
        common.release_free_memory()
    return 0


if __name__ == "__main__":
    sys.exit(main())
