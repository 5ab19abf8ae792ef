"""Differential tests: random objects, random assignments, random queries and
reductions, each answer compared with the plain-Python model of
test_queries.py over the same objects.

Values come from small alphabets so they collide; objects may hold lists,
tuples and sets of values and Indexable children (a pool of three, each with
a name and a number). Assignments run after insertion, so every removal path
runs. Queries are trees of depth up to 3 over all fourteen variants, on plain
attributes and on dotted paths one level deep.

Run with the built module on the path:
    PYTHONPATH=<build dir> /usr/bin/python3 -m pytest -q tests/test_differential.py
"""

import datetime
import os

from hypothesis import HealthCheck, given, settings, strategies as st

from Quillon import Index, Indexable
from test_queries import MISSING, KNOWN_FAULTS, atoms, attr_of, check_query, expected, matches, same_objects, to_expr

# The sanitizer pass runs about 5x slower: fewer examples keep it in budget.
SANITIZED = bool(os.environ.get("QUILLON_SANITIZED"))


def examples(n):
    return max(10, n // 5) if SANITIZED else n


SETTINGS = dict(deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])

# Three known faults of in-place reduction (regression tests in test_views.py:
# test_reduce_*_stale_path_*) come from (holder, child) pairs that survive
# the removal of the holder. They show up when, after a reduce, a removed
# child is referred to again or an element id freed by the reduce is reused.
# While they stand, the reduction test below gives no list an Indexable
# element and assigns no Indexable after the reduce. Set to False once fixed.
AVOID_STALE_PATHS = False

ATTRS = ["a", "b", "c"]
CHILD_ATTRS = ["name", "n"]
N_CHILDREN = 3

# -- values -------------------------------------------------------------------

ints = st.one_of(st.integers(-1, 2), st.integers(-1, 2), st.sampled_from([2**53 + 1, -(2**63), 2**63 - 1]))
floats = st.sampled_from([0.0, -0.0, 1.0, 2.5, float(2**53), float("inf"), float("-inf")])
texts = st.sampled_from(["", "a", "b", "ab", "ba", "é", "aé", "bab"])
NONE_OR_BYTES = [None, b"k"]  # opaque values, matched by identity
opaque = st.sampled_from(NONE_OR_BYTES)
child_ref = st.integers(0, N_CHILDREN - 1).map(lambda i: ("child", i))

# Dates and datetimes match and order by value within their clock (date,
# naive, aware); the last two aware ones are one instant.
moments = st.sampled_from([
    datetime.date(2024, 1, 1), datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 1),
    datetime.datetime(2024, 1, 1, 12, tzinfo=datetime.timezone.utc),
    datetime.datetime(2024, 1, 1, 13, tzinfo=datetime.timezone(datetime.timedelta(hours=1))),
])
plain_scalars = st.one_of(ints, ints, floats, texts, texts, st.booleans(), opaque, moments)
hashable_scalars = st.one_of(st.integers(-2, 2), texts, st.booleans(), st.none(), moments)


def values(with_children, children_in_containers):
    """A value spec: plain data, or ("child", i) for child i of the example's pool,
    possibly inside a list/tuple/set (resolved by `resolve`)."""
    scalar = st.one_of(plain_scalars, child_ref) if with_children else plain_scalars
    element = scalar if children_in_containers else plain_scalars
    return st.one_of(
        scalar,
        scalar,
        scalar,
        scalar,
        st.lists(element, max_size=3),
        st.lists(element, max_size=2).map(tuple),
        st.sets(hashable_scalars, max_size=3),
        st.lists(st.lists(plain_scalars, max_size=2), min_size=1, max_size=2),  # inner lists never match
        st.just({"k": 1}),  # a dict indexes nothing
    )


def resolve(spec, children):
    if isinstance(spec, tuple) and len(spec) == 2 and spec[0] == "child":
        return children[spec[1]]
    if type(spec) is list:
        return [resolve(e, children) for e in spec]
    if type(spec) is tuple:
        return tuple(resolve(e, children) for e in spec)
    return spec


# -- queries ------------------------------------------------------------------

PATHS = ["a", "a", "a", "b", "b", "b", "c", "c", "k", "a.name", "a.n", "b.name", "b.n", "zz_diff_never"]
LEAF_OPS = ["eq", "ne", "gt", "ge", "lt", "le", "starts_with", "ends_with", "contains"]
random_operands = st.one_of(ints, floats, texts, st.booleans(), opaque, child_ref, st.just([1]), moments)


def stored_atoms(children_specs, object_specs):
    """The scalar value specs the population holds (elements included), by
    attribute name, and all of them under "*": queries mostly ask about
    values that are there."""
    out = {"*": [("child", i) for i in range(N_CHILDREN)]}

    def walk(name, v):
        if type(v) in (list, set) or (type(v) is tuple and v[:1] != ("child",)):
            for e in v:
                walk(name, e)
        elif type(v) is not dict:
            out.setdefault(name, []).append(v)
            out["*"].append(v)

    for spec in children_specs + object_specs:
        for name, v in spec.items():
            walk(name, v)
    return out


STRING_OPS = ("starts_with", "ends_with", "contains")
ORDER_OPS = ("gt", "ge", "lt", "le")


@st.composite
def trees(draw, depth, pool):
    """A query tree of depth up to depth + 1, its node kinds drawn with fixed
    weights (leaves most often) so every variant turns up at every level.
    Operands mostly have the kind their variant works on and mostly come from
    the population; now and then any kind, to test the mismatches."""
    kind = draw(st.sampled_from(["leaf"] * 3 + ["and_", "or_", "not_"])) if depth > 0 else "leaf"
    if kind in ("and_", "or_"):
        return (kind,) + tuple(draw(st.lists(trees(depth - 1, pool), max_size=3)))
    if kind == "not_":
        return ("not_", draw(trees(depth - 1, pool)))
    op = draw(st.sampled_from(LEAF_OPS + ["in_", "bt"]))
    path = draw(st.sampled_from(PATHS))
    here = pool.get(path.rpartition(".")[2]) or pool["*"]
    if draw(st.integers(0, 3)) == 0:
        here = pool["*"]
    strings = [v for v in here if type(v) is str]
    numbers = [v for v in here if type(v) in (int, float)]
    if op in STRING_OPS:
        fitting = st.one_of(st.sampled_from(strings), texts) if strings else texts
        # Prefixes, suffixes and middles of stored strings, too.
        fitting = st.one_of(fitting, fitting.flatmap(lambda t: st.sampled_from([t[:1], t[-1:], t[1:2], t])))
    elif op in ORDER_OPS or op == "bt":
        numeric = st.one_of(st.sampled_from(numbers), ints, floats) if numbers else st.one_of(ints, floats)
        textual = st.one_of(st.sampled_from(strings), texts) if strings else texts
        # A str operand orders strings, a date or datetime its clock. Both
        # bounds of a bt are of one kind (a number and a str make no range:
        # the index raises; two clocks make none either: nothing matches).
        if op == "bt":
            fitting = draw(st.sampled_from([numeric, numeric, textual, moments]))
        else:
            fitting = st.one_of(numeric, numeric, textual, moments)
    else:
        fitting = st.sampled_from(here)
    operand = st.one_of(fitting, fitting, fitting, random_operands)
    if op == "in_":
        return (op, path, draw(st.lists(operand, max_size=3)))
    if op == "bt":
        return (op, path, draw(fitting), draw(fitting))
    return (op, path, draw(operand))


def resolve_query(q, children):
    op = q[0]
    if op in ("and_", "or_"):
        return (op,) + tuple(resolve_query(c, children) for c in q[1:])
    if op == "not_":
        return (op, resolve_query(q[1], children))
    if op == "in_":
        return (op, q[1], [resolve(v, children) for v in q[2]])
    if op == "bt":
        return q
    return (op, q[1], resolve(q[2], children))


def query_lists(pop, max_size):
    """Trees of depth up to 3 whose operands mostly come from the population."""
    return st.lists(trees(2, stored_atoms(*pop)), min_size=1, max_size=max_size)


# -- scenarios ----------------------------------------------------------------

child_values = st.one_of(plain_scalars, st.lists(plain_scalars, max_size=2))
k_values = st.sampled_from([0, 1, 2, 1.0, "x", True])


@st.composite
def populations(draw, children_in_containers=True):
    """Children and objects, as attribute specs."""
    children = [
        {a: draw(child_values) for a in CHILD_ATTRS if draw(st.booleans()) or a == "name"}
        for _ in range(N_CHILDREN)
    ]
    n = draw(st.integers(3, 9))
    vals = values(True, children_in_containers)
    # a and b always present, c sometimes (missing attributes); k from a tiny
    # domain, so that filters on it keep groups of objects.
    objects = [
        dict({a: draw(vals) for a in ATTRS if a != "c" or draw(st.booleans())}, k=draw(k_values))
        for _ in range(n)
    ]
    return children, objects


def build(children_specs, object_specs):
    children = [Indexable(label=f"child{i}", **spec) for i, spec in enumerate(children_specs)]
    objs = [
        Indexable(label=f"obj{i}", **{a: resolve(v, children) for a, v in spec.items()})
        for i, spec in enumerate(object_specs)
    ]
    return children, objs


def load(ix, objs, how):
    if how == "many":
        ix.add_object_many(objs)
    elif how == "one":
        for o in objs:
            ix.add_object(o)
    else:  # twice over, mixed: adding again must change nothing
        ix.add_object_many(objs[::2])
        for o in objs:
            ix.add_object(o)
        ix.add_object_many(objs)


def assignments(children_in_containers=True, with_children=True):
    """(target, attr, value spec): target ("obj", i) or ("child", i)."""
    obj_step = st.one_of(
        st.tuples(
            st.tuples(st.just("obj"), st.integers(0, 8)),
            st.sampled_from(ATTRS),
            values(with_children, children_in_containers),
        ),
        st.tuples(st.tuples(st.just("obj"), st.integers(0, 8)), st.just("k"), k_values),
    )
    child_step = st.tuples(
        st.tuples(st.just("child"), st.integers(0, N_CHILDREN - 1)),
        st.sampled_from(CHILD_ATTRS),
        child_values,
    )
    return st.lists(st.one_of(obj_step, obj_step, child_step), max_size=8)


def apply(steps, objs, children):
    for (kind, i), attr, spec in steps:
        target = children[i] if kind == "child" else objs[i % len(objs)]
        setattr(target, attr, resolve(spec, children))


def check_all(ix, members, qs, children):
    assert same_objects(ix.collect(), members)
    for q in qs:
        check_query(ix, members, resolve_query(q, children), KNOWN_FAULTS)


@settings(max_examples=examples(300), **SETTINGS)
@given(
    pop=populations(),
    how=st.sampled_from(["one", "many", "again"]),
    steps=assignments(),
    data=st.data(),
)
def test_queries_match_the_model_after_assignments(pop, how, steps, data):
    qs = data.draw(query_lists(pop, 6))
    children, objs = build(*pop)
    ix = Index()
    load(ix, objs, how)
    check_all(ix, objs, qs[:2], children)
    apply(steps, objs, children)
    check_all(ix, objs, qs, children)


@settings(max_examples=examples(150), **SETTINGS)
@given(
    pop=populations(),
    steps=assignments(),
    filt=st.sampled_from(ATTRS),
    value=st.one_of(st.integers(-2, 2), texts, st.booleans()),
    data=st.data(),
)
def test_queries_on_a_view_stay_inside_it(pop, steps, filt, value, data):
    qs = data.draw(query_lists(pop, 4))
    children, objs = build(*pop)
    ix = Index()
    ix.add_object_many(objs)
    apply(steps, objs, children)
    view = ix.reduced(**{filt: value})
    selected = expected(objs, ("eq", filt, value))
    assert same_objects(view.collect(), selected)
    for q in qs:
        q = resolve_query(q, children)
        got = view.reduced_query(to_expr(q)).collect()
        assert same_objects(got, [o for o in selected if matches(o, q, KNOWN_FAULTS)]), q


filter_values = st.one_of(st.integers(-2, 2), floats, texts, st.booleans(), st.none())
# Filters name attributes (or paths) of one object and mostly take the values
# that object holds there, so a reduction keeps something; now and then a
# random value instead.
filters = st.tuples(
    st.integers(0, 8),
    st.integers(0, 5).flatmap(
        lambda k: st.just([])
        if k == 0
        else st.lists(
            st.sampled_from(["k", "k", "k"] + ATTRS + ["a.name", "b.n"]), min_size=1, max_size=1 + (k == 5), unique=True
        )
    ),
    filter_values,
    st.integers(0, 4).map(bool),
)


def filter_kw(spec, objs):
    i, paths, fallback, take = spec

    def usable(obj, path):
        head, _, rest = path.partition(".")
        for value in atoms(attr_of(obj, head)):
            if rest:
                if not isinstance(value, Indexable):
                    continue
                value = attr_of(value, rest)
                if type(value) in (list, tuple) and value:
                    value = value[0]
            if type(value) in (int, float, str, bool, datetime.date, datetime.datetime) or value is None:
                return value
        return MISSING

    kw = {}
    for path in paths:
        # The first object from i on that has a plain value there.
        found = (usable(objs[(i + k) % len(objs)], path) for k in range(len(objs)))
        value = next((v for v in found if v is not MISSING), MISSING) if take else MISSING
        kw[path] = fallback if value is MISSING else value
    return kw


@settings(max_examples=examples(200), **SETTINGS)
@given(
    pop=populations(children_in_containers=not AVOID_STALE_PATHS),
    before=assignments(children_in_containers=not AVOID_STALE_PATHS),
    kw=filters,
    after=assignments(children_in_containers=not AVOID_STALE_PATHS, with_children=not AVOID_STALE_PATHS),
    kw2=filters,
    data=st.data(),
)
def test_reduce_matches_the_model(pop, before, kw, after, kw2, data):
    qs = data.draw(query_lists(pop, 5))
    children, objs = build(*pop)
    ix = Index()
    ix.add_object_many(objs)
    apply(before, objs, children)

    def kept(members, kw):
        return [o for o in members if all(matches(o, ("eq", k, v)) for k, v in kw.items())]

    kw = filter_kw(kw, objs)
    members = kept(objs, kw)
    assert same_objects(ix.get_by_attribute(**kw), members)
    ix.reduce(**kw)
    check_all(ix, members, qs, children)
    # Changes to removed objects must not bring them or their values back.
    apply(after, objs, children)
    check_all(ix, members, qs, children)
    kw2 = filter_kw(kw2, objs)
    members = kept(members, kw2)
    ix.reduce(**kw2)
    check_all(ix, members, qs, children)
