"""Dates and datetimes by value: equality as Python's ==, ordered comparisons
and ranges within one kind (dates, naive datetimes, aware datetimes by UTC
instant), through every way a value gets into an index (insertion, bulk
load, assignment, list elements, dotted paths) and out of it (assignment,
removal, reduction). The model-based checks are in test_queries.py,
test_differential.py and test_ordering.py; these are the corners.

Run with the built module on the path:
    PYTHONPATH=<build dir> /usr/bin/python3 -m pytest -q tests/test_moments.py
"""

import datetime as dt

import pytest

from Quillon import Index, Indexable, PyQueryExpr as Q
from Quillon._internal import InternalFailure

UTC = dt.timezone.utc
PLUS2 = dt.timezone(dt.timedelta(hours=2))


class NoOffset(dt.tzinfo):
    """A tzinfo whose utcoffset() is None: its datetimes are naive."""

    def utcoffset(self, d):
        return None


class BrokenOffset(dt.tzinfo):
    def utcoffset(self, d):
        raise ValueError("no offset today")


def labels(found):
    return sorted(o.label for o in found)


@pytest.mark.parametrize("many", [True, False])
def test_equal_values_match_whatever_object_holds_them(many):
    objs = [
        Indexable(label="date", d=dt.date(2024, 5, 1)),
        Indexable(label="naive", d=dt.datetime(2024, 5, 1)),
        Indexable(label="utc", d=dt.datetime(2024, 5, 1, 12, tzinfo=UTC)),
        Indexable(label="plus2", d=dt.datetime(2024, 5, 1, 14, tzinfo=PLUS2)),
        Indexable(label="no offset", d=dt.datetime(2024, 5, 1, tzinfo=NoOffset())),
        Indexable(label="in list", d=[dt.date(2024, 5, 1), 3]),
        Indexable(label="child", d=Indexable(when=dt.date(2024, 5, 1))),
    ]
    ix = Index()
    if many:
        ix.add_object_many(objs)
    else:
        for o in objs:
            ix.add_object(o)
    cases = [
        (Q.eq("d", dt.date(2024, 5, 1)), ["date", "in list"]),
        (Q.eq("d", dt.datetime(2024, 5, 1)), ["naive", "no offset"]),  # a date is not a datetime
        (Q.eq("d", dt.datetime(2024, 5, 1, 13, tzinfo=dt.timezone(dt.timedelta(hours=1)))), ["plus2", "utc"]),
        (Q.in_("d", [dt.date(2024, 5, 1), dt.datetime(2024, 5, 1, 12, tzinfo=UTC)]), ["date", "in list", "plus2", "utc"]),
        (Q.gt("d", dt.date(2024, 4, 30)), ["date", "in list"]),
        (Q.lt("d", dt.datetime(2024, 5, 2)), ["naive", "no offset"]),  # naive only: aware ones never order with it
        (Q.ge("d", dt.datetime(2024, 5, 1, 12, tzinfo=UTC)), ["plus2", "utc"]),
        (Q.bt("d", dt.date(2024, 1, 1), dt.date(2024, 12, 31)), ["date", "in list"]),
        (Q.bt("d", dt.date(2024, 1, 1), dt.datetime(2024, 12, 31)), []),  # two kinds: no range
        (Q.eq("d.when", dt.date(2024, 5, 1)), ["child"]),
        (Q.le("d.when", dt.date(2024, 5, 1)), ["child"]),
    ]
    for source in (ix, ix.reduced()):
        for q, want in cases:
            assert labels(source.reduced_query(q).collect()) == want, q
    assert labels(ix.get_by_attribute(d=dt.date(2024, 5, 1))) == ["date", "in list"]
    assert ix.counts("d") == {3: 1, dt.date(2024, 5, 1): 2, dt.datetime(2024, 5, 1): 2,
                              dt.datetime(2024, 5, 1, 12, tzinfo=UTC): 2}
    # Assignment, removal and reduction take the old values out.
    objs[0].d = dt.date(2024, 5, 2)
    ix.remove(objs[5])
    assert labels(ix.reduced_query(Q.eq("d", dt.date(2024, 5, 1))).collect()) == []
    assert labels(ix.reduced_query(Q.eq("d", dt.date(2024, 5, 2))).collect()) == ["date"]
    ix.reduce_query(Q.ne("label", "utc"))
    assert labels(ix.reduced_query(Q.ge("d", dt.datetime(1, 1, 1, tzinfo=UTC))).collect()) == ["plus2"]
    order = [o.label for o in ix.order_by("d")]  # "naive" and "no offset" tie: by id
    assert order[0] == "date" and sorted(order[1:3]) == ["naive", "no offset"] and order[3:] == ["plus2", "child"]


def test_values_are_read_back_as_stored():
    day = dt.date(2024, 5, 1)
    o = Indexable(d=day)
    ix = Index()
    ix.add_object(o)
    assert o.d is day


def test_a_failing_utcoffset_refuses_the_value_and_changes_nothing():
    o = Indexable(d=dt.date(2024, 1, 1))
    ix = Index()
    ix.add_object(o)
    with pytest.raises(InternalFailure, match="type checked: ValueError: no offset today"):
        o.d = dt.datetime(2024, 1, 1, tzinfo=BrokenOffset())
    assert o.d == dt.date(2024, 1, 1)
    assert ix.reduced_query(Q.eq("d", dt.date(2024, 1, 1))).collect() == [o]
    with pytest.raises(InternalFailure, match="type checked"):
        Q.eq("d", dt.datetime(2024, 1, 1, tzinfo=BrokenOffset()))


def test_subclasses_and_times_still_match_by_identity():
    class Day(dt.date):
        pass

    day, moment = Day(2024, 1, 1), dt.time(12, 0)
    ix = Index()
    ix.add_object_many([Indexable(d=day), Indexable(d=moment)])
    assert ix.reduced_query(Q.eq("d", Day(2024, 1, 1))).collect() == []
    assert len(ix.reduced_query(Q.eq("d", day)).collect()) == 1
    assert ix.reduced_query(Q.eq("d", dt.date(2024, 1, 1))).collect() == []
    assert ix.reduced_query(Q.eq("d", dt.time(12, 0))).collect() == []
