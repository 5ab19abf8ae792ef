"""Query speed: every query kind against a list comprehension over the same objects.

    PYTHONPATH=build /usr/bin/python3 bench/queries.py [--n 1000000] [--runs 5] [--seed 1]

Builds --n Indexable objects with six attributes and loads them with
add_object_many:

  i     int 0..999
  f     float in [0, 1000)
  s     8 to 16 random lower-case letters
  b     bool
  tags  a list of two distinct words of a 1,000-word vocabulary
  owner an Indexable with `name` and `rank`, each shared by 1,000 holders

Then times each query kind INCLUDING collect() (the Python list of matching
objects) next to a list comprehension answering the same question over the
same objects, checks that both give the same objects, and prints one row per
query: hits, Quillon ms, comprehension ms and their ratio (comprehension time
divided by Quillon time; above 1 Quillon is faster). Times are medians of
--runs runs with the garbage collector off. Exits with status 1 when an answer
disagrees.

Targets: every query kind beats the comprehension; selective queries (under
1% hits) by at least 20x.
"""

import argparse
import random
import string
import sys
import time

from common import median_ms
from Quillon import Index, Indexable, PyQueryExpr as P


def build(n, seed):
    rng = random.Random(seed)
    letters = string.ascii_lowercase
    vocab = [f"w{k:04d}" for k in range(1000)]
    owners = [Indexable(name=f"owner{k}", rank=k % 10) for k in range((n + 999) // 1000)]
    objs = []
    for k in range(n):
        objs.append(
            Indexable(
                i=rng.randrange(1000),
                f=rng.random() * 1000.0,
                s="".join(rng.choices(letters, k=rng.randint(8, 16))),
                b=rng.random() < 0.5,
                tags=rng.sample(vocab, 2),
                owner=owners[k // 1000],
            )
        )
    return objs


def queries(objs):
    """(name, Quillon call, comprehension) triples; each asks one question."""
    some_s = objs[len(objs) // 2].s
    return [
        ("eq int", lambda ix: ix.reduced_query(P.eq("i", 500)).collect(),
         lambda: [o for o in objs if o.i == 500]),
        ("eq str", lambda ix: ix.reduced_query(P.eq("s", some_s)).collect(),
         lambda: [o for o in objs if o.s == some_s]),
        ("eq bool (50%)", lambda ix: ix.reduced_query(P.eq("b", True)).collect(),
         lambda: [o for o in objs if o.b is True]),
        ("gt int (1%)", lambda ix: ix.reduced_query(P.gt("i", 989)).collect(),
         lambda: [o for o in objs if o.i > 989]),
        ("gt float (50%)", lambda ix: ix.reduced_query(P.gt("f", 500.0)).collect(),
         lambda: [o for o in objs if o.f > 500.0]),
        ("bt float", lambda ix: ix.reduced_query(P.bt("f", 100.0, 105.0)).collect(),
         lambda: [o for o in objs if 100.0 <= o.f <= 105.0]),
        ("starts_with", lambda ix: ix.reduced_query(P.starts_with("s", "abc")).collect(),
         lambda: [o for o in objs if o.s.startswith("abc")]),
        ("ends_with", lambda ix: ix.reduced_query(P.ends_with("s", "xyz")).collect(),
         lambda: [o for o in objs if o.s.endswith("xyz")]),
        ("contains", lambda ix: ix.reduced_query(P.contains("s", "qqq")).collect(),
         lambda: [o for o in objs if "qqq" in o.s]),
        ("in_", lambda ix: ix.reduced_query(P.in_("i", [1, 2, 3])).collect(),
         lambda: [o for o in objs if o.i in (1, 2, 3)]),
        ("list element eq", lambda ix: ix.reduced_query(P.eq("tags", "w0042")).collect(),
         lambda: [o for o in objs if "w0042" in o.tags]),
        ("nested path eq", lambda ix: ix.reduced_query(P.eq("owner.name", "owner17")).collect(),
         lambda: [o for o in objs if o.owner.name == "owner17"]),
        ("and_", lambda ix: ix.reduced_query(P.and_(P.eq("i", 5), P.eq("b", True))).collect(),
         lambda: [o for o in objs if o.i == 5 and o.b is True]),
        ("and_ with gt", lambda ix: ix.reduced_query(P.and_(P.gt("f", 900.0), P.eq("tags", "w0007"))).collect(),
         lambda: [o for o in objs if o.f > 900.0 and "w0007" in o.tags]),
        ("or_", lambda ix: ix.reduced_query(P.or_(P.eq("i", 5), P.starts_with("s", "zz"))).collect(),
         lambda: [o for o in objs if o.i == 5 or o.s.startswith("zz")]),
        ("not_ (selective)", lambda ix: ix.reduced_query(P.not_(P.lt("i", 999))).collect(),
         lambda: [o for o in objs if not o.i < 999]),
        ("not_ (50%)", lambda ix: ix.reduced_query(P.not_(P.eq("b", True))).collect(),
         lambda: [o for o in objs if not o.b is True]),
        ("get_by_attribute", lambda ix: ix.get_by_attribute(i=5, b=True),
         lambda: [o for o in objs if o.i == 5 and o.b is True]),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()

    t = time.perf_counter()
    objs = build(args.n, args.seed)
    built = time.perf_counter() - t
    ix = Index()
    t = time.perf_counter()
    ix.add_object_many(objs)
    loaded = time.perf_counter() - t
    print(f"{args.n:,} objects: built in {built:.1f} s, add_object_many in {loaded:.1f} s; "
          f"median of {args.runs} runs, collect() included")
    print()
    header = f"{'query':<18} {'hits':>8} {'hits %':>7} {'Quillon ms':>11} {'listcomp ms':>12} {'ratio':>8}"
    print(header)
    print("-" * len(header))
    failures = []
    missed = []
    for name, ours, theirs in queries(objs):
        q_ms, got = median_ms(lambda: ours(ix), args.runs)
        c_ms, want = median_ms(theirs, args.runs)
        if sorted(map(id, got)) != sorted(map(id, want)):
            failures.append(f"{name}: Quillon {len(got)} objects, comprehension {len(want)}")
        ratio = c_ms / q_ms if q_ms > 0 else float("inf")
        share = 100.0 * len(want) / args.n
        target = 20.0 if share < 1.0 else 1.0
        mark = "" if ratio >= target else f"  < {target:g}x target"
        if mark:
            missed.append(name)
        print(f"{name:<18} {len(want):>8,} {share:>7.3f} {q_ms:>11.2f} {c_ms:>12.1f} {ratio:>7.1f}x{mark}")
    print()
    if missed:
        print("targets missed: " + ", ".join(missed))
    for f in failures:
        print("DISAGREE " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
