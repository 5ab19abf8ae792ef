"""Quillon._internal.memory_report: bytes by structure, nested indexes included."""

import pytest

import Quillon._internal as internal
from Quillon import Index, Indexable, PyQueryExpr

KEYS = {"number_slices", "number_order", "nans", "string_positions", "string_dictionary", "string_empties", "booleans",
        "exact", "elements", "paths", "items", "members", "maps"}


@pytest.mark.parametrize("value, structures", [
    (7, {"number_slices", "number_order"}),
    (0.5, {"number_slices", "number_order"}),
    (float("nan"), {"nans"}),
    ("text", {"string_positions", "string_dictionary"}),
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
    assert full["paths"] > 0 and full["string_positions"] > 0  # the owners' names, one level down
    idx.reduce_query(PyQueryExpr.lt("rank", 10))
    small = internal.memory_report(idx)
    assert small["number_slices"] < full["number_slices"]


def test_only_an_index_is_accepted():
    with pytest.raises(TypeError):
        internal.memory_report(object())
