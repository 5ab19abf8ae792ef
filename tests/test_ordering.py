"""order_by and counts on Index and FilteredIndex, checked against Python's
`sorted` and `collections.Counter` over the same objects (the model), on the
random populations, assignments and removals of test_differential.py, and
on a table of edge values.

The model: an object's value at a path (a name, or a dotted path through
Indexable values) sorts when it is an int or a float other than NaN (first,
in one numeric order) or a str (then, by code point); ties keep ascending
id (the order collect() lists), also reversed, which `sorted`'s stability
gives; then dates, naive datetimes and aware datetimes (by UTC instant),
each kind a block; every other object (missing, None, NaN, bool,
container, other kind) comes last by ascending id in both directions. offset and limit cut the
list as a slice.

counts: what a Counter gives over the distinct values each object holds at
the path (the values an equality query tests: the value, or the elements of
a list, tuple or set one level deep, through Indexable values and lists of
them on a dotted path), keeping ints, floats, strs, bools, dates and
datetimes but no NaN.
Python's equality merges 1, 1.0 and True into one key, as the Counter does.

Run with the built module on the path:
    PYTHONPATH=<build dir> /usr/bin/python3 -m pytest -q tests/test_ordering.py
"""

import datetime
import os
from collections import Counter

import pytest
from hypothesis import given, settings, strategies as st

from Quillon import Index, Indexable
from test_differential import SETTINGS, apply, assignments, build, populations
from test_queries import MISSING, atoms, attr_of

SANITIZED = bool(os.environ.get("QUILLON_SANITIZED"))


def examples(n):
    return max(10, n // 5) if SANITIZED else n


def value_at(obj, path):
    value = obj
    for part in path.split("."):
        if value is not obj and not isinstance(value, Indexable):
            return MISSING
        value = attr_of(value, part)
        if value is MISSING:
            return MISSING
    return value


def sort_key(value):
    """The key an ordered value sorts by, or None for the objects that come last."""
    if type(value) in (int, float) and value == value:
        return (0, value)
    if type(value) is str:
        return (1, value)
    if type(value) is datetime.date:
        return (2, value)
    if type(value) is datetime.datetime:
        return (3, value) if value.utcoffset() is None else (4, value)
    return None


def model_order(members, path, reverse=False, limit=None, offset=0):
    """`members` in ascending id (collect() order)."""
    keyed = [(sort_key(value_at(o, path)), o) for o in members]
    ordered = [o for _, o in sorted((p for p in keyed if p[0] is not None), key=lambda p: p[0], reverse=reverse)]
    rest = [o for k, o in keyed if k is None]
    everything = ordered + rest
    return everything[offset:] if limit is None else everything[offset : offset + limit]


def check_order(source, path, reverse=False, limit=None, offset=0):
    members = source.collect()
    got = source.order_by(path, reverse=reverse, limit=limit, offset=offset)
    want = model_order(members, path, reverse, limit, offset)
    assert [id(o) for o in got] == [id(o) for o in want], (path, reverse, limit, offset, describe(got), describe(want))


def values_at(obj, path):
    head, dot, rest = path.partition(".")
    value = attr_of(obj, head)
    if not dot:
        return list(atoms(value))
    return [v for a in atoms(value) if isinstance(a, Indexable) for v in values_at(a, rest)]


def countable(v):
    return type(v) in (int, float, str, bool, datetime.date, datetime.datetime) and v == v


def model_counts(members, path):
    return dict(Counter(v for o in members for v in set(filter(countable, values_at(o, path)))))


def check_counts(source, path):
    got = source.counts(path)
    want = model_counts(source.collect(), path)
    assert got == want, (path, got, want)
    # Keys keep their kind where no other kind equals them.
    assert sorted(k for k in got if type(k) is str) == sorted(k for k in want if type(k) is str)


def describe(objs):
    return [(getattr(o, "label", "?"), value_at(o, "a")) for o in objs]


PATHS = ["a", "b", "c", "k", "a.name", "a.n", "b.n", "zz_never"]
cuts = st.tuples(st.booleans(), st.one_of(st.none(), st.integers(0, 12)), st.integers(0, 12))


@settings(max_examples=examples(200), **SETTINGS)
@given(pop=populations(), steps=assignments(), asks=st.lists(st.tuples(st.sampled_from(PATHS), cuts), min_size=1, max_size=6))
def test_order_by_matches_sorted_after_assignments(pop, steps, asks):
    children, objs = build(*pop)
    ix = Index()
    ix.add_object_many(objs)
    apply(steps, objs, children)
    for path, (reverse, limit, offset) in asks:
        check_order(ix, path, reverse, limit, offset)
        check_counts(ix, path)


@settings(max_examples=examples(150), **SETTINGS)
@given(
    pop=populations(),
    before=assignments(),
    after=assignments(),
    keep=st.sampled_from([0, 1, 2, "x"]),
    gone=st.sets(st.integers(0, 8), max_size=4),
    back=st.sets(st.integers(0, 8), max_size=2),
    asks=st.lists(st.tuples(st.sampled_from(PATHS), cuts), min_size=1, max_size=4),
)
def test_order_by_on_views_after_assignments_and_removals(pop, before, after, keep, gone, back, asks):
    """A view orders only what it still holds: its selection, minus the objects
    removed since it was made (even when added again), by their current values."""
    children, objs = build(*pop)
    ix = Index()
    ix.add_object_many(objs)
    apply(before, objs, children)
    view = ix.reduced(k=keep)
    everything = ix.reduced()
    for path, (reverse, limit, offset) in asks:
        check_order(view, path, reverse, limit, offset)
    apply(after, objs, children)
    for i in gone:
        ix.discard(objs[i % len(objs)])
    for i in back:
        ix.add_object(objs[i % len(objs)])
    for source in (ix, view, everything, view.reduced_query(view_query(keep))):
        for path, (reverse, limit, offset) in asks:
            check_order(source, path, reverse, limit, offset)
            check_counts(source, path)


def view_query(keep):
    from Quillon import PyQueryExpr as Q

    return Q.ne("a", keep)


@settings(max_examples=examples(60), **SETTINGS)
@given(pop=populations(), steps=assignments(), kw=st.sampled_from([{"k": 0}, {"k": 1}, {"k": "x"}, {}]))
def test_order_by_after_an_in_place_reduction(pop, steps, kw):
    children, objs = build(*pop)
    ix = Index()
    ix.add_object_many(objs)
    old_view = ix.reduced()
    ix.reduce(**kw)
    apply(steps, objs, children)
    for source in (ix, old_view):
        for path in ("a", "k", "a.n"):
            check_counts(source, path)
            for reverse in (False, True):
                check_order(source, path, reverse)
                check_order(source, path, reverse, limit=2, offset=1)


# -------------------------------------------------------------- edge values

EDGE_VALUES = [
    3, 3.0, -0.0, 0, 0.0, 2**53 + 1, float(2**53), 2**63 - 1, -(2**63), 1e300, -1e-300,
    float("inf"), float("-inf"), float("nan"), -float("nan"), 0.5, -2.5,
    "", "a", "B", "b", "ab", "é", "e\u0301", "日本", "\U0001f600", "a" * 40, "a" * 40 + "b",
    True, False, None, b"x", [1], (2,), {3}, {"k": 1}, Indexable(x=1),
    datetime.date(2024, 1, 1), datetime.date(1, 1, 1), datetime.date(9999, 12, 31),
    datetime.datetime(2024, 1, 1), datetime.datetime.min, datetime.datetime.max,
    datetime.datetime(2024, 1, 1, 12, tzinfo=datetime.timezone.utc),
    datetime.datetime(2024, 1, 1, 14, tzinfo=datetime.timezone(datetime.timedelta(hours=2))),
    datetime.datetime(2024, 1, 1, 11, 59, 59, 999999, tzinfo=datetime.timezone.utc),
]


@pytest.mark.parametrize("many", [True, False])
def test_order_by_edge_values(many):
    objs = [Indexable(label=f"{i}", a=v) for i, v in enumerate(EDGE_VALUES * 2)]
    objs.append(Indexable(label="no a"))
    ix = Index()
    if many:
        ix.add_object_many(objs)
    else:
        for o in objs:
            ix.add_object(o)
    for reverse in (False, True):
        for limit, offset in [(None, 0), (1, 0), (5, 3), (0, 0), (None, 40), (100, 60), (3, 1000), (2**70, 2**70)]:
            check_order(ix, "a", reverse, limit, offset)
            check_order(ix.reduced_query(_not_eq("a", "a")), "a", reverse, limit, offset)
    for source in (ix, ix.reduced_query(_not_eq("a", "a")), ix.reduced(a=3)):
        check_counts(source, "a")
    # A list holding equal values counts its holder once; a bool counts with
    # the number it equals.
    lists = [Indexable(a=[1, 1.0, True, "x", "x", float("nan")]), Indexable(a=(True, False)), Indexable(a={0, "x"})]
    ix.add_object_many(lists)
    check_counts(ix, "a")
    assert Index().counts("a") == {} and ix.counts("zz_never") == {}


def _not_eq(attr, value):
    from Quillon import PyQueryExpr as Q

    return Q.ne(attr, value)


def test_order_by_large_groups_and_offsets_that_skip_them():
    """Values held by many objects (bitmap sets) and offsets past whole groups,
    on an index and on views that hold part of it."""
    objs = [Indexable(label=str(i), a=i % 7, b=str(i % 5), c=(i % 3) + 0.5) for i in range(3000)]
    ix = Index()
    ix.add_object_many(objs)
    views = [ix.reduced(), ix.reduced(b="2"), ix.reduced_query(_not_eq("a", 3))]
    for i in range(0, 3000, 4):
        ix.discard(objs[i])  # the views made before now skip these ids
    for source in [ix] + views:
        for path in ("a", "b", "c"):
            for limit, offset in [(10, 0), (10, 429), (5, 1000), (None, 1500), (3, 2999)]:
                check_order(source, path, False, limit, offset)
                check_order(source, path, True, limit, offset)
            check_counts(source, path)


def test_order_by_deeper_paths_and_shared_children():
    leaves = [Indexable(v=v) for v in (5, "x", 2.5, None, 5)]
    mids = [Indexable(leaf=leaves[i % 5]) for i in range(8)] + [Indexable(leaf=[leaves[0]])]
    tops = [Indexable(label=str(i), m=mids[i % 9]) for i in range(20)] + [Indexable(label="plain", m=1)]
    ix = Index()
    ix.add_object_many(tops)
    for reverse in (False, True):
        check_order(ix, "m.leaf.v", reverse)
        check_order(ix, "m.leaf.v", reverse, limit=4, offset=3)
    leaves[1].v = -1  # followed through both nested levels
    mids[2].leaf = leaves[2]
    check_order(ix, "m.leaf.v")
    check_order(ix.reduced_query(_not_eq("m.leaf.v", 5)), "m.leaf.v", True, limit=5)
    for source in (ix, ix.reduced_query(_not_eq("m.leaf.v", 5))):
        check_counts(source, "m.leaf.v")
        check_counts(source, "m.leaf")


COUNTS_ERRORS = [
    ((), {}, TypeError, "attribute"),
    ((1,), {}, TypeError, "argument 'attribute' must be str, not int"),
    (("a", "b"), {}, TypeError, "at most 1 argument"),
    ((), {"attribute": "a", "reverse": True}, TypeError, "keyword argument"),
]


@pytest.mark.parametrize("args, kwargs, error, message", COUNTS_ERRORS)
def test_counts_argument_errors(args, kwargs, error, message):
    ix = Index()
    ix.add_object(Indexable(a=1))
    for source in (ix, ix.reduced()):
        with pytest.raises(error, match=message):
            source.counts(*args, **kwargs)


ARGUMENT_ERRORS = [
    ((), {}, TypeError, "attribute"),
    ((1,), {}, TypeError, "argument 'attribute' must be str, not int"),
    (("a", True), {}, TypeError, "positional argument"),
    (("a",), {"limit": 1.0}, TypeError, "argument 'limit' must be int or None, not float"),
    (("a",), {"limit": "3"}, TypeError, "argument 'limit' must be int or None, not str"),
    (("a",), {"offset": None}, TypeError, "argument 'offset' must be int, not NoneType"),
    (("a",), {"offset": 1.5}, TypeError, "argument 'offset' must be int, not float"),
    (("a",), {"limit": -1}, ValueError, "argument 'limit' must not be negative"),
    (("a",), {"offset": -1}, ValueError, "argument 'offset' must not be negative"),
    (("a",), {"offset": -(2**80)}, ValueError, "argument 'offset' must not be negative"),
    (("a",), {"key": len}, TypeError, "keyword argument"),
]


@pytest.mark.parametrize("args, kwargs, error, message", ARGUMENT_ERRORS)
def test_order_by_argument_errors(args, kwargs, error, message):
    ix = Index()
    ix.add_object(Indexable(a=1))
    for source in (ix, ix.reduced()):
        with pytest.raises(error, match=message):
            source.order_by(*args, **kwargs)


def test_order_by_accepts_keywords_and_bools_as_ints():
    objs = [Indexable(a=v) for v in (2, 1, 3)]
    ix = Index()
    ix.add_object_many(objs)
    assert ix.order_by(attribute="a", reverse=1, limit=True, offset=False) == [objs[2]]
    assert ix.order_by("a", limit=2**64) == [objs[1], objs[0], objs[2]]
    assert Index().order_by("a") == [] and Index().reduced().order_by("a", reverse=True) == []
