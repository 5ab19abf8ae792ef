"""Quillon._internal.memory_report: bytes by structure, nested indexes included."""

import pytest

import Quillon._internal as internal
from Quillon import Index, Indexable, PyQueryExpr

KEYS = {"number_slices", "number_order", "nans", "string_positions", "string_dictionary", "string_empties",
        "string_grams", "booleans",
        "exact", "elements", "paths", "items", "members", "maps"}


@pytest.mark.parametrize("value, structures", [
    (7, {"number_slices", "number_order"}),
    (0.5, {"number_slices", "number_order"}),
    (float("nan"), {"nans"}),
    ("text", {"string_positions", "string_dictionary"}),
    ("long text " * 10, {"string_grams", "string_dictionary"}),
    ("", {"string_empties"}),
    (True, {"booleans"}),
    (None, {"exact"}),
    ([1, 2], {"elements", "number_slices", "number_order"}),
])
def test_each_kind_of_value_is_counted_in_its_structure(value, structures):
    def report(count):
        idx = Index()
        # Every other object holds the value: scattered ids, as after updates.
        idx.add_object_many([Indexable(x=value) if k % 2 else Indexable() for k in range(count)])
        return internal.memory_report(idx)

    few, many = report(10), report(3000)
    assert set(many) == KEYS
    grown = {k for k in KEYS if many[k] > few[k]}
    assert structures <= grown
    assert grown - structures <= {"items", "members", "maps"}


def test_nested_indexes_are_summed_and_a_reduction_shrinks_the_report():
    owners = [Indexable(name=f"owner {k}") for k in range(10)]
    objs = [Indexable(owner=owners[k % 10], rank=k) for k in range(2000)]
    idx = Index()
    idx.add_object_many(objs)
    full = internal.memory_report(idx)
    assert full["paths"] > 0 and full["string_dictionary"] > 0  # the owners' names, one level down
    idx.reduce_query(PyQueryExpr.lt("rank", 10))
    small = internal.memory_report(idx)
    assert small["number_slices"] < full["number_slices"]


def test_only_an_index_is_accepted():
    with pytest.raises(TypeError):
        internal.memory_report(object())


def shrink_numbers(objs):
    for o in objs:
        o.n = 1


def empty_lists(objs):
    for o in objs:
        o.tags = []


def remove_most(objs, idx):
    for o in objs[len(objs) // 10:]:
        idx.remove(o)
    return objs[: len(objs) // 10]


@pytest.mark.parametrize("shrink", ["numbers reassigned to one", "lists emptied", "objects removed"])
def test_an_index_gives_memory_back_when_its_values_shrink(shrink):
    # 70,000 objects: past the writes after which the numbers' slices are
    # compacted, and enough for any structure kept at its peak to show.
    objs = [Indexable(n=k, tags=[f"t{k}", "x"], s=f"s{k}") for k in range(70_000)]
    idx = Index()
    idx.add_object_many(objs)
    held = objs
    if shrink == "numbers reassigned to one":
        shrink_numbers(objs)
    elif shrink == "lists emptied":
        empty_lists(objs)
    else:
        held = remove_most(objs, idx)
    fresh = Index()
    fresh.add_object_many(held)
    shrunk, new = internal.memory_report(idx), internal.memory_report(fresh)
    assert sum(shrunk.values()) <= 1.5 * sum(new.values()), {k: (shrunk[k], new[k]) for k in KEYS if shrunk[k] != new[k]}


def test_a_chain_of_nested_objects_costs_what_its_levels_hold():
    # Ids far above zero, as in a program that made many objects before:
    # no level pays for the ids below its own object.
    ballast = [Indexable() for _ in range(50_000)]
    head = tail = Indexable(s="x", n=1)
    for _ in range(2999):
        tail.next = tail = Indexable(s="x", n=1)
    idx = Index()
    idx.add_object(head)
    per_level = sum(internal.memory_report(idx).values()) / 3000
    assert per_level < 8192, per_level
    del ballast


def test_objects_stored_in_falling_id_order_are_all_found():
    objs = [Indexable(n=k % 7) for k in range(3000)]
    idx = Index()
    for o in reversed(objs):  # the item table grows at its front
        idx.add_object(o)
    assert set(map(id, idx.collect())) == set(map(id, objs))
    assert len(idx.reduced(n=3)) == len([o for o in objs if o.n == 3])
    for o in objs[::2]:
        idx.remove(o)
    assert set(map(id, idx.collect())) == set(map(id, objs[1::2]))


def test_objects_are_found_as_the_table_grows_into_and_shrinks_out_of_its_arena():
    # 140,000 objects: pages past what the table keeps on their own, over
    # two chunks; removals first leave one page in eight (the live pages
    # move to fewer chunks), then a few hundred objects (back to pages of
    # their own), then the table grows again. A view made at the start
    # must hold only the objects still stored, at every step.
    objs = [Indexable(n=k % 5) for k in range(140_000)]
    idx = Index()
    idx.add_object_many(objs)
    view = idx.reduced()
    grown = internal.memory_report(idx)["items"]
    held = list(objs)
    for keep in (lambda k: (k // 32) % 8 == 0, lambda k: k % 97 == 0):
        removed = [o for k, o in enumerate(held) if not keep(k)]
        for o in removed:
            idx.remove(o)
        held = [o for k, o in enumerate(held) if keep(k)]
        want = set(map(id, held))
        assert set(map(id, idx.collect())) == want
        assert set(map(id, view.collect())) == want
        assert len(idx.reduced(n=3)) == sum(o.n == 3 for o in held)
        assert all(o in idx for o in held[::50]) and not any(o in idx for o in removed[::50])
    assert internal.memory_report(idx)["items"] < grown / 20
    for o in objs[:70_000]:
        idx.add_object(o)
    members = {id(o): o for o in objs[:70_000] + held}
    assert set(map(id, idx.collect())) == set(members)
    assert len(idx.reduced(n=3)) == sum(o.n == 3 for o in members.values())
    # Removed and stored again since the view was made: no longer the view's.
    assert set(map(id, view.collect())) == set(map(id, held))
