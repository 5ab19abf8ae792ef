"""Comparisons and ranges on numbers: those with few hits walk the numbers in
key order, broad ones (past the walk's limit, a share of the attribute's
size) take the bit slices. At each size below both happen, on scalars and on
list elements, with and without narrower candidates, and after writes of
every kind; every answer must be Python's."""

import operator
import random

import pytest

from Quillon import Index, Indexable, PyQueryExpr as Q

EDGES = [0, -0.0, 0.0, 5e-324, -5e-324, 2**53, 2**53 + 1, float(2**53), 1e300, -1e300, float("inf"),
         float("-inf"), float("nan"), 2**63 - 1, -2**63, 0.5, -0.5, 3, 3.0, 1e16 + 2]
OPS = {"gt": operator.gt, "ge": operator.ge, "lt": operator.lt, "le": operator.le}


def number(rng):
    r = rng.random()
    if r < 0.05:
        return rng.choice(EDGES)
    if r < 0.3:
        return rng.randrange(-50, 1000)  # whole numbers repeat
    if r < 0.4:
        return float(rng.randrange(-50, 1000))
    return rng.uniform(-50, 1000)


def bound(rng):
    r = rng.random()
    if r < 0.15:
        return rng.choice(EDGES)
    if r < 0.4:
        return rng.randrange(-60, 1010)
    return rng.uniform(-60, 1010)


def questions(rng, count):
    """(expr builder, predicate on one number): narrow and broad ranges, one-sided comparisons near
    both ends (few hits) and anywhere (many)."""
    out = []
    for _ in range(count):
        lo = bound(rng)
        width = rng.choice([0, 0.5, 3, 40, 600])
        hi = lo + width if isinstance(lo, (int, float)) and lo == lo else bound(rng)
        if rng.random() < 0.3:
            hi = bound(rng)
        out.append((lambda a, lo=lo, hi=hi: Q.bt(a, lo, hi), lambda x, lo=lo, hi=hi: lo <= x <= hi))
        name = rng.choice(list(OPS))
        edge = rng.choice([1000 - width, -50 + width, bound(rng)])
        out.append((lambda a, name=name, edge=edge: getattr(Q, name)(a, edge),
                    lambda x, name=name, edge=edge: OPS[name](x, edge)))
    return out


def check(ix, objs, rng, count=25):
    members = {id(o) for o in ix.collect()}
    objs = [o for o in objs if id(o) in members]
    for make, pred in questions(rng, count):
        for attr, holds in (("v", lambda o: pred(o.v)), ("nums", lambda o: any(pred(x) for x in o.nums))):
            want = sorted(id(o) for o in objs if holds(o))
            assert sorted(map(id, ix.reduced_query(make(attr)).collect())) == want, (attr, make(attr))
            narrowed = Q.and_(Q.eq("b", True), make(attr))
            want_b = sorted(id(o) for o in objs if o.b and holds(o))
            assert sorted(map(id, ix.reduced_query(narrowed).collect())) == want_b, (attr, narrowed)


@pytest.mark.parametrize("n", [300, 12_000])
def test_ranges_answer_like_python_on_either_path_after_every_kind_of_write(n):
    rng = random.Random(n)
    objs = [Indexable(v=number(rng), b=i % 3 == 0, nums=[number(rng) for _ in range(rng.randrange(4))])
            for i in range(n)]
    ix = Index()
    ix.add_object_many(objs[: n // 2])
    for o in objs[n // 2:]:
        ix.add_object(o)
    check(ix, objs, rng)
    # Assignments (whole <-> fractional, NaN in and out, lists replaced) and removals.
    for o in rng.sample(objs, n // 5):
        o.v = number(rng)
        o.nums = [number(rng) for _ in range(rng.randrange(4))]
    for o in rng.sample(objs, n // 20):
        ix.remove(o)
    check(ix, objs, rng)
    # A reduction keeps a subset; the union brings the rest back in bulk.
    other = Index()
    other.add_object_many(objs)
    ix.reduce(b=True)
    check(ix, objs, rng)
    ix.union_with(other)
    check(ix, objs, rng)
