"""Query evaluation checked against a plain-Python model of the same objects.

Every query is written once as a tuple, e.g. ("and_", ("gt", "a", 1),
("starts_with", "s", "h")); `to_expr` turns the tuple into a PyQueryExpr and
`matches` evaluates it over the Python objects. The evaluation table (every
variant x every operand kind, against a population holding every value kind)
and the edge cases of string predicates are both checked this way.

Run with the built module on the path:
    PYTHONPATH=<build dir> /usr/bin/python3 -m pytest -q tests/test_queries.py
"""

import datetime
import enum
import itertools

import pytest

from Quillon import Index, Indexable, PyQueryExpr as P
from Quillon._internal import InternalFailure

# ---------------------------------------------------------------------------
# The model. test_differential.py and test_views.py import it from here.

SEQUENCES = (list, tuple, set)
CONTAINERS = (list, tuple, set, dict)
MISSING = object()


class BoundNotNumeric(Exception):
    """The model's answer for bt with bounds that are neither two numbers nor
    two strings: the index raises."""


def attr_of(obj, name):
    # Attribute names used by these tests never collide with class attributes.
    try:
        return getattr(obj, name)
    except AttributeError:
        return MISSING


def atoms(value):
    """What a leaf tests for one attribute value: the value itself, or the
    elements of a list, tuple or set one level deep. Containers inside a
    container, dicts and missing attributes give nothing (like `1 in [[1]]`)."""
    if value is MISSING or type(value) is dict:
        return ()
    if type(value) in SEQUENCES:
        return tuple(e for e in value if type(e) not in CONTAINERS)
    return (value,)


def is_number(v):
    # Exact types, as the index classifies them: True and int subclasses are not numbers.
    return type(v) in (int, float)


MOMENTS = (datetime.date, datetime.datetime)


def clock(v):
    """The order a date or datetime belongs to: dates, naive or aware datetimes
    (Python orders none against another); None for anything else."""
    if type(v) is datetime.date:
        return "date"
    if type(v) is datetime.datetime:
        return "naive" if v.utcoffset() is None else "aware"
    return None


def eq_atom(a, v):
    if is_number(v):
        return is_number(a) and a == v
    if type(v) in (str, bool):
        return type(a) is type(v) and a == v
    if type(v) in MOMENTS:
        return clock(a) == clock(v) and a == v  # by value, as Python's ==
    if type(v) in CONTAINERS:
        return False  # a container operand matches nothing, not even itself
    return a is v  # None, bytes, objects, Indexable: the very same object


def _str_test(method):
    return lambda v: (lambda a: type(v) is str and type(a) is str and getattr(a, method)(v))


def _cmp_test(compare):
    # Numbers against numbers; a str operand orders strings (by code point), a
    # date or datetime the values of its clock.
    return lambda v: (
        lambda a: (
            is_number(v) and is_number(a)
            or type(v) is str and type(a) is str
            or clock(v) is not None and clock(a) == clock(v)
        )
        and compare(a, v)
    )


# variant -> (operand -> predicate on one atom)
LEAF_TESTS = {
    "eq": lambda v: (lambda a: eq_atom(a, v)),
    "gt": _cmp_test(lambda a, v: a > v),
    "ge": _cmp_test(lambda a, v: a >= v),
    "lt": _cmp_test(lambda a, v: a < v),
    "le": _cmp_test(lambda a, v: a <= v),
    "starts_with": _str_test("startswith"),
    "ends_with": _str_test("endswith"),
    "contains": _str_test("__contains__"),
}


# Faults of the current build, each pinned by a strict xfail test. The model
# answers as the build should; `matches` with faults=KNOWN_FAULTS answers as
# the build currently does, which lets the differential tests check
# everything else, and `cases` marks the table cells a fault changes. Remove
# an entry once it is fixed (its xfail tests then fail as XPASS until their
# marks go). Fault names the model knows:
#   "in-skips-elements": in_ drops matches on elements of list, tuple and set
#     values (each equality result cut to the candidates before unmasking).
#   "comparison-skips-elements": gt/ge/lt/le/bt never match such elements
#     (element ids are not candidates).
KNOWN_FAULTS = frozenset()
COMPARISONS = ("gt", "ge", "lt", "le", "bt")


def leaf_holds(obj, path, test, elements=True):
    """Whether some atom at `path` of obj passes `test`. A dotted path descends
    into Indexable atoms (also those inside a list, tuple or set); `elements`
    False ignores container elements at the last component."""
    head, dot, rest = path.partition(".")
    value = attr_of(obj, head)
    if not dot:
        if not elements and type(value) in SEQUENCES:
            return False
        return any(test(a) for a in atoms(value))
    return any(isinstance(a, Indexable) and leaf_holds(a, rest, test, elements) for a in atoms(value))


def matches(obj, q, faults=frozenset()):
    op = q[0]
    if op == "and_":
        return all([matches(obj, c, faults) for c in q[1:]])
    if op == "or_":
        return any([matches(obj, c, faults) for c in q[1:]])
    if op == "not_":
        return not matches(obj, q[1], faults)
    if op == "ne":
        return not matches(obj, ("eq",) + q[1:], faults)
    if op == "in_":
        elements = "in-skips-elements" not in faults
        return any(leaf_holds(obj, q[1], LEAF_TESTS["eq"](v), elements) for v in q[2])
    elements = not (op in COMPARISONS and "comparison-skips-elements" in faults)
    if op == "bt":
        _, path, lo, hi = q
        if type(lo) is str and type(hi) is str:
            return leaf_holds(obj, path, lambda a: type(a) is str and lo <= a <= hi, elements)
        if clock(lo) is not None and clock(hi) is not None:
            # Bounds of two clocks make no range: nothing matches.
            return clock(lo) == clock(hi) and leaf_holds(
                obj, path, lambda a: clock(a) == clock(lo) and lo <= a <= hi, elements
            )
        if not (is_number(lo) and is_number(hi)):
            raise BoundNotNumeric
        return leaf_holds(obj, path, lambda a: is_number(a) and lo <= a <= hi, elements)
    _, path, v = q
    return leaf_holds(obj, path, LEAF_TESTS[op](v), elements)


def to_expr(q):
    """The PyQueryExpr for a query tuple."""
    op = q[0]
    if op in ("and_", "or_"):
        return getattr(P, op)(*[to_expr(c) for c in q[1:]])
    if op == "not_":
        return P.not_(to_expr(q[1]))
    return getattr(P, op)(*q[1:])


def has_bad_bound(q):
    """Whether q holds a bt with a non-numeric bound anywhere (the index then
    raises, whatever the other members select, when it has the attribute)."""
    if q[0] in ("and_", "or_"):
        return any(has_bad_bound(c) for c in q[1:])
    if q[0] == "not_":
        return has_bad_bound(q[1])
    return q[0] == "bt" and not (
        is_number(q[2]) and is_number(q[3])
        or type(q[2]) is str and type(q[3]) is str
        or clock(q[2]) is not None and clock(q[3]) is not None
    )


def expected(members, q, faults=frozenset()):
    return [o for o in members if matches(o, q, faults)]


def same_objects(got, want):
    """Identity comparison of two lists of objects, order ignored."""
    return sorted(map(id, got)) == sorted(map(id, want))


def check_query(source, members, q, faults=frozenset()):
    """reduced_query(q) on an Index or FilteredIndex against the model over
    `members` (the objects the source holds). The result lists each match once,
    in the order the source's own collect() lists them."""
    got = source.reduced_query(to_expr(q)).collect()
    want = expected(members, q, faults)
    assert len({id(o) for o in got}) == len(got), "an object listed twice"
    got_ids, want_ids = {id(o) for o in got}, {id(o) for o in want}
    extra = [describe(o) for o in got if id(o) not in want_ids]
    missing = [describe(o) for o in want if id(o) not in got_ids]
    assert not extra and not missing, f"{q!r}: extra {extra}, missing {missing}"
    order = {id(o): i for i, o in enumerate(source.collect())}
    assert [order[id(o)] for o in got] == sorted(order[id(o)] for o in got)
    return got


def describe(obj):
    try:
        return obj.label
    except AttributeError:
        return repr(obj)


# ---------------------------------------------------------------------------
# The population: one object per stored value kind of attribute `a`.


class MyInt(int):
    """An int subclass: classified as an opaque value, found only by identity."""

    def __repr__(self):
        return f"MyInt({int(self)})"


class Color(enum.IntEnum):
    RED = 1


class Thing:
    pass


BYTES = b"x"
OBJ = Thing()
MYINT = MyInt(1)
CHILD1 = Indexable(label="child1", name="rex", n=1, tag="dog")
CHILD2 = Indexable(label="child2", name="max", n=2.5, tag=True)
CHILD3 = Indexable(label="child3", name="rexy", n=-3)
CHILD4 = Indexable(label="child4", name="", n=None)
GRANNY = Indexable(label="granny", name="ann", n=90)
KID = Indexable(label="kid", name="kid", n=7, owner=GRANNY)
LONG = "a" * 40 + "hello"
UTC = datetime.timezone.utc
PLUS2 = datetime.timezone(datetime.timedelta(hours=2))

A_VALUES = [
    # int
    0, 1, 2, -3, 10**15, 2**62, -(2**63), 2**53 + 1,
    # float
    1.0, 2.5, -0.0, 1e300, -1e-300, float("inf"), float("-inf"), float(2**53),
    # str
    "", "x", "xy", "hello", "Hello", "héllo", "日本語", LONG, "x.y", "lo",
    # bool
    True, False,
    # dates and datetimes, by value: naive, and aware (two of one instant)
    datetime.date(2024, 1, 1), datetime.date(1, 1, 1), datetime.datetime(2024, 1, 1),
    datetime.datetime(2024, 1, 1, 12, tzinfo=UTC), datetime.datetime(2024, 1, 1, 14, tzinfo=PLUS2),
    # opaque values
    None, BYTES, OBJ, MYINT, Color.RED,
    # containers: elements one level deep
    [1, "x", True], ("x", 2.5), {"hello", 3}, [[1], "y"], [], {"k": 1}, [None, BYTES], (False,),
    # Indexable values: plain, in a list, in a tuple, two levels deep
    CHILD1, CHILD2, [CHILD3, CHILD4], (CHILD1,), KID,
]


def make_population():
    objs = []
    for i, v in enumerate(A_VALUES):
        objs.append(Indexable(label=f"a={v!r}", a=v, b=i % 3, s=["hello", "help", "yellow", "x"][i % 4]))
    objs.append(Indexable(label="no a", b=0, s=""))
    objs.append(Indexable(label="nothing"))
    return objs


@pytest.fixture(scope="module", params=["add_object", "add_object_many"])
def table(request):
    objs = make_population()
    ix = Index()
    if request.param == "add_object":
        for o in objs:
            ix.add_object(o)
    else:
        ix.add_object_many(objs)
    return ix, objs


# ---------------------------------------------------------------------------
# The evaluation table.

OPERANDS = [
    0, 1, 1.0, 2, 2.5, -0.0, -3, 2**62, 2**53, float(2**53), float("inf"), -(2**63),
    "", "x", "ell", "hello", "Hello", "h", "o", "é", "日本", "lo", LONG, "z" * 60,
    True, False,
    datetime.date(2024, 1, 1), datetime.date(2023, 12, 31), datetime.datetime(2024, 1, 1),
    datetime.datetime(2024, 1, 1, 13, tzinfo=datetime.timezone(datetime.timedelta(hours=1))),
    None, BYTES, b"x" + b"", OBJ, MYINT, Color.RED, CHILD1,
    [1], {"k": 1}, (1,),
]
LEAF_VARIANTS = ["eq", "ne", "gt", "ge", "lt", "le", "starts_with", "ends_with", "contains"]

TABLE = [(op, "a", v) for op, v in itertools.product(LEAF_VARIANTS, OPERANDS)]

IN_CASES = [
    ("in_", "a", [1, "x", True]),
    ("in_", "a", []),
    ("in_", "a", (None, OBJ)),
    ("in_", "a", [CHILD1, 2.5, ""]),
    ("in_", "a", range(3)),
    ("in_", "a", [[1], {"k": 1}]),
    ("in_", "a", [2.5, 2.5]),
    ("in_", "a", [False]),
    ("in_", "a", ["hello", "lo", "héllo"]),
]

BT_CASES = [
    ("bt", "a", 1, 2),
    ("bt", "a", 1, 1),
    ("bt", "a", 2, 1),
    ("bt", "a", -0.0, 0),
    ("bt", "a", 0, -0.0),
    ("bt", "a", 1.0, 2.5),
    ("bt", "a", float("-inf"), float("inf")),
    ("bt", "a", -(2**63), 2**62),
    ("bt", "a", 2**53, 2**53 + 1),
    ("bt", "a", -1e-300, 0),
    ("bt", "a", 3, 10**16),
    # Two strings: the strings between them by code point, "" the smallest.
    ("bt", "a", "x", "y"),
    ("bt", "a", "h", "hello"),
    ("bt", "a", "", "x"),
    ("bt", "a", "", ""),
    ("bt", "a", "z", "a"),
    ("bt", "a", "H", "h"),
    ("bt", "a", "é", "日本語"),
    ("bt", "a", "a" * 40, "a" * 41),
    # Two dates or datetimes of one clock; of two clocks, nothing.
    ("bt", "a", datetime.date(2000, 1, 1), datetime.date(2024, 1, 1)),
    ("bt", "a", datetime.datetime(2024, 1, 1), datetime.datetime(2024, 1, 2)),
    ("bt", "a", datetime.datetime(2024, 1, 1, 11, tzinfo=UTC), datetime.datetime(2024, 1, 1, 12, 30, tzinfo=UTC)),
    ("bt", "a", datetime.date(2000, 1, 1), datetime.datetime(2025, 1, 1)),
    ("bt", "a", datetime.datetime(2000, 1, 1), datetime.datetime(2025, 1, 1, tzinfo=UTC)),
]

NESTED_CASES = [
    (op, path, v)
    for op, path, v in itertools.product(
        LEAF_VARIANTS,
        ["a.name", "a.n", "a.tag"],
        ["rex", "r", "x", "", 1, 1.0, 2.5, True, "1", None],
    )
] + [
    ("in_", "a.name", ["rex", "max"]),
    ("in_", "a.n", [1, None]),
    ("bt", "a.n", 1, 2.5),
    ("bt", "a.n", -10, 0),
    ("bt", "a.name", "m", "rex"),
    ("gt", "a.owner.name", "a"),
    ("eq", "a.owner.name", "ann"),
    ("eq", "a.owner.n", 90),
    ("gt", "a.owner.n", 50),
    ("ne", "a.owner.name", "ann"),
    ("starts_with", "a.owner.name", "a"),
    ("eq", "a.owner", GRANNY),
    ("eq", "a", KID),
    ("eq", "a.label", "child1"),
    ("eq", "b.x", 1),  # b never holds an Indexable
    ("ne", "b.x", 1),
    ("eq", "a.missing", 1),
    ("eq", "zz_never_attr_q1.name", "rex"),
]

BOOLEAN_CASES = [
    ("and_",),
    ("or_",),
    ("not_", ("or_",)),
    ("not_", ("and_",)),
    ("and_", ("eq", "b", 0), ("starts_with", "s", "he")),
    ("and_", ("gt", "a", 0), ("eq", "b", 1), ("ne", "s", "x")),
    ("or_", ("gt", "a", 1), ("starts_with", "a", "h"), ("eq", "a", None)),
    ("or_", ("eq", "a", 1)),
    ("and_", ("eq", "a", 1)),
    ("not_", ("in_", "a", [1, "x"])),
    ("and_", ("eq", "b", 0), ("not_", ("eq", "a", 1))),
    ("and_", ("not_", ("eq", "b", 0)), ("or_", ("lt", "a", 0), ("contains", "a", "l"))),
    ("and_", ("and_", ("ge", "a", 0), ("le", "a", 2)), ("or_", ("eq", "b", 1), ("eq", "b", 2))),
    ("or_", ("and_",), ("eq", "a", 1)),
    ("and_", ("or_",), ("eq", "a", 1)),
    ("not_", ("not_", ("eq", "a", "x"))),
    ("and_", ("bt", "a", 0, 3), ("gt", "a", 0), ("ne", "a", 2)),
    ("and_", ("eq", "a.name", "rex"), ("eq", "b", 0)),
    ("or_", ("eq", "a.name", "rex"), ("eq", "a.n", 2.5)),
    ("not_", ("eq", "a.name", "rex")),
    ("and_", ("eq", "zz_never_attr_q2", 1), ("bt", "a", 0, 1)),
    ("and_", ("ne", "zz_never_attr_q3", 1), ("eq", "b", 2)),
    # Lookups (eq, in_) are answered first, smallest answer first, whatever
    # their place; the other members run against what they leave.
    ("and_", ("ne", "s", "x"), ("in_", "a", [1, 2, "x"]), ("eq", "b", 0), ("eq", "a", 1)),
    ("and_", ("gt", "a", 0), ("eq", "a.name", "rex"), ("not_", ("eq", "b", 1)), ("eq", "b", 0)),
    ("or_", ("and_", ("eq", "b", 0), ("eq", "a", 1)),
     ("and_", ("lt", "a", 3), ("in_", "b", [0, 1]), ("and_", ("eq", "s", "x"), ("ge", "a", 0)))),
]


def case_id(q):
    text = repr(q)
    return text if len(text) <= 70 else text[:67] + "..."


FAULT_REASONS = {
    "in-skips-elements": "in_ drops matches on list/tuple/set elements (candidates applied before unmasking)",
    "comparison-skips-elements": "comparisons never match list/tuple/set elements (element ids are not candidates)",
}
_POPULATION = make_population()


def cases(qs):
    """pytest params; a case whose right answer differs from the answer of a
    known fault is a strict xfail naming that fault."""
    out = []
    for q in qs:
        want = {id(o) for o in expected(_POPULATION, q)}
        hit = [f for f in sorted(KNOWN_FAULTS) if {id(o) for o in expected(_POPULATION, q, {f})} != want]
        marks = [pytest.mark.xfail(strict=True, reason="; ".join(FAULT_REASONS[f] for f in hit))] if hit else []
        out.append(pytest.param(q, marks=marks, id=case_id(q)))
    return out


@pytest.mark.parametrize("q", cases(TABLE + IN_CASES + BT_CASES))
def test_evaluation_table(table, q):
    ix, objs = table
    check_query(ix, objs, q)


@pytest.mark.parametrize("q", cases(NESTED_CASES))
def test_dotted_paths(table, q):
    ix, objs = table
    check_query(ix, objs, q)


@pytest.mark.parametrize("q", cases(BOOLEAN_CASES))
def test_conjunction_disjunction_negation(table, q):
    ix, objs = table
    check_query(ix, objs, q)


@pytest.fixture(scope="module")
def shop():
    """20,000 objects whose broad values are held as bitmaps and narrow ones
    as short lists: a conjunction asks each broad value only for what the
    narrow ones found (cut inside the structures), or, on an attribute that
    holds list elements, for every id."""
    objs = [Indexable(customer=i % 2000, status=("paid", "sent", "new", "gone")[i % 4], day=i % 97,
                      flag=i % 3 == 0, qty=i % 20, tags=[f"t{i % 5}", "all"], label=str(i))
            for i in range(20_000)]
    for o in objs[::7]:
        o.status = "sent"  # written after the load: the sets change form in place
    ix = Index()
    ix.add_object_many(objs)
    return ix, objs


@pytest.mark.parametrize("q", [
    ("and_", ("eq", "customer", 7), ("eq", "status", "paid")),
    ("and_", ("eq", "status", "paid"), ("eq", "customer", 7)),
    ("and_", ("eq", "day", 5), ("not_", ("eq", "status", "sent"))),
    ("and_", ("eq", "day", 5), ("ne", "status", "sent")),
    ("and_", ("eq", "customer", 9), ("in_", "status", ["paid", "sent", "x"])),
    ("and_", ("eq", "customer", 9), ("eq", "tags", "all")),
    ("and_", ("eq", "customer", 9), ("eq", "flag", True)),
    ("and_", ("eq", "status", "new"), ("eq", "flag", False), ("eq", "qty", 2)),
    ("and_", ("eq", "day", 5), ("bt", "qty", 3, 15)),
    ("and_", ("eq", "day", 5), ("or_", ("eq", "status", "gone"), ("eq", "tags", "t1"))),
])
def test_conjunctions_of_narrow_and_broad_values(shop, q):
    ix, objs = shop
    check_query(ix, objs, q)
    view = ix.reduced_query(P.eq("flag", True))
    check_query(view, [o for o in objs if o.flag], q)


def test_model_sanity(table):
    """The model itself, on cells whose answer is obvious."""
    ix, objs = table
    labels = lambda q: {o.label for o in expected(objs, q)}  # noqa: E731
    assert labels(("eq", "a", 1)) == {"a=1", "a=1.0", "a=[1, 'x', True]"}
    assert "a=True" not in labels(("eq", "a", 1))
    assert labels(("eq", "a", True)) == {"a=True", "a=[1, 'x', True]"}
    assert labels(("eq", "a", "")) == {"a=''"}
    assert "no a" in labels(("ne", "a", 1)) and "a='x'" in labels(("ne", "a", 1))
    assert labels(("eq", "a.owner.name", "ann")) == {f"a={KID!r}"}


# ---------------------------------------------------------------------------
# Semantics named one by one (each also a cell of the table above).


def small(*values, attr="a"):
    objs = [Indexable(**{attr: v, "label": repr(v)}) for v in values]
    ix = Index()
    for o in objs:
        ix.add_object(o)
    return ix, objs


def found(ix, q):
    """The labels of the objects q selects, sorted (collect lists by object id,
    and ids are reused, so creation order is not id order)."""
    return sorted(o.label for o in ix.reduced_query(to_expr(q)).collect())


def test_and_of_nothing_is_all_or_of_nothing_is_none_not_or_is_all():
    ix, objs = small(1, "x", None)
    assert len(ix.reduced_query(P.and_()).collect()) == 3
    assert ix.reduced_query(P.or_()).collect() == []
    assert len(ix.reduced_query(P.not_(P.or_())).collect()) == 3
    assert ix.reduced_query(P.not_(P.and_())).collect() == []


def test_ne_includes_objects_without_the_attribute_and_of_other_kinds():
    ix, objs = small(1, 1.0, "1", True, None)
    other = Indexable(label="no a", b=1)
    ix.add_object(other)
    assert sorted(found(ix, ("ne", "a", 1))) == sorted(["'1'", "True", "None", "no a"])


def test_numbers_compare_across_int_and_float_but_not_bool():
    ix, _ = small(1, 1.0, True, "1", -0.0, 0)
    assert sorted(found(ix, ("eq", "a", 1))) == ["1", "1.0"]
    assert sorted(found(ix, ("eq", "a", 1.0))) == ["1", "1.0"]
    assert found(ix, ("eq", "a", True)) == ["True"]
    assert sorted(found(ix, ("eq", "a", 0.0))) == ["-0.0", "0"]
    assert sorted(found(ix, ("ge", "a", 0))) == ["-0.0", "0", "1", "1.0"]


def test_large_integers_compare_exactly_with_floats():
    big = 2**53
    ix, _ = small(big, big + 1, float(big))
    assert sorted(found(ix, ("eq", "a", big + 1))) == [str(big + 1)]
    assert sorted(found(ix, ("eq", "a", float(big)))) == sorted([str(big), repr(float(big))])
    assert found(ix, ("gt", "a", float(big))) == [str(big + 1)]


def test_equality_with_empty_string_matches_only_empty_strings():
    ix, _ = small("", "a", ["", "b"], 0, None)
    assert found(ix, ("eq", "a", "")) == sorted(["''", "['', 'b']"])
    assert found(ix, ("ne", "a", "")) == sorted(["'a'", "0", "None"])


@pytest.mark.parametrize("op", ["starts_with", "ends_with", "contains"])
def test_empty_needle_matches_every_string_value_empty_included(op):
    ix, _ = small("", "a", "hello", 5, None, ["zz"], [3])
    assert sorted(found(ix, (op, "a", ""))) == sorted(["''", "'a'", "'hello'", "['zz']"])


@pytest.mark.parametrize("op", ["starts_with", "ends_with", "contains"])
def test_empty_needle_without_any_string_finds_nothing(op):
    ix, _ = small(5, None, True)
    assert found(ix, (op, "a", "")) == []


def test_only_empty_strings_stored():
    ix, _ = small("", "")
    assert len(found(ix, ("starts_with", "a", ""))) == 2
    assert len(found(ix, ("eq", "a", ""))) == 2
    assert found(ix, ("contains", "a", "x")) == []


def test_one_stored_two_byte_string():
    ix, _ = small("ab")
    for op in ["eq", "starts_with", "ends_with", "contains"]:
        assert found(ix, (op, "a", "ab")) == ["'ab'"], op
        assert found(ix, (op, "a", "ba")) == [], op
    assert found(ix, ("starts_with", "a", "a")) == ["'ab'"]
    assert found(ix, ("ends_with", "a", "a")) == []
    assert found(ix, ("ends_with", "a", "b")) == ["'ab'"]
    assert found(ix, ("starts_with", "a", "b")) == []


def test_hello():
    ix, _ = small("hello", "help", "yellow")
    assert found(ix, ("contains", "a", "ell")) == ["'hello'", "'yellow'"]
    assert found(ix, ("starts_with", "a", "he")) == ["'hello'", "'help'"]
    assert found(ix, ("ends_with", "a", "lo")) == ["'hello'"]
    assert found(ix, ("eq", "a", "hell")) == []


def test_contains_finds_a_substring_wherever_it_lies():
    # Strings of different lengths sit at different offsets of the positional
    # rows; the needle may begin before, at or after the middle of the row.
    words = ["o", "lo", "hello", "x" * 30 + "o", "o" + "x" * 30, "ab" * 12, "needle at the very end"]
    ix, _ = small(*words)
    for w in words:
        for i in range(len(w)):
            for j in range(i + 1, min(len(w), i + 4) + 1):
                needle = w[i:j]
                want = sorted(repr(x) for x in words if needle in x)
                assert sorted(found(ix, ("contains", "a", needle))) == want, needle
                want = sorted(repr(x) for x in words if x.startswith(needle))
                assert sorted(found(ix, ("starts_with", "a", needle))) == want, needle
                want = sorted(repr(x) for x in words if x.endswith(needle))
                assert sorted(found(ix, ("ends_with", "a", needle))) == want, needle


def test_needle_longer_than_every_string_finds_nothing():
    ix, _ = small("a", "abc", "hello")
    for op in ["eq", "starts_with", "ends_with", "contains"]:
        assert found(ix, (op, "a", "hello!")) == [], op
        assert found(ix, (op, "a", "x" * 100)) == [], op


def test_multibyte_needles_and_case():
    words = ["héllo", "hello", "HÉLLO", "日本語", "本", "naïve", "éé", "e\u0301"]
    ix, _ = small(*words)
    for op, needle in [
        ("contains", "é"), ("contains", "É"), ("contains", "本"), ("starts_with", "日本"),
        ("ends_with", "語"), ("eq", "本"), ("contains", "ï"), ("contains", "e"), ("starts_with", "H"),
        ("starts_with", "h"), ("contains", "\u0301"), ("ends_with", "é"), ("contains", "ll"),
    ]:
        method = {"contains": "__contains__", "starts_with": "startswith", "ends_with": "endswith",
                  "eq": "__eq__"}[op]
        want = sorted(repr(w) for w in words if getattr(w, method)(needle))
        assert sorted(found(ix, (op, "a", needle))) == want, (op, needle)


def test_list_elements_match_for_their_holder_but_nested_list_elements_do_not():
    ix, _ = small(["x", 1], ("x",), {"x"}, [["x"]], "x", {"x": 1}, [[1]])
    assert found(ix, ("eq", "a", "x")) == sorted(["['x', 1]", "('x',)", "{'x'}", "'x'"])
    assert found(ix, ("eq", "a", 1)) == ["['x', 1]"]
    assert found(ix, ("starts_with", "a", "")) == sorted(["['x', 1]", "('x',)", "{'x'}", "'x'"])
    assert found(ix, ("ne", "a", 1)) == sorted(["('x',)", "{'x'}", "[['x']]", "'x'", "{'x': 1}", "[[1]]"])


@pytest.mark.parametrize("q", [("gt", "a", 0), ("ge", "a", 1), ("lt", "a", 2), ("le", "a", 1), ("bt", "a", 1, 1)])
def test_comparisons_see_list_elements(q):
    """Regression: element ids were not candidates, so no element ever matched."""
    ix, objs = small(["x", 1], (1.0,), {1}, [[1]], "x", 5, [0, 9])
    assert len(expected(objs, q)) > len(expected(objs, q, {"comparison-skips-elements"}))
    check_query(ix, objs, q)


def test_in_sees_list_elements_like_eq():
    """Regression: each equality was cut to the candidates before unmasking."""
    ix, _ = small(["x", 1], ("y",), [["x"]], "z")
    assert found(ix, ("or_", ("eq", "a", "x"), ("eq", "a", "y"))) == sorted(["['x', 1]", "('y',)"])
    assert found(ix, ("in_", "a", ["x", "y"])) == sorted(["['x', 1]", "('y',)"])


def test_dotted_path_through_a_list_reports_the_owner():
    rex, tom = Indexable(name="rex"), Indexable(name="tom")
    ann = Indexable(label="ann", pets=[rex, tom])
    bob = Indexable(label="bob", pets=(tom,))
    cid = Indexable(label="cid", pets=rex)
    ix = Index()
    for o in (ann, bob, cid):
        ix.add_object(o)
    assert found(ix, ("eq", "pets.name", "rex")) == ["ann", "cid"]
    assert found(ix, ("eq", "pets.name", "tom")) == ["ann", "bob"]
    assert found(ix, ("ne", "pets.name", "tom")) == ["cid"]
    assert found(ix, ("eq", "pets", rex)) == ["ann", "cid"]


def test_three_component_path_descends_two_nested_indexes():
    city = Indexable(name="Oslo", pop=700_000)
    addr = Indexable(city=city)
    person = Indexable(label="p", addr=addr)
    other = Indexable(label="q", addr=Indexable(city=Indexable(name="Rome", pop=2_800_000)))
    ix = Index()
    ix.add_object(person)
    ix.add_object(other)
    assert found(ix, ("eq", "addr.city.name", "Oslo")) == ["p"]
    assert found(ix, ("gt", "addr.city.pop", 1_000_000)) == ["q"]
    assert found(ix, ("bt", "addr.city.pop", 0, 10**7)) == ["p", "q"]
    city.name = "Bergen"
    assert found(ix, ("eq", "addr.city.name", "Oslo")) == []
    assert found(ix, ("starts_with", "addr.city.name", "Ber")) == ["p"]


def test_bt_is_inclusive():
    ix, _ = small(0, 1, 1.5, 2, 3)
    assert found(ix, ("bt", "a", 1, 2)) == ["1", "1.5", "2"]
    assert found(ix, ("bt", "a", 1, 1)) == ["1"]
    assert found(ix, ("bt", "a", 2, 1)) == []


@pytest.mark.parametrize(
    "q",
    [
        ("bt", "a", "x", 5),
        ("bt", "a", 5, "x"),
        ("bt", "a", None, 1),
        ("bt", "a", "x", None),
        ("bt", "a", True, 2),
        ("bt", "a", 1, [2]),
        ("and_", ("eq", "a", "no such value"), ("bt", "a", "x", 5)),
        ("and_", ("eq", "zz_never_attr_q4", 1), ("bt", "a", 0, "x")),
        ("and_", ("bt", "a", "x", 5), ("eq", "a", 1), ("in_", "a", ["no such value"])),
        ("or_", ("eq", "a", 1), ("bt", "a", "x", 5)),
        ("not_", ("bt", "a", "x", 5)),
        ("bt", "a.n", "x", 5),
    ],
    ids=case_id,
)
def test_bt_with_a_non_numeric_bound_raises(q):
    assert has_bad_bound(q)
    for source in ("index", "view"):
        ix, _ = small(1, "x", Indexable(n=1))
        target = ix if source == "index" else ix.reduced()
        with pytest.raises(InternalFailure, match="^not yet implemented$"):
            target.reduced_query(to_expr(q))


@pytest.mark.parametrize("source", ["index", "view"])
def test_index_stays_usable_after_a_bt_failure(source):
    """Regression: the failure used to poison the engine's read locks, so every
    later call raised "lock poisoned by an earlier failure"."""
    ix, objs = small(1, 2, "x", Indexable(n=1))
    target = ix if source == "index" else ix.reduced()
    for q in [("bt", "a", "x", 5), ("bt", "a.n", "x", 5)]:
        with pytest.raises(InternalFailure, match="^not yet implemented$"):
            target.reduced_query(to_expr(q))
        assert found(ix, ("bt", "a", 1, 2)) == ["1", "2"]
        assert len(ix.collect()) == 4
        assert len(ix.get_by_attribute(a="x")) == 1
        objs[1].a = 3  # an update takes the write locks
        objs[1].a = 2


def test_bt_on_an_attribute_the_index_never_had_yields_nothing():
    ix, _ = small(1, 2)
    assert found(ix, ("bt", "zz_never_attr_q5", "x", 5)) == []
    assert found(ix, ("bt", "zz_never_attr_q6.n", "x", 5)) == []
    assert found(ix, ("bt", "a.zz_never_attr_q7", "x", 5)) == []  # a holds no Indexable


def test_query_on_an_attribute_the_index_never_had():
    ix, objs = small(1, "x")
    for op in LEAF_VARIANTS:
        want = 2 if op == "ne" else 0
        assert len(found(ix, (op, "zz_never_attr_q8", 1))) == want
    assert len(found(ix, ("not_", ("eq", "zz_never_attr_q8", 1)))) == 2


def test_in_unites_the_equalities_of_mixed_kinds():
    ix, _ = small(1, "x", True, 1.0, None, False)
    assert sorted(found(ix, ("in_", "a", [1, "x", True]))) == sorted(["1", "'x'", "True", "1.0"])


def test_opaque_values_match_by_identity():
    a, b = bytes([97, 98, 99]), bytes([97, 98, 99])
    assert a is not b
    ix, _ = small(a, None, MYINT, 1)
    assert found(ix, ("eq", "a", a)) == [repr(a)]
    assert found(ix, ("eq", "a", b)) == []
    assert found(ix, ("eq", "a", None)) == ["None"]
    assert found(ix, ("eq", "a", MYINT)) == ["MyInt(1)"]
    assert found(ix, ("eq", "a", 1)) == ["1"]


def test_query_sees_attribute_assignment():
    ix, objs = small(1, 2, "x")
    objs[0].a = "x"
    objs[2].a = [2, "y"]
    assert sorted(found(ix, ("eq", "a", "x"))) == ["1"]
    assert sorted(found(ix, ("eq", "a", 2))) == ["'x'", "2"]
    assert found(ix, ("eq", "a", 1)) == []
    check_query(ix, objs, ("or_", ("eq", "a", "y"), ("gt", "a", 1)))


def test_queries_are_reusable_and_unchanged_by_evaluation():
    ix, objs = small(1, 2, 3)
    q = P.gt("a", 1)
    text = repr(q)
    first = ix.reduced_query(q).collect()
    assert ix.reduced_query(q).collect() == first
    assert ix.reduced_query(P.and_(q, q)).collect() == first
    assert repr(q) == text


def test_reduced_query_refuses_what_is_not_a_query():
    ix = Index()
    with pytest.raises(TypeError, match="query"):
        ix.reduced_query(5)
    with pytest.raises(TypeError):
        ix.reduced_query()


@pytest.mark.parametrize(
    "q",
    [("eq", "x.y", 1), ("ne", "x.y", 1), ("eq", "a.", 5), ("eq", "", 7), ("eq", ".a", 1), ("eq", "a..n", 1),
     ("eq", "a.n", 1), ("gt", "", 0)],
    ids=case_id,
)
def test_paths_split_at_their_first_dot(q):
    """A name holding a dot is stored but a query splits it; empty components
    name the attribute called ""."""
    kid = Indexable(label="kid", **{"": 5, "n": 1})
    objs = [
        Indexable(label="dotted name", **{"x.y": 1, "a": kid, "": 7}),
        Indexable(label="real path", x=Indexable(y=1)),
        Indexable(label="plain"),
    ]
    ix = Index()
    ix.add_object_many(objs)
    check_query(ix, objs, q)


def test_numpy_scalars_query_like_builtins():
    np = pytest.importorskip("numpy")
    values = [5, np.int64(5), np.float64(2.5), np.str_("xy"), "xy", 2.5, np.int32(5), True]
    objs = [Indexable(label=str(i), a=v) for i, v in enumerate(values)]
    ix = Index()
    ix.add_object_many(objs)
    assert found(ix, ("eq", "a", 5)) == ["0", "1"]
    assert found(ix, ("eq", "a", np.int64(5))) == ["0", "1"]
    assert found(ix, ("gt", "a", np.float64(2.0))) == ["0", "1", "2", "5"]
    assert found(ix, ("eq", "a", np.str_("xy"))) == ["3", "4"]
    assert found(ix, ("starts_with", "a", np.str_("x"))) == ["3", "4"]
    # int32 is not one of the recognised numpy types: an opaque value.
    assert found(ix, ("eq", "a", np.int32(5))) == []
    assert found(ix, ("eq", "a", values[6])) == ["6"]
