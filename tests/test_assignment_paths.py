"""Reassignments within one kind move an id inside one structure (only the
bits or bytes that differ); across kinds they remove and insert. Either way
every question answers as a list comprehension over the current values."""

import random

import pytest

from Quillon import Index, Indexable
from Quillon._internal import memory_report
from test_queries import matches, to_expr

PAIRS = [
    ("int to int", 5, 1 << 40),
    ("int to float", 7, 7.5),
    ("float to negative float", 0.25, -1e300),
    ("to zero from negative zero", -0.0, 0),
    ("to nan", 3, float("nan")),
    ("from nan", float("nan"), 2.5),
    ("str, same length", "abcd", "abce"),
    ("str, longer", "ab", "abcdefgh" * 4),
    ("str to empty", "ab", ""),
    ("empty to str", "", "zz"),
    ("bool flip", True, False),
    ("bool to int", True, 1),
    ("int to str", 4, "4"),
    ("list to int", [1, 2.5], 2),
    ("list, same length", [1, 2.5], [2, 7.5]),
    ("list, same length, across kinds", [1, "abcd", True], ["abce", 0.25, float("nan")]),
    ("tuple to list, same length", ("ab", ""), ["", "zz"]),
    ("list holding a list, same length", [[1], 2], [[2], 1]),
    ("list, longer", [1], [1, 2]),
]

QUESTIONS = [
    ("eq", "v", 1), ("eq", "v", 2), ("eq", "v", 7.5), ("eq", "v", 0), ("eq", "v", "abce"), ("eq", "v", ""),
    ("eq", "v", True), ("eq", "v", False), ("gt", "v", 2), ("le", "v", 0.25), ("bt", "v", -1, 10),
    ("starts_with", "v", "ab"), ("ends_with", "v", "e"), ("contains", "v", "cd"),
]


@pytest.mark.parametrize("label, before, after", PAIRS, ids=[p[0] for p in PAIRS])
@pytest.mark.parametrize("indexes", [1, 2])
def test_reassignment_answers_as_the_current_values(label, before, after, indexes):
    rng = random.Random(label)
    objs = [Indexable(v=before if k % 3 else rng.choice([1, 2, "abcd", True, 0.25])) for k in range(300)]
    idxs = [Index() for _ in range(indexes)]
    for ix in idxs:
        ix.add_object_many(objs)
    moved = rng.sample(objs, 120)
    for o in moved:
        o.v = after
    for o in moved[:40]:
        o.v = before  # and back: the id returns to where it was
    for ix in idxs:
        for q in QUESTIONS:
            got = {id(o) for o in ix.reduced_query(to_expr(q)).collect()}
            assert got == {id(o) for o in objs if matches(o, q)}, q
    for ix in idxs:
        for o in objs:
            ix.remove(o)
        # Every value left with its object: no stale entry keeps a structure.
        left = {k: v for k, v in memory_report(ix).items() if v and k not in ("members", "items", "maps")}
        assert left == {}
