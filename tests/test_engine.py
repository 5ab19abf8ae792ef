"""The index engine through the Index class: membership and collection order,
insertion and removal of attribute values (numbers, strings, booleans, exact
values, list/tuple/set elements), nested object paths and their clean-up,
reference cycles and long chains, ownership of the stored objects, and a
shadow model of random assignments checked against brute force."""

import gc
import sys

import pytest
from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

import Quillon
from Quillon import Index, Indexable, PyQueryExpr as Q
from Quillon._internal import InternalFailure


def hits(ix, query):
    return ix.reduced_query(query).collect()


def names(ix, query):
    return sorted(o.n for o in ix.reduced_query(query).collect())


def indexed(**objects):
    """An index holding Indexable(n=name, **attrs) for each name=attrs."""
    ix = Index()
    made = {}
    for name, attrs in objects.items():
        made[name] = Indexable(n=name, **attrs)
        ix.add_object(made[name])
    return ix, made


# ------------------------------------------------------------- membership


def test_empty_index():
    ix = Index()
    assert ix.collect() == []
    assert ix.get_by_attribute(x=1) == []
    assert ix.get_by_attribute() == []
    assert ix.reduced().collect() == []
    assert hits(ix, Q.eq("x", 1)) == []
    assert hits(ix, Q.and_()) == []


def in_id_order(objs):
    """The objects in ascending id order (ids are reused, so creation order
    is not id order once objects have been released)."""
    scratch = Index()
    scratch.add_object_many(objs)
    return scratch.collect()


def test_collect_is_in_ascending_id_order():
    objs = in_id_order([Indexable(n=i) for i in range(8)])
    ix = Index()
    for i in (7, 3, 5):
        ix.add_object(objs[i])
    got = ix.collect()
    assert got == [objs[3], objs[5], objs[7]]  # the very objects, not copies


def test_adding_the_same_object_twice_keeps_one_member():
    o = Indexable(n="o", a=1, s="x", tags=["t"], pet=Indexable(name="rex"))
    ix = Index()
    ix.add_object(o)
    ix.add_object(o)
    ix.add_object_many([o, o])
    assert ix.collect() == [o]
    for query in (Q.eq("a", 1), Q.eq("s", "x"), Q.eq("tags", "t"), Q.eq("pet.name", "rex"), Q.ge("a", 0)):
        assert hits(ix, query) == [o]
    # One entry per index: the assignment updates the index once, correctly.
    o.a = 2
    assert hits(ix, Q.eq("a", 1)) == []
    assert hits(ix, Q.eq("a", 2)) == [o]
    o.tags = ["u"]
    assert hits(ix, Q.eq("tags", "t")) == []
    assert hits(ix, Q.eq("tags", "u")) == [o]


def test_object_in_two_indexes_is_updated_in_both():
    o = Indexable(a=1)
    ixs = [Index(), Index()]
    for ix in ixs:
        ix.add_object(o)
    o.a = 2
    for ix in ixs:
        assert hits(ix, Q.eq("a", 2)) == [o]
        assert hits(ix, Q.eq("a", 1)) == []


def test_reassignment_moves_only_that_object():
    ix, m = indexed(A={"x": 1}, B={"x": 2})
    m["A"].x = 3
    assert names(ix, Q.eq("x", 2)) == ["B"]
    assert names(ix, Q.eq("x", 1)) == []
    assert names(ix, Q.eq("x", 3)) == ["A"]


@pytest.mark.parametrize(
    "old, new, probes",
    [
        # Object o goes from old to new; `other` keeps old. probe -> who is found.
        (1, 2, [(2, ["o"]), (1, ["other"])]),
        (1, 1, [(1, ["o", "other"])]),  # same value: removed and added again
        (1, 1.0, [(1, ["o", "other"]), (1.0, ["o", "other"])]),
        (1, "1", [("1", ["o"]), (1, ["other"])]),
        ("x", "y" * 30, [("y" * 30, ["o"]), ("x", ["other"])]),
        ("", "x", [("x", ["o"]), ("", ["other"])]),
        (True, False, [(False, ["o"]), (True, ["other"])]),
        (True, 1, [(1, ["o"]), (True, ["other"])]),
        (None, 0, [(0, ["o"]), (None, ["other"])]),
        (0, None, [(None, ["o"]), (0, ["other"])]),
        (["x"], "x", [("x", ["o", "other"])]),
        (["x"], ["y"], [("x", ["other"]), ("y", ["o"])]),
        ("x", ["x", "z"], [("x", ["o", "other"]), ("z", ["o"])]),
    ],
)
def test_assignment_between_kinds(old, new, probes):
    ix, m = indexed(o={"a": old}, other={"a": old})
    m["o"].a = new
    for operand, expected in probes:
        assert names(ix, Q.eq("a", operand)) == expected, operand


def test_last_unknown_value_removed_resets_the_attribute():
    ix, m = indexed(o={"a": None})
    o = m["o"]
    o.a = 1
    assert hits(ix, Q.eq("a", None)) == []
    assert hits(ix, Q.eq("a", 1)) == [o]
    o.a = None
    assert hits(ix, Q.eq("a", None)) == [o]
    assert hits(ix, Q.eq("a", 1)) == []
    assert hits(ix, Q.ne("a", None)) == []


def test_attribute_ids_beyond_the_current_slots_and_inside_the_gap():
    # Names interned in this order (stored by objects outside the index),
    # none of them used in the index yet; the first object uses only the last
    # name, the second one a name in between.
    base = f"gap_{id(object())}_"
    probe = Indexable()
    for i in range(30):
        Indexable(**{base + str(i): i})  # storing a name interns it; reading does not
        assert not hasattr(probe, base + str(i))
    ix = Index()
    late = Indexable(**{base + "29": "late"})
    early = Indexable(**{base + "3": "early"})
    ix.add_object(late)
    ix.add_object(early)
    assert hits(ix, Q.eq(base + "29", "late")) == [late]
    assert hits(ix, Q.eq(base + "3", "early")) == [early]
    assert hits(ix, Q.eq(base + "10", "early")) == []


def test_unknown_values_with_colliding_hashes_stay_apart():
    class Collide:
        def __hash__(self):
            return 42

    values = [Collide() for _ in range(50)]
    objs = [Indexable(n=i, a=v) for i, v in enumerate(values)]
    ix = Index()
    ix.add_object_many(objs)
    for i, v in enumerate(values):
        assert names(ix, Q.eq("a", v)) == [i]
    for o in objs[::2]:
        o.a = values[-1]
    assert names(ix, Q.eq("a", values[-1])) == list(range(0, 50, 2)) + [49]
    assert names(ix, Q.eq("a", values[0])) == []
    assert names(ix, Q.eq("a", values[1])) == [1]


@pytest.mark.parametrize("count", [3, 40, 3000])
def test_one_value_shared_by_many_objects(count):
    # The id set of one exact value grows from a few inline ids to a bitmap
    # and shrinks again as the objects move away.
    objs = [Indexable(n=i, a=None, b="same", c=7) for i in range(count)]
    ix = Index()
    ix.add_object_many(objs)
    assert names(ix, Q.eq("a", None)) == list(range(count))
    for o in objs[1::2]:
        o.a = 1
        o.b = "other"
        o.c = 8
    even = list(range(0, count, 2))
    assert names(ix, Q.eq("a", None)) == even
    assert names(ix, Q.eq("b", "same")) == even
    assert names(ix, Q.eq("c", 7)) == even
    for o in objs:
        o.a = None
    assert names(ix, Q.eq("a", None)) == list(range(count))
    assert names(ix, Q.eq("a", 1)) == []


# ------------------------------------------------------------- list, tuple and set elements


def test_list_elements_are_replaced_on_reassignment():
    ix, m = indexed(o={"tags": ["x"]}, p={"tags": ["x", "z"]})
    o = m["o"]
    assert names(ix, Q.eq("tags", "x")) == ["o", "p"]
    o.tags = ["y"]
    assert names(ix, Q.eq("tags", "x")) == ["p"]
    assert names(ix, Q.eq("tags", "y")) == ["o"]


@pytest.mark.parametrize(
    "container, members, absent",
    [
        (["a", 1, 2.5, True, None], ["a", 1, 2.5, True, None], [False, "b", 0]),
        (("a", 1), ["a", 1, 1.0], ["b", 2]),
        ({"a", 1}, ["a", 1], ["b"]),
        ([["inner"], "outer"], ["outer"], ["inner"]),  # one level: an inner element maps to its list
        ({"key": "value"}, [], ["key", "value"]),  # a dict indexes nothing
        ([], [], ["a"]),
    ],
    ids=["list", "tuple", "set", "nested list", "dict", "empty"],
)
def test_container_elements_and_their_removal(container, members, absent):
    ix, m = indexed(o={"tags": container})
    for v in members:
        assert names(ix, Q.eq("tags", v)) == ["o"], v
    for v in absent:
        assert names(ix, Q.eq("tags", v)) == [], v
    m["o"].tags = "plain"
    for v in members:
        assert names(ix, Q.eq("tags", v)) == [], v
    assert names(ix, Q.eq("tags", "plain")) == ["o"]


def test_element_ids_are_returned_and_never_answer_for_their_next_owner():
    # Removal frees every synthetic element id (inner ones included); new
    # objects then take those ids. Had any id been left under an old
    # element value, the new object holding it would answer for that value.
    ix, m = indexed(o={"tags": [["deep", ["deeper"]], "top", ("t",), {"s"}]})
    m["o"].tags = 0
    newcomers = [Indexable(n=f"new{i}", tags=i) for i in range(10)]
    for x in newcomers:
        ix.add_object(x)
    for old in ("deep", "deeper", "top", "t", "s"):
        assert names(ix, Q.eq("tags", old)) == [], old
    assert names(ix, Q.eq("tags", 0)) == ["new0", "o"]


def test_removal_uses_the_elements_that_were_indexed_not_the_mutated_list():
    lst = ["m", 1]
    ix, m = indexed(o={"tags": lst})
    lst.append("q")
    lst.remove("m")
    assert names(ix, Q.eq("tags", "m")) == ["o"]  # read when indexed
    assert names(ix, Q.eq("tags", "q")) == []
    m["o"].tags = 5
    for v in ("m", "q", 1):
        assert names(ix, Q.eq("tags", v)) == [], v
    assert names(ix, Q.eq("tags", 5)) == ["o"]


def test_same_list_object_held_by_two_objects():
    shared = ["x"]
    ix, m = indexed(a={"tags": shared}, b={"tags": shared})
    m["a"].tags = []
    assert names(ix, Q.eq("tags", "x")) == ["b"]


# ------------------------------------------------------------- nested paths


def test_path_follows_the_child_attribute():
    c = Indexable(b=5)
    ix, m = indexed(O={"a": c})
    assert names(ix, Q.eq("a.b", 5)) == ["O"]
    c.b = 6
    assert names(ix, Q.eq("a.b", 5)) == []
    assert names(ix, Q.eq("a.b", 6)) == ["O"]


def test_two_owners_of_one_child():
    c = Indexable(b=5)
    ix, _ = indexed(O1={"a": c}, O2={"a": c})
    assert names(ix, Q.eq("a.b", 5)) == ["O1", "O2"]
    assert names(ix, Q.eq("a", c)) == ["O1", "O2"]


def test_three_component_path():
    ix, _ = indexed(o={"owner": Indexable(pet=Indexable(name="rex"))})
    assert names(ix, Q.eq("owner.pet.name", "rex")) == ["o"]
    assert names(ix, Q.starts_with("owner.pet.name", "re")) == ["o"]
    assert names(ix, Q.eq("owner.pet.name", "tom")) == []


def test_path_through_an_attribute_without_indexables():
    ix, _ = indexed(o={"a": 1}, p={"a": [1, 2]})
    assert names(ix, Q.eq("a.b", 1)) == []
    assert names(ix, Q.eq("nothing.b", 1)) == []


def test_object_both_member_and_nested_child():
    rex = Indexable(n="rex", name="rex")
    a = Indexable(n="a", pet=rex)
    ix = Index()
    ix.add_object(rex)
    ix.add_object(a)
    rex.name = "x"
    assert names(ix, Q.eq("name", "x")) == ["rex"]
    assert names(ix, Q.eq("pet.name", "x")) == ["a"]
    assert names(ix, Q.eq("pet.name", "rex")) == []


def test_three_level_updates_at_every_depth():
    leaf = Indexable(v=1)
    middle = Indexable(c=leaf)
    top = Indexable(n="top", b=middle)
    ix = Index()
    ix.add_object(top)
    leaf.v = 2
    assert names(ix, Q.eq("b.c.v", 2)) == ["top"]
    assert names(ix, Q.eq("b.c.v", 1)) == []
    middle.c = Indexable(v=3)
    assert names(ix, Q.eq("b.c.v", 2)) == []
    assert names(ix, Q.eq("b.c.v", 3)) == ["top"]
    top.b = None
    assert names(ix, Q.eq("b.c.v", 3)) == []


def test_every_leaf_kind_on_a_path():
    ix, _ = indexed(d={"pet": Indexable(age=5, s="abc")}, e={"pet": Indexable(age=9, s="xbz")}, f={})
    assert names(ix, Q.gt("pet.age", 6)) == ["e"]
    assert names(ix, Q.bt("pet.age", 4, 6)) == ["d"]
    assert names(ix, Q.in_("pet.age", [5, 9])) == ["d", "e"]
    assert names(ix, Q.ne("pet.age", 5)) == ["e", "f"]
    assert names(ix, Q.not_(Q.eq("pet.age", 5))) == ["e", "f"]
    assert names(ix, Q.contains("pet.s", "b")) == ["d", "e"]
    assert names(ix, Q.ends_with("pet.s", "z")) == ["e"]


def test_nested_cleanup_keeps_the_child_for_its_other_holders():
    rex, tom = Indexable(name="rex"), Indexable(name="tom")
    ix, m = indexed(a={"pet": rex}, b={"pet": rex})
    m["a"].pet = tom
    assert names(ix, Q.eq("pet.name", "tom")) == ["a"]
    assert names(ix, Q.eq("pet.name", "rex")) == ["b"]
    assert names(ix, Q.eq("pet", rex)) == ["b"]
    # The child is still kept current for its remaining holder.
    rex.name = "rex2"
    assert names(ix, Q.eq("pet.name", "rex2")) == ["b"]
    assert names(ix, Q.eq("pet.name", "rex")) == []
    # No holder left: rex answers for nobody.
    m["b"].pet = None
    assert names(ix, Q.eq("pet.name", "rex2")) == []
    # A new holder brings it back, with its current values.
    rex.name = "rex3"
    m["a"].pet = rex
    assert names(ix, Q.eq("pet.name", "rex3")) == ["a"]
    assert names(ix, Q.eq("pet.name", "tom")) == []


def test_holder_added_again_after_reduce_answers_through_its_child():
    rex = Indexable(name="rex")
    ix, m = indexed(a={"pet": rex, "x": 1}, b={"pet": rex, "x": 2})
    ix.reduce(x=3)  # removes both holders, and rex from the nested engine
    assert ix.collect() == []
    ix.add_object(m["a"])
    assert names(ix, Q.eq("x", 1)) == ["a"]
    assert names(ix, Q.eq("pet.name", "rex")) == ["a"]


def test_child_replaced_by_a_plain_value_and_back():
    rex = Indexable(name="rex")
    ix, m = indexed(a={"pet": rex})
    for _ in range(3):
        m["a"].pet = 1  # the attribute's map empties and is reset
        assert names(ix, Q.eq("pet.name", "rex")) == []
        assert names(ix, Q.eq("pet", 1)) == ["a"]
        m["a"].pet = rex
        assert names(ix, Q.eq("pet.name", "rex")) == ["a"]


def test_indexable_elements_of_a_list():
    rex, tom = Indexable(name="rex"), Indexable(name="tom")
    ix, m = indexed(a={"pets": [rex, tom]}, b={"pets": [tom]})
    assert names(ix, Q.eq("pets", rex)) == ["a"]
    assert names(ix, Q.eq("pets", tom)) == ["a", "b"]
    m["a"].pets = []
    assert names(ix, Q.eq("pets", rex)) == []
    assert names(ix, Q.eq("pets", tom)) == ["b"]


@pytest.mark.parametrize("k", [1, 2, 3, 4, 10])
def test_reference_cycles_terminate_and_answer_one_level_paths(k):
    objs = [Indexable(n=i) for i in range(k)]
    for i, o in enumerate(objs):
        o.nxt = objs[(i + 1) % k]
    head_only = Index()
    head_only.add_object(objs[0])
    assert names(head_only, Q.eq("nxt.n", 1 % k)) == [0]
    every = Index()
    every.add_object_many(objs)
    one_by_one = Index()
    for o in objs:
        one_by_one.add_object(o)
    for ix in (every, one_by_one):
        for i in range(k):
            assert names(ix, Q.eq("nxt.n", (i + 1) % k)) == [i]
            assert names(ix, Q.eq("nxt", objs[(i + 1) % k])) == [i]
    # Changing a member of the cycle keeps every index current.
    objs[0].n = "zero"
    for ix in (every, one_by_one):
        assert names(ix, Q.eq("nxt.n", "zero")) == [k - 1] if k > 1 else ["zero"]
    for o in objs:  # break the cycle: Indexable is not collected by the cyclic GC
        o.nxt = None


def test_self_reference():
    o = Indexable(n="me")
    o.me = o
    ix = Index()
    ix.add_object(o)
    assert names(ix, Q.eq("me.n", "me")) == ["me"]
    o.n = "renamed"
    assert names(ix, Q.eq("me.n", "renamed")) == ["renamed"]
    o.me = None


def test_chain_of_ten_thousand_objects():
    n = 10_000
    chain = [Indexable(v=i) for i in range(n)]
    for a, b in zip(chain, chain[1:]):
        a.next = b
    ix = Index()
    ix.add_object(chain[0])
    assert hits(ix, Q.eq("next.v", 1)) == [chain[0]]
    assert hits(ix, Q.eq("next.next.v", 2)) == [chain[0]]
    assert hits(ix, Q.eq("next.next.next.v", 3)) == [chain[0]]
    assert hits(ix, Q.eq("next.next.v", 3)) == []
    chain[2].v = "two"
    assert hits(ix, Q.eq("next.next.v", "two")) == [chain[0]]
    del ix  # tears the nested engines down without recursion
    gc.collect()
    del chain


# ------------------------------------------------------------- ownership


def test_dropping_an_index_releases_its_objects(refcount):
    child, elem, lst = Indexable(name="c"), Indexable(name="e"), ["x"]
    objs = [Indexable(n=i, pet=child, tags=[elem], raw=lst) for i in range(5)]
    tracked = objs + [child, elem, lst]
    base = [refcount(o) for o in tracked]
    ix = Index()
    for i in range(len(objs)):
        ix.add_object(objs[i])
    ix.add_object_many(objs)
    view = ix.reduced_query(Q.eq("pet.name", "c"))
    assert len(view.collect()) == 5
    assert [refcount(o) for o in objs] > base[:5]
    del view, ix
    gc.collect()
    assert [refcount(o) for o in tracked] == base


def test_a_view_keeps_its_objects_after_the_index_is_gone(refcount):
    o = Indexable(a=1)
    base = refcount(o)
    ix = Index()
    ix.add_object(o)
    view = ix.reduced(a=1)
    del ix
    gc.collect()
    assert view.collect() == [o]
    assert view.reduced_query(Q.eq("a", 1)).collect() == [o]
    del view
    assert refcount(o) == base


def test_object_keeps_working_after_its_index_is_gone(refcount):
    o = Indexable(a=1, tags=["x"], pet=Indexable(name="p"))
    ix = Index()
    ix.add_object(o)
    del ix
    gc.collect()
    o.a = 2
    o.tags = ["y"]
    o.pet = None
    assert (o.a, o.tags, o.pet) == (2, ["y"], None)
    fresh = Index()
    fresh.add_object(o)
    assert hits(fresh, Q.eq("tags", "y")) == [o]
    assert hits(fresh, Q.eq("a", 2)) == [o]


def test_replaced_values_are_released(refcount):
    o = Indexable()
    ix = Index()
    ix.add_object(o)
    values = [Indexable(name="x"), ["a"], ("b",), {"c"}, object(), b"bytes"]
    base = [refcount(v) for v in values]
    for i in range(len(values)):
        o.val = values[i]
    o.val = 0
    assert [refcount(v) for v in values] == base


# ------------------------------------------------------------- the Index methods


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda ix: ix.add_object(1), TypeError),
        (lambda ix: ix.add_object(None), TypeError),
        (lambda ix: ix.add_object(Index()), TypeError),
        (lambda ix: ix.add_object(), TypeError),
        (lambda ix: ix.add_object(Indexable(), Indexable()), TypeError),
        (lambda ix: ix.add_object(obj=Indexable()), TypeError),
        (lambda ix: ix.add_object_many("abc"), TypeError),
        (lambda ix: ix.add_object_many(Indexable()), TypeError),
        (lambda ix: ix.add_object_many(iter([Indexable()])), TypeError),
        (lambda ix: ix.add_object_many({Indexable()}), TypeError),
        (lambda ix: ix.add_object_many(x for x in [Indexable()]), TypeError),
        (lambda ix: ix.add_object_many([Indexable(), 1]), TypeError),
        (lambda ix: ix.reduced_query(5), TypeError),
        (lambda ix: ix.reduced_query(), TypeError),
        (lambda ix: ix.union_with(5), TypeError),
        (lambda ix: ix.reduced(1), TypeError),
        (lambda ix: ix.reduce(1), TypeError),
        (lambda ix: ix.get_by_attribute(1), TypeError),
        (lambda ix: ix.collect(1), TypeError),
    ],
)
def test_argument_errors_change_nothing(call, error):
    ix = Index()
    with pytest.raises(error):
        call(ix)
    assert ix.collect() == []


def test_argument_errors_name_the_argument():
    ix = Index()
    for call, name in [
        (lambda: ix.add_object(1), "py_ref"),
        (lambda: ix.add_object_many("abc"), "objs"),
        (lambda: ix.add_object_many([1]), "objs"),
        (lambda: ix.reduced_query(1), "query"),
        (lambda: ix.union_with(1), "other"),
    ]:
        with pytest.raises(TypeError) as info:
            call()
        assert name in str(info.value)


def test_add_object_accepts_keyword_and_subclass():
    class Sub(Indexable):
        pass

    ix = Index()
    s = Sub(a=1)
    assert ix.add_object(py_ref=s) is None
    assert ix.collect() == [s]


def test_add_object_many_accepts_sequences():
    a, b, c = in_id_order([Indexable(n=1), Indexable(n=2), Indexable(n=3)])
    ix = Index()
    assert ix.add_object_many([]) is None
    assert ix.add_object_many(objs=(a, b)) is None
    ix.add_object_many([c])
    assert ix.collect() == [a, b, c]


class ItemSequence:
    """A sequence with item access only: its length fails, and an item may raise."""

    def __init__(self, items, fail_at=None):
        self.items, self.fail_at = items, fail_at

    def __len__(self):
        raise RuntimeError("no length")

    def __getitem__(self, i):
        if i == self.fail_at:
            raise ValueError("item failed")
        return self.items[i]


def test_add_object_many_ignores_a_failing_length_and_stops_on_a_failing_item():
    a, b = Indexable(n="a"), Indexable(n="b")
    ix = Index()
    ix.add_object_many(ItemSequence([a, b]))
    assert sorted(o.n for o in ix.collect()) == ["a", "b"]
    ix = Index()
    with pytest.raises(ValueError, match="item failed"):
        ix.add_object_many(ItemSequence([a, b], fail_at=1))
    assert ix.collect() == []


def test_add_object_many_matches_one_by_one():
    pets = [Indexable(name=f"p{i % 3}") for i in range(6)]
    objs = [
        Indexable(n=i, num=i % 5, f=i / 3, s="s" * (i % 4), b=i % 2 == 0, tags=[i % 3, "t"], pet=pets[i % 6], none=None)
        for i in range(60)
    ]
    bulk, single = Index(), Index()
    bulk.add_object_many(objs)
    for o in objs:
        single.add_object(o)
    queries = [
        Q.eq("num", 3), Q.gt("f", 5.0), Q.eq("s", "ss"), Q.starts_with("s", "s"), Q.eq("s", ""),
        Q.eq("b", True), Q.eq("tags", 2), Q.eq("pet.name", "p1"), Q.eq("none", None), Q.ne("num", 1),
    ]
    for q in queries:
        assert names(bulk, q) == names(single, q), repr(q)
    objs[0].num = 4
    assert names(bulk, Q.eq("num", 4)) == names(single, Q.eq("num", 4))


def test_keyword_filters():
    ix, m = indexed(a={"name": "x", "age": 3}, b={"name": "x", "age": 4}, c={"name": "y", "age": 3})
    assert ix.get_by_attribute() == ix.collect()
    assert sorted(o.n for o in ix.collect()) == ["a", "b", "c"]
    assert [o.n for o in ix.get_by_attribute(name="x", age=3)] == ["a"]
    assert ix.get_by_attribute(nobody_has_this=1) == []
    view = ix.reduced(name="x")
    assert sorted(o.n for o in view.collect()) == ["a", "b"]
    assert sorted(o.n for o in ix.collect()) == ["a", "b", "c"]  # reduced leaves the index alone
    before = ix.get_by_attribute(age=3)
    assert ix.reduce(age=3) is None
    assert ix.collect() == before
    with pytest.raises(InternalFailure) as info:
        ix.get_by_attribute(age=2**64)
    assert str(info.value).startswith("type checked: ")


# ------------------------------------------------------------- shadow model

SCALARS = [0, 1, 1.0, -1, 2.5, True, False, "", "a", "ab", "b", "x" * 30, None]
VALUES = SCALARS + [["a", 1], ("b", True), [], {"ab", 2.5}, {"a": 1}, [["a"], "b"]]


def kind(v):
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, (int, float)):
        return "num"
    return type(v).__name__


def matches(stored, operand):
    """Whether eq(attr, operand) finds an object whose attribute is `stored`."""
    if isinstance(stored, (list, tuple, set)):
        return any(not isinstance(e, (list, tuple, set, dict)) and matches(e, operand) for e in stored)
    if isinstance(stored, dict):
        return False
    return kind(stored) == kind(operand) and stored == operand


@settings(
    max_examples=40,
    stateful_step_count=30,
    deadline=None,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much],
)
class AssignmentModel(RuleBasedStateMachine):
    """Random additions and assignments on a few objects (plain values,
    containers and pets reached through a path); after every step each
    equality query agrees with a brute-force filter over a plain model."""

    @initialize()
    def setup(self):
        self.objs = [Indexable(n=i) for i in range(5)]
        self.pets = [Indexable(name=f"pet{i}") for i in range(3)]
        self.model = [{} for _ in self.objs]
        self.pet_names = [f"pet{i}" for i in range(3)]
        self.members = set()
        self.ix = Index()

    @rule(i=st.integers(0, 4))
    def add(self, i):
        self.ix.add_object(self.objs[i])
        self.members.add(i)

    @rule(many=st.lists(st.integers(0, 4), max_size=4))
    def add_many(self, many):
        self.ix.add_object_many([self.objs[i] for i in many])
        self.members.update(many)

    @rule(i=st.integers(0, 4), attr=st.sampled_from(["a", "b"]), v=st.sampled_from(range(len(VALUES))))
    def assign(self, i, attr, v):
        value = VALUES[v]
        setattr(self.objs[i], attr, value)
        self.model[i][attr] = value

    @rule(i=st.integers(0, 4), p=st.sampled_from([None, 0, 1, 2]))
    def assign_pet(self, i, p):
        self.objs[i].pet = None if p is None else self.pets[p]
        self.model[i]["pet"] = p

    @rule(p=st.integers(0, 2), name=st.sampled_from(["pet0", "pet1", "rex", ""]))
    def rename_pet(self, p, name):
        self.pets[p].name = name
        self.pet_names[p] = name

    @invariant()
    def queries_match_the_model(self):
        if not hasattr(self, "ix"):
            return
        assert names(self.ix, Q.and_()) == sorted(self.members)
        for attr in ("a", "b"):
            for operand in SCALARS:
                expected = sorted(
                    i for i in self.members if attr in self.model[i] and matches(self.model[i][attr], operand)
                )
                assert names(self.ix, Q.eq(attr, operand)) == expected, (attr, operand)
        for name in set(self.pet_names) | {"pet0", "rex"}:
            expected = sorted(
                i
                for i in self.members
                if self.model[i].get("pet") is not None and self.pet_names[self.model[i]["pet"]] == name
            )
            assert names(self.ix, Q.eq("pet.name", name)) == expected, name

    def teardown(self):
        for o in getattr(self, "objs", []):
            assert o.n in range(5)


TestAssignmentModel = AssignmentModel.TestCase
