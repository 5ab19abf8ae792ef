"""Views (FilteredIndex), chaining, rebase and in-place reduction, checked
against the plain-Python model of test_queries.py where a query is involved.

Run with the built module on the path:
    PYTHONPATH=<build dir> /usr/bin/python3 -m pytest -q tests/test_views.py
"""

import gc
import sys

import pytest

from Quillon import FilteredIndex, Index, Indexable, PyQueryExpr as P
from Quillon._internal import InternalFailure
from test_queries import check_query, same_objects


def index_of(objs, many=True):
    ix = Index()
    if many:
        ix.add_object_many(objs)
    else:
        for o in objs:
            ix.add_object(o)
    return ix


def labels(objs):
    return sorted(o.label for o in objs)


def grid():
    """24 objects: every combination of a in 0..3, b in 0..1, c in x/y/z."""
    objs = []
    for a in range(4):
        for b in range(2):
            for c in "xyz":
                objs.append(Indexable(label=f"{a}{b}{c}", a=a, b=b, c=c, tags=[c, a]))
    return objs


# ---------------------------------------------------------------------------
# Construction and argument errors.


def test_filtered_index_is_not_constructible():
    with pytest.raises(TypeError):
        FilteredIndex()


@pytest.mark.parametrize("make", [lambda: Index(), lambda: Index().reduced()], ids=["index", "view"])
@pytest.mark.parametrize("bad", [5, None, "eq", P])
def test_reduced_query_refuses_what_is_not_a_query(make, bad):
    with pytest.raises(TypeError, match="query"):
        make().reduced_query(bad)


def test_empty_index_and_its_views():
    ix = Index()
    assert ix.reduced().collect() == []
    assert ix.reduced().rebase().collect() == []
    assert ix.reduced(a=1).reduced(b=2).collect() == []
    assert ix.reduced_query(P.and_()).collect() == []
    assert ix.get_by_attribute(x=1) == []


# ---------------------------------------------------------------------------
# Chaining.


@pytest.mark.parametrize(
    "first, second",
    [({"a": 1}, {"b": 0}), ({"c": "x"}, {"a": 2, "b": 1}), ({}, {"a": 3}), ({"a": 0}, {}), ({"tags": "y"}, {"a": 1})],
)
def test_chained_reductions_equal_one_filter(first, second):
    objs = grid()
    ix = index_of(objs)
    chained = ix.reduced(**first).reduced(**second).collect()
    both = ix.get_by_attribute(**first, **second)
    assert [id(o) for o in chained] == [id(o) for o in both]  # same order too
    assert same_objects(both, [o for o in objs if all(_has(o, k, v) for k, v in {**first, **second}.items())])


def _has(obj, name, value):
    v = getattr(obj, name)
    return value in v if type(v) is list else v == value


def test_views_chain_with_queries_and_keywords():
    objs = grid()
    ix = index_of(objs)
    view = ix.reduced_query(P.gt("a", 0)).reduced(b=1).reduced_query(P.ne("c", "z"))
    assert labels(view.collect()) == ["11x", "11y", "21x", "21y", "31x", "31y"]
    assert labels(view.reduced().collect()) == labels(view.collect())


def test_view_is_unchanged_by_later_narrowing_and_by_its_index_going_away():
    objs = grid()
    ix = index_of(objs)
    view = ix.reduced(a=1)
    before = view.collect()
    view.reduced(b=0)
    view.reduced_query(P.eq("c", "x"))
    assert view.collect() == before
    del ix
    gc.collect()
    assert view.collect() == before
    assert labels(view.reduced(c="y").collect()) == ["10y", "11y"]


# ---------------------------------------------------------------------------
# A result holds members only.

OUTSIDE_QUERIES = [
    ("eq", "a", 3),
    ("or_", ("eq", "a", 3), ("eq", "c", "x")),
    ("not_", ("eq", "c", "x")),
    ("ne", "b", 0),
    ("in_", "a", [0, 3]),
    ("starts_with", "c", ""),
    ("eq", "tags", "x"),
    ("gt", "a", 0),
    ("bt", "a", 1, 3),
    ("and_",),
    # A conjunction's first member may find ids outside the view; the rest
    # then run against what it found.
    ("and_", ("eq", "a", 3), ("ne", "b", 0)),
    ("and_", ("eq", "tags", "x"), ("not_", ("eq", "b", 1))),
    ("and_", ("not_", ("eq", "c", "x")), ("eq", "pet.name", "rex")),
    ("eq", "pet.name", "rex"),
    ("ne", "pet.name", "rex"),
    ("eq", "pets.name", "rex"),
    ("eq", "nested", "x"),
]


def with_pets(objs):
    rex = Indexable(name="rex")
    for i, o in enumerate(objs):
        o.pet = rex if i % 2 else Indexable(name="tom")
        o.pets = [rex] if i % 3 else [Indexable(name="kit")]
        o.nested = [["x"]]
    return objs


@pytest.mark.parametrize("q", OUTSIDE_QUERIES, ids=repr)
def test_reduced_query_on_a_view_never_leaves_the_view(q):
    objs = with_pets(grid())
    ix = index_of(objs)
    view = ix.reduced(a=1)
    inside = [o for o in objs if o.a == 1]
    got = check_query(view, inside, q)
    assert all(o.a == 1 for o in got)
    # And on the index itself, no id outside its members (element ids,
    # nested children) and no placeholder.
    got = check_query(ix, objs, q)
    assert all(any(o is m for m in objs) for o in got)


@pytest.mark.parametrize("q", OUTSIDE_QUERIES, ids=repr)
def test_index_results_hold_members_only_when_other_indexes_share_the_objects(q):
    objs = with_pets(grid())
    big = index_of(objs)
    part = index_of(objs[::3])
    members = objs[::3]
    check_query(part, members, q)
    check_query(part.reduced(), members, q)
    assert len(big.collect()) == len(objs)


def test_keyword_filters_yield_members_only():
    inner = Indexable(label="inner", tags=["x"])
    outer = Indexable(label="outer", tags=[["x"]], pet=inner)
    ix = index_of([outer])
    assert ix.get_by_attribute(tags="x") == []
    assert ix.reduced(tags="x").collect() == []
    assert ix.get_by_attribute(**{"pet.tags": "x"}) == [outer]
    ix.reduce(tags="x")
    assert ix.collect() == []


# ---------------------------------------------------------------------------
# Views see later changes of the shared value indexes; their selection stays.


def test_view_evaluates_against_current_values():
    objs = grid()
    ix = index_of(objs)
    view = ix.reduced(b=0)
    target = next(o for o in objs if o.b == 0 and o.a == 2)
    target.c = "new"
    assert view.reduced(c="new").collect() == [target]
    target.b = 1  # leaves the b == 0 selection by value, not the view
    assert target in view.collect()
    assert view.reduced(c="new").collect() == [target]
    added = Indexable(label="late", a=2, b=0, c="new")
    ix.add_object(added)
    assert view.reduced(c="new").collect() == [target]  # not a member of the view
    assert labels(ix.reduced(c="new").collect()) == sorted([target.label, "late"])


NARROWINGS = {
    "reduced()": lambda v: v.reduced(),
    "reduced(user=bob)": lambda v: v.reduced(user="bob"),
    "ne": lambda v: v.reduced_query(P.ne("user", "root")),
    "and": lambda v: v.reduced_query(P.and_(P.eq("user", "bob"), P.ge("n", 0))),
}


@pytest.mark.parametrize("narrow", list(NARROWINGS.values()), ids=list(NARROWINGS))
def test_view_narrowed_after_id_reuse_holds_none_of_the_newcomers(narrow):
    # The view is asked with ids that no longer count among its own; what
    # it answers must still hold only objects it selected, for `in` too.
    gc.collect()  # no garbage of earlier tests frees ids after `gone` does
    keep = [Indexable(user="root", n=i) for i in range(3)]
    gone = [Indexable(user="alice", n=i) for i in range(3)]
    ix = index_of(keep + gone, many=False)
    view = ix.reduced()
    ix.reduce(user="root")
    del gone
    gc.collect()
    newcomers = [Indexable(user="bob", n=i) for i in range(6)]  # take the freed ids
    for o in newcomers:
        ix.add_object(o)
    narrowed = narrow(view)
    got = narrowed.collect()
    assert all(any(o is k for k in keep) for o in got)
    assert len(narrowed) == len(got)
    assert not any(o in narrowed for o in newcomers)


# ---------------------------------------------------------------------------
# Rebase.


def test_rebase_collects_the_same_objects_and_answers_the_same_queries():
    objs = with_pets(grid())
    ix = index_of(objs)
    view = ix.reduced_query(P.or_(P.eq("a", 1), P.eq("c", "z")))
    members = view.collect()
    rebased = view.rebase()
    assert isinstance(rebased, Index)
    assert rebased.collect() == members
    for q in OUTSIDE_QUERIES:
        check_query(rebased, members, q)


def test_rebased_index_follows_assignments():
    objs = with_pets(grid())
    ix = index_of(objs)
    rebased = ix.reduced(a=1).rebase()
    target = next(o for o in objs if o.a == 1)
    target.c = "changed"
    target.pet.name = "renamed"  # a nested child, shared
    for source, members in ((rebased, [o for o in objs if o.a == 1]), (ix, objs)):
        assert target in source.get_by_attribute(c="changed")
        check_query(source, members, ("eq", "pet.name", "renamed"))
        check_query(source, members, ("eq", "c", "x"))


def test_rebased_index_is_independent_of_its_source():
    objs = grid()
    ix = index_of(objs)
    rebased = ix.reduced(a=1).rebase()
    # Objects added to the rebased index only.
    extra = Indexable(label="extra", a=1, b=0, c="x")
    rebased.add_object(extra)
    assert extra in rebased.get_by_attribute(c="x")
    assert extra not in ix.get_by_attribute(c="x")
    # Reducing one leaves the other whole.
    rebased.reduce(b=0)
    assert labels(rebased.collect()) == ["10x", "10y", "10z", "extra"]
    assert len(ix.collect()) == 24
    ix.reduce(c="y")
    assert labels(rebased.collect()) == ["10x", "10y", "10z", "extra"]
    assert labels(rebased.reduced(c="x").collect()) == ["10x", "extra"]
    assert len(ix.collect()) == 8


def test_rebase_of_a_view_made_before_a_reduce_holds_the_survivors():
    objs = grid()
    ix = index_of(objs)
    view = ix.reduced(a=1)
    ix.reduce(b=0)
    rebased = view.rebase()
    # Removed objects are not carried over.
    assert labels(rebased.collect()) == ["10x", "10y", "10z"]
    assert labels(rebased.reduced(c="y").collect()) == ["10y"]


# ---------------------------------------------------------------------------
# In-place reduction.


def test_reduce_without_keywords_keeps_every_member():
    objs = with_pets(grid())
    ix = index_of(objs)
    ix.reduce()
    assert same_objects(ix.collect(), objs)
    for q in OUTSIDE_QUERIES:
        check_query(ix, objs, q)


def test_reduced_leaves_the_index_and_reduce_keeps_what_get_by_attribute_found():
    objs = grid()
    ix = index_of(objs)
    ix.reduced(a=1)
    assert len(ix.collect()) == 24
    want = ix.get_by_attribute(a=1, c="x")
    ix.reduce(a=1, c="x")
    assert ix.collect() == want


def test_reduce_to_nothing_releases_the_objects():
    objs = [Indexable(label=str(i), x=i, tags=[i, "t"], pet=Indexable(name=str(i))) for i in range(5)]
    before = [sys.getrefcount(o) for o in objs]
    ix = index_of(objs)
    assert [sys.getrefcount(o) for o in objs] != before
    ix.reduce(x=99)
    assert ix.collect() == []
    assert [sys.getrefcount(o) for o in objs] == before
    assert ix.reduced_query(P.eq("tags", "t")).collect() == []
    assert ix.reduced_query(P.not_(P.or_())).collect() == []
    assert ix.reduced_query(P.eq("pet.name", "1")).collect() == []


def test_reduce_releases_nested_children_referenced_only_by_removed_owners():
    gone_child = Indexable(name="gone")
    shared = Indexable(name="shared")
    base_gone, base_shared = sys.getrefcount(gone_child), sys.getrefcount(shared)
    keep = Indexable(k=1, pet=shared)
    drop = Indexable(k=2, pet=shared)
    drop2 = Indexable(k=2, pet=gone_child)
    ix = index_of([keep, drop, drop2])
    ix.reduce(k=1)
    del drop, drop2
    gc.collect()
    ix.collect()  # takes the GIL: references released without it are dropped now
    # The nested index no longer holds the child only removed owners referred to.
    assert sys.getrefcount(gone_child) == base_gone
    # The shared child stays: found through the kept owner, and kept current.
    assert ix.get_by_attribute(**{"pet.name": "shared"}) == [keep]
    shared.name = "renamed"
    assert ix.get_by_attribute(**{"pet.name": "renamed"}) == [keep]
    assert sys.getrefcount(shared) > base_shared


def test_reduce_drops_children_from_nested_lists_and_deeper_levels():
    kid = Indexable(name="kid", toy=Indexable(name="ball"))
    keep = Indexable(k=1, pets=[kid, Indexable(name="solo")])
    drop = Indexable(k=2, pets=(kid, Indexable(name="other")))
    ix = index_of([keep, drop])
    ix.reduce(k=1)
    assert ix.get_by_attribute(**{"pets.name": "kid"}) == [keep]
    assert ix.get_by_attribute(**{"pets.name": "other"}) == []
    assert ix.reduced_query(P.eq("pets.toy.name", "ball")).collect() == [keep]


OPAQUE = {name: object() for name in ["red", "green", "blue"]}


@pytest.mark.parametrize("size", [1, 2, 3, 5, 17, 300])
@pytest.mark.parametrize(
    "colors", [["red", "green"], [1, 2], ["r", "g"], [True, False]], ids=["opaque", "int", "str", "bool"]
)
def test_reduce_keeps_exactly_the_surviving_ids_of_each_value(size, colors):
    """Value sets of every size (inline, boxed and bitmap id sets for opaque
    values) keep exactly their survivors."""
    color = [OPAQUE.get(c, c) for c in colors]
    objs = []
    for i in range(size * 2):
        objs.append(Indexable(label=str(i), kind="a" if i % 2 else "b", color=color[(i // 2) % 2], tags=[i % 3, "t"]))
    ix = index_of(objs, many=size > 3)
    view_before = ix.reduced()
    ix.reduce(kind="a")
    kept = [o for o in objs if o.kind == "a"]
    for c in color:
        assert same_objects(ix.get_by_attribute(color=c), [o for o in kept if o.color == c])
        check_query(ix, kept, ("eq", "color", c))
        check_query(ix, kept, ("ne", "color", c))
    for q in [("eq", "tags", 1), ("eq", "tags", "t"), ("in_", "tags", [0, 2]), ("eq", "kind", "b")]:
        check_query(ix, kept, q)
    # An earlier view keeps the objects it selected that survived; removed
    # ones are left out (never a placeholder in their place).
    assert same_objects(view_before.collect(), kept)


def test_reduce_value_set_of_four_after_a_union():
    red = object()
    left = index_of([Indexable(label=f"l{i}", kind="ab"[i % 2], color=red) for i in range(2)])
    right = index_of([Indexable(label=f"r{i}", kind="ab"[i % 2], color=red) for i in range(2)])
    try:
        left.union_with(right)
    except InternalFailure as e:
        if str(e) == "not yet implemented":
            pytest.skip("union_with is not implemented yet")
        raise
    assert labels(left.get_by_attribute(color=red)) == ["l0", "l1", "r0", "r1"]
    left.reduce(kind="b")
    assert labels(left.get_by_attribute(color=red)) == ["l1", "r1"]


def test_reduce_keeps_list_elements_of_survivors_only():
    objs = [Indexable(label=str(i), k=i % 2, tags=[f"t{i}", "all", [f"deep{i}"]], pair=(i, i + 0.5)) for i in range(6)]
    ix = index_of(objs)
    ix.reduce(k=1)
    kept = [o for o in objs if o.k == 1]
    for i in range(6):
        want = [objs[i]] if objs[i].k == 1 else []
        assert ix.get_by_attribute(tags=f"t{i}") == want
        assert ix.get_by_attribute(pair=i + 0.5) == want
    assert same_objects(ix.get_by_attribute(tags="all"), kept)
    assert ix.get_by_attribute(tags="deep1") == []
    # Replacing a survivor's list after the reduce still works both ways.
    kept[0].tags = ["new"]
    assert ix.get_by_attribute(tags="new") == [kept[0]]
    assert ix.get_by_attribute(tags="t1") == []


def test_removed_objects_stay_out_after_assignment_and_readding_brings_them_back():
    objs = grid()
    ix = index_of(objs)
    ix.reduce(a=0)
    gone = next(o for o in objs if o.a == 3)
    gone.c = "fresh"
    gone.a = 0
    assert ix.get_by_attribute(c="fresh") == []
    assert gone not in ix.reduced_query(P.eq("a", 0)).collect()
    ix.add_object(gone)
    assert ix.get_by_attribute(c="fresh") == [gone]
    assert gone in ix.get_by_attribute(a=0)
    assert ix.get_by_attribute(a=3) == []


def test_reduce_by_a_dotted_keyword():
    objs = with_pets(grid())
    ix = index_of(objs)
    ix.reduce(**{"pet.name": "rex"})
    kept = [o for o in objs if o.pet.name == "rex"]
    assert same_objects(ix.collect(), kept)
    for q in OUTSIDE_QUERIES:
        check_query(ix, kept, q)


# ---------------------------------------------------------------------------
# Regressions: (holder, child) pairs of the nested indexes must not outlive
# the removal of the holder by reduce, since ids freed by it are reused.


def test_reduce_rereferenced_child_stale_path_blocks_readding():
    rex = Indexable(name="rex")
    gone = Indexable(k=1, pet=rex)
    keep = Indexable(k=2, pet=5)
    ix = index_of([gone, keep])
    ix.reduce(k=2)
    keep.pet = rex
    assert ix.get_by_attribute(**{"pet.name": "rex"}) == [keep]


def test_reduce_reused_holder_id_stale_path_false_match():
    bob = Indexable(name="bob")
    keep = Indexable(k=1, pet=bob)
    gone = Indexable(k=2, pet=bob)
    ix = index_of([keep, gone])
    ix.reduce(k=1)
    del gone
    gc.collect()
    newcomer = Indexable(k=3)  # takes the freed id
    ix.add_object(newcomer)
    assert ix.get_by_attribute(**{"pet.name": "bob"}) == [keep]


@pytest.mark.parametrize("reuse", ["new object", "new list element"])
def test_reduce_reused_element_id_stale_path_false_match(reuse):
    zed = Indexable(name="zed")
    keep = Indexable(k=1, pets=[zed])
    gone = Indexable(k=2, pets=[zed])
    other = Indexable(k=1, pets=[])
    ix = index_of([keep, gone, other])
    ix.reduce(k=1)
    if reuse == "new object":
        ix.add_object(Indexable(k=3))  # takes the freed element id
    else:
        other.pets = ["a"]  # its element takes the freed element id
    assert ix.get_by_attribute(**{"pets.name": "zed"}) == [keep]
