"""Numeric equality: whole numbers are answered from the value map, fractional
ones from the bit slices; both must agree with Python's numeric equality."""

import pytest

from Quillon import Index, Indexable, PyQueryExpr as Q

STORED = [0, -0.0, 3, 3.0, -7, -7.0, 2**53, 2**53 + 1, float(2**53), 0.5, -0.5, 1e300, -1e300,
          2**63 - 1, -2**63, 5e-324, float("inf"), float("-inf"), 1.0000000000000002, 1e16 + 2]


@pytest.fixture(scope="module")
def index():
    objs = [Indexable(v=v) for v in STORED] + [Indexable(v=[v]) for v in (3, 0.5)]
    ix = Index()
    ix.add_object_many(objs[: len(objs) // 2])
    for o in objs[len(objs) // 2:]:
        ix.add_object(o)
    return ix, objs


def expected(objs, probe):
    out = []
    for o in objs:
        v = o.v
        values = v if isinstance(v, list) else [v]
        if any(x == probe and not isinstance(x, bool) for x in values):
            out.append(id(o))
    return sorted(out)


@pytest.mark.parametrize("probe", STORED + [1, 2**53 - 1, 0.25, -3, 7.0, 1e16 + 1])
def test_equality_matches_python_for_whole_and_fractional_numbers(index, probe):
    ix, objs = index
    got = sorted(id(o) for o in ix.reduced_query(Q.eq("v", probe)).collect())
    assert got == expected(objs, probe)
    got_in = sorted(id(o) for o in ix.reduced_query(Q.in_("v", [probe, "no"])).collect())
    assert got_in == expected(objs, probe)


def test_reassigning_between_whole_and_fractional_values():
    o = Indexable(v=2)
    ix = Index()
    ix.add_object(o)
    for new, old in [(2.5, 2), (4.0, 2.5), (-1, 4), (1e20, -1)]:
        o.v = new
        assert ix.reduced_query(Q.eq("v", new)).collect() == [o]
        assert ix.reduced_query(Q.eq("v", old)).collect() == []
    ix.reduce(v=1e20)
    assert ix.collect() == [o]
    ix.reduce(v=3)
    assert ix.collect() == []
