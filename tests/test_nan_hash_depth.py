"""NaN values and operands, equal-but-distinct other objects, references
released without the GIL, and the depth bound of query trees.

Run with the built module on the path:
    PYTHONPATH=<build dir> python3 -m pytest -q tests/test_nan_hash_depth.py
"""

import datetime
import decimal
import gc
import math
import operator
import os

import pytest

from Quillon import Index, Indexable, PyQueryExpr as Q
from Quillon._internal import InternalFailure

SANITIZED = bool(os.environ.get("QUILLON_SANITIZED"))

NAN = float("nan")
NEG_NAN = -NAN
INF = float("inf")


def hits(view_or_index, query):
    return view_or_index.reduced_query(query).collect()


# ---------------------------------------------------------------- NaN
#
# Python's own comparisons decide: no <, <=, >, >=, == (nor a range) holds
# for a NaN on either side, != always does. A list, tuple or set value
# matches when one of its elements does; ne matches the objects eq does not.

NAN_VALUES = {
    "nan": NAN,
    "-nan": NEG_NAN,
    "inf-inf": INF - INF,  # the NaN arithmetic makes (sign bit set on x86)
    "[nan]": [NAN],
    "[-nan, 5]": [NEG_NAN, 5],
    "(nan, -inf)": (NAN, -INF),
    "{nan, 2.5}": {NAN, 2.5},
    "5": 5,
    "2.5": 2.5,
    "inf": INF,
    "-inf": -INF,
    "-0.0": -0.0,
    "str": "x",
    "missing": None,  # no attribute
}
try:
    import numpy

    NAN_VALUES["np.nan"] = numpy.float64("nan")
except ImportError:  # pragma: no cover
    pass

ORDERED = {"eq": operator.eq, "gt": operator.gt, "ge": operator.ge, "lt": operator.lt, "le": operator.le}
OPERANDS = [NAN, NEG_NAN, 5, 2.5, INF, -INF, 0, -1e308]
RANGES = [(NAN, 5), (-INF, NAN), (NAN, NAN), (NEG_NAN, INF), (-INF, INF), (0, 5), (5, 0), (2.5, 2.5)]
MEMBERSHIP = [[NAN], [NAN, 5], [NEG_NAN, 2.5], []]


def elements(value):
    if value is None:
        return []
    if isinstance(value, (list, tuple, set)):
        return list(value)
    return [value]


def python_match(kind, value, operand):
    """What Python's comparisons say, element by element."""
    numbers = [e for e in elements(value) if isinstance(e, (int, float)) and not isinstance(e, bool)]
    if kind == "ne":
        return not python_match("eq", value, operand)
    if kind == "bt":
        lo, hi = operand
        return any(lo <= e <= hi for e in numbers)
    if kind == "in_":
        return any(e == x for e in numbers for x in operand)
    return any(ORDERED[kind](e, operand) for e in numbers)


def build(kind, path, operand):
    if kind == "bt":
        return Q.bt(path, *operand)
    return getattr(Q, kind)(path, operand)


NAN_QUERIES = (
    [(kind, operand) for kind in ["eq", "ne", "gt", "ge", "lt", "le"] for operand in OPERANDS]
    + [("bt", r) for r in RANGES]
    + [("in_", m) for m in MEMBERSHIP]
)


def load_nan_objects(load, path):
    """One object per NAN_VALUES entry, indexed by `load`; `path` "o.f"
    puts the value on a nested Indexable held in attribute o."""
    objs = {}
    for name, value in NAN_VALUES.items():
        fields = {} if value is None else {"f": value}
        if load == "assigned" and value is not None:
            fields = {"f": "placeholder"}
        inner = Indexable(**fields)
        objs[name] = Indexable(o=inner) if path == "o.f" else inner
    ix = Index()
    if load == "add_object_many":
        ix.add_object_many(list(objs.values()))
    else:
        for o in objs.values():
            ix.add_object(o)
    if load == "assigned":  # insertion after removal of another kind of value
        for name, value in NAN_VALUES.items():
            if value is not None:
                target = objs[name].o if path == "o.f" else objs[name]
                target.f = value
    return ix, objs


@pytest.mark.parametrize("path", ["f", "o.f"])
@pytest.mark.parametrize("load", ["add_object", "add_object_many", "assigned"])
def test_nan_matches_as_python_compares(load, path):
    ix, objs = load_nan_objects(load, path)
    by_id = {id(o): name for name, o in objs.items()}
    wrong = []
    for kind, operand in NAN_QUERIES:
        got = sorted(by_id[id(o)] for o in hits(ix, build(kind, path, operand)))
        want = sorted(name for name, value in NAN_VALUES.items() if python_match(kind, value, operand))
        if got != want:
            wrong.append((kind, operand, got, want))
    assert wrong == []


def test_nan_in_keyword_filters_and_views():
    objs = [Indexable(f=v, k=i) for i, v in enumerate([NAN, NEG_NAN, [NAN], 1.0, "x"])]
    ix = Index()
    ix.add_object_many(objs)
    assert ix.get_by_attribute(f=NAN) == []
    assert ix.get_by_attribute(f=NEG_NAN) == []
    assert ix.reduced(f=NAN).collect() == []
    view = ix.reduced_query(Q.ne("k", 4))
    assert view.reduced(f=NAN).collect() == []
    assert sorted(o.k for o in hits(view, Q.ne("f", NAN))) == [0, 1, 2, 3]
    assert sorted(o.k for o in hits(view, Q.not_(Q.ge("f", -INF)))) == [0, 1, 2]
    ix.reduce(f=1.0)
    assert ix.collect() == [objs[3]]
    ix.reduce(f=NAN)
    assert ix.collect() == []


def test_nan_bookkeeping_follows_assignment_and_reduction():
    def ks(query):
        return sorted(x.k for x in hits(ix, query))

    # A NaN is a held value: a range with a non-numeric bound fails as on any
    # attribute the index holds (and answers empty on one it does not).
    o = Indexable(f=NAN, k=1)
    ix = Index()
    ix.add_object(o)
    with pytest.raises(InternalFailure, match="^not yet implemented$"):
        hits(ix, Q.bt("f", "a", 1))
    ix.add_object(Indexable(f=1, k=2))
    o.f = 5
    assert ks(Q.gt("f", 4)) == [1]
    o.f = [NAN, 3]
    assert ks(Q.gt("f", 4)) == [] and ks(Q.lt("f", 4)) == [1, 2]
    o.f = NEG_NAN
    assert ks(Q.lt("f", 4)) == [2] and ks(Q.ne("f", NEG_NAN)) == [1, 2]
    ix.reduce(k=1)
    with pytest.raises(InternalFailure, match="^not yet implemented$"):
        hits(ix, Q.bt("f", "a", 1))
    ix.reduce(k=2)  # no object holds f any more
    assert hits(ix, Q.bt("f", "a", 1)) == []


# ---------------------------------------------------------------- equal but distinct values


@pytest.mark.parametrize(
    "make",
    [
        lambda i: datetime.time.fromisoformat(f"0{1 + i % 3}:00"),
        lambda i: decimal.Decimal("1.50"),
        lambda i: frozenset({"tag"}),
    ],
    ids=["time", "decimal", "frozenset"],
)
@pytest.mark.parametrize("load", ["add_object", "add_object_many"])
def test_equal_but_distinct_values_match_by_identity(make, load):
    # Equal values of other kinds are distinct keys (identity equality): each
    # is found by itself, never by an equal twin, and leaves on removal.
    n = 300
    values = [make(i) for i in range(n)]
    assert values[0] == values[3] and values[0] is not values[3]
    objs = [Indexable(d=v, k=i) for i, v in enumerate(values)]
    shared = make(0)
    objs += [Indexable(d=shared, k=n + i) for i in range(3)]
    ix = Index()
    if load == "add_object_many":
        ix.add_object_many(objs)
    else:
        for o in objs:
            ix.add_object(o)
    assert all(hits(ix, Q.eq("d", v)) == [o] for v, o in zip(values, objs))
    assert hits(ix, Q.eq("d", make(0))) == []
    assert sorted(o.k for o in hits(ix, Q.eq("d", shared))) == [n, n + 1, n + 2]
    assert ix.get_by_attribute(d=values[7]) == [objs[7]]
    for o in objs[: n // 2]:
        o.d = None
    assert hits(ix, Q.eq("d", values[0])) == []
    assert hits(ix, Q.eq("d", values[n - 1])) == [objs[n - 1]]
    assert len(hits(ix, Q.in_("d", values))) == n - n // 2


# ---------------------------------------------------------------- references released without the GIL


class Tracked(Indexable):
    """Records its own id in FREED when it is deallocated (without calling
    into the module, which would release queued references itself)."""

    def __del__(self):
        FREED.append(id(self))


class Payload:
    def __del__(self):
        FREED.append(id(self))


FREED = []


def fresh_index(n=4):
    objs = [Tracked(k=i, p=Payload(), child=Tracked(k=-1), tags=[Payload()]) for i in range(n)]
    ix = Index()
    ix.add_object_many(objs)
    return ix, objs


def test_reduce_frees_what_it_drops_before_it_returns():
    ix, objs = fresh_index()
    kept = objs[1]
    dropped = {id(x) for o in objs if o is not kept for x in (o, o.p, o.child, o.tags[0])}
    del objs
    gc.collect()
    FREED.clear()
    ix.reduce(k=1)
    assert dropped <= set(FREED)
    assert id(kept) not in FREED
    del kept


def test_replaced_value_is_freed_by_the_assignment():
    ix, objs = fresh_index(1)
    old = id(objs[0].p)
    gc.collect()
    FREED.clear()
    objs[0].p = 1
    assert old in FREED


def test_del_index_frees_every_object_it_held():
    # Including those an earlier reduction dropped: nothing it released waits
    # for a later call into the module.
    ix, objs = fresh_index()
    everything = {id(x) for o in objs for x in (o, o.p, o.child, o.tags[0])}
    del objs
    gc.collect()
    FREED.clear()
    ix.reduce(k=2)
    del ix
    assert everything <= set(FREED)


# ---------------------------------------------------------------- query depth

# The deepest tree a builder makes (kMaxQueryDepth in engine/query_expr.h).
MAX_DEPTH = 1000

NESTERS = {
    "and_": lambda q: Q.and_(q, Q.ge("a", 0)),
    "or_": lambda q: Q.or_(Q.lt("a", 0), q),
    "not_": lambda q: Q.not_(q),
}


def nest(name, levels):
    q = Q.eq("a", 1)
    for _ in range(levels - 1):
        q = NESTERS[name](q)
    return q


@pytest.mark.parametrize("name", sorted(NESTERS))
def test_builders_refuse_trees_deeper_than_the_bound(name):
    q = nest(name, MAX_DEPTH)
    with pytest.raises(RecursionError, match=rf"^{name}\(\): query tree nested deeper than {MAX_DEPTH} levels"):
        NESTERS[name](q)
    # Width is not depth: one node may hold any number of children.
    assert len(repr(Q.and_(*[Q.eq("a", i) for i in range(5000)]))) > 5000
    ix = Index()
    ix.add_object(Indexable(a=1))
    expect = [] if name == "not_" and MAX_DEPTH % 2 == 0 else ix.collect()
    assert hits(ix, q) == expect


def test_deep_tree_repr_is_exact():
    leaf = q = Q.eq("a", 1)
    for _ in range(MAX_DEPTH - 1):
        q = Q.not_(q)
    text = repr(q)
    inner = repr(leaf)[len("<QueryExpr: ") : -1]
    assert text == "<QueryExpr: " + "Not(" * (MAX_DEPTH - 1) + inner + ")" * (MAX_DEPTH - 1) + ">"


def test_deep_trees_in_a_thread_with_a_small_stack(run_python):
    # Evaluation, rendering and destruction of trees at the depth bound fit in
    # a 1 MiB thread stack (4 MiB under the sanitizers, whose frames are
    # larger); past the bound the builder refuses. A crash on the old code,
    # hence the separate interpreter.
    stack = (4 if SANITIZED else 1) << 20
    proc = run_python(
        f"""
        import threading
        from Quillon import Index, Indexable, PyQueryExpr as Q
        ix = Index()
        objs = [Indexable(a=i, tags=[i, -i], o=Indexable(b=i % 2)) for i in range(6)]
        ix.add_object_many(objs)
        kinds = [
            lambda q, i: Q.and_(q, Q.ge("tags", -5)),
            lambda q, i: Q.or_(Q.eq("o.b", 7), q),
            lambda q, i: Q.not_(q),
        ]
        def deep(kind):
            q = Q.ge("a", 2)
            for i in range({MAX_DEPTH} - 1):
                q = kinds[kind](q, i) if kind < 3 else kinds[i % 3](q, i)
            return q
        out = []
        def run():
            for kind in range(4):
                q = deep(kind)
                out.append((kind, sorted(o.a for o in ix.reduced_query(q).collect()), len(repr(q)) > 0))
                del q  # the whole tree is destroyed on this thread
        threading.stack_size({stack})
        t = threading.Thread(target=run)
        t.start()
        t.join()
        print(out)
        q = Q.eq("a", 1)
        try:
            for _ in range(20_000):
                q = Q.and_(q, Q.ge("a", 0))
        except RecursionError:
            print("refused")
        """
    )
    assert proc.returncode == 0, proc.stderr
    some, rest = [2, 3, 4, 5], [0, 1]
    nots = [MAX_DEPTH - 1, len(range(2, MAX_DEPTH - 1, 3))]  # not_ levels of kinds 2 and 3
    assert proc.stdout.splitlines() == [
        str([(0, some, True), (1, some, True)] + [(k, rest if n % 2 else some, True) for k, n in zip((2, 3), nots)]),
        "refused",
    ]
