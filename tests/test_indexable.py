"""Indexable: construction, attribute reads, assignment and deletion, dir and
repr, subclasses, the free list, and the bookkeeping that keeps every index
holding an object current."""

import gc
import threading
import uuid

import pytest

import Quillon
from Quillon import Index, Indexable, PyQueryExpr as Q
from Quillon._internal import InternalFailure


def found(ix, attr, value):
    return ix.reduced_query(Q.eq(attr, value)).collect()


# ------------------------------------------------------------- construction


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, {}),
        ((1, 2), {}, {}),
        ((1, 2), {"a": 1}, {"a": 1}),
        ((), {"a": 1, "b": "x", "c": None}, {"a": 1, "b": "x", "c": None}),
        ((), {"with space": 1, "": 2, "é": 3}, {"with space": 1, "": 2, "é": 3}),
    ],
)
def test_constructor_ignores_positionals_and_maps_keywords(args, kwargs, expected):
    o = Indexable(*args, **kwargs)
    assert repr(o) == f"<Indexable with {len(expected)} attributes>"
    for name, value in expected.items():
        assert getattr(o, name) == value


def test_keyword_names_that_are_not_text_are_skipped():
    o = Indexable(**{"\ud800": 1, "a": 2})
    assert repr(o) == "<Indexable with 1 attributes>"
    assert o.a == 2


@pytest.mark.parametrize(
    "names, count",
    [
        (["a"], 1),
        (["a", "a"], 1),
        (["a", "b", "a", "b"], 2),
        ([f"n{i}" for i in range(8)] * 3, 8),  # eight names stay inline
        ([f"n{i}" for i in range(9)], 9),  # the ninth moves to the hashed form
        ([f"n{i}" for i in range(40)] * 2, 40),
    ],
)
def test_repr_counts_each_name_once(names, count):
    o = Indexable()
    for i, name in enumerate(names):
        setattr(o, name, i)
    assert repr(o) == f"<Indexable with {count} attributes>"
    last = {name: i for i, name in enumerate(names)}
    for name, i in last.items():
        assert getattr(o, name) == i


def test_reassigned_name_keeps_its_place_in_dir():
    o = Indexable(a=1, b=2, c=3)
    o.a = 10
    o.d = 4
    assert o.__dir__()[:4] == ["a", "b", "c", "d"]


@pytest.mark.parametrize("width", [1, 31, 32, 33, 200])
def test_many_attributes_keep_order_values_and_indexes(width):
    # Small maps are scanned, larger ones hashed: both sides of the switch,
    # with names added after construction growing the map across it.
    names = [f"f{i}" for i in range(width)]
    o = Indexable(**{n: i for i, n in enumerate(names[: width // 2])})
    ix = Index()
    ix.add_object(o)
    for i, n in enumerate(names[width // 2 :], start=width // 2):
        setattr(o, n, i)
    for i, n in enumerate(names):
        setattr(o, n, -i - 1)  # replaced in place: the order stays
    assert o.__dir__()[:width] == names
    assert repr(o) == f"<Indexable with {width} attributes>"
    assert [getattr(o, n) for n in names] == [-i - 1 for i in range(width)]
    last = names[-1]
    assert found(ix, last, -width) == [o]
    assert found(ix, last, width - 1) == []


def test_objects_sharing_names_keep_their_own_order_and_values():
    # Objects that gained the same names in the same order share their
    # names; one that diverges (another order, a new name) keeps its own.
    a, b = Indexable(x=1, y=2), Indexable(x=3, y=4)
    c = Indexable(y=5, x=6)
    b.z = 7
    a.w = 8
    for i in range(70):  # past the shared names' limit
        setattr(c, f"c{i}", i)
    assert a.__dir__()[:3] == ["x", "y", "w"] and (a.x, a.y, a.w) == (1, 2, 8)
    assert b.__dir__()[:3] == ["x", "y", "z"] and (b.x, b.y, b.z) == (3, 4, 7)
    assert c.__dir__()[:3] == ["y", "x", "c0"] and (c.y, c.x, c.c69) == (5, 6, 69)
    assert not hasattr(a, "z") and not hasattr(b, "w") and not hasattr(a, "c0")


def test_values_read_back_as_stored_through_every_kind_and_index():
    import datetime

    values = {
        "i": -(2**63), "f": -0.0, "s": "naïve ☃ text longer than twenty-three bytes",
        "a": "ascii", "b": True, "n": None, "d": datetime.date(2024, 2, 29),
        "l": ["x", ("y", 2)], "t": (), "e": Indexable(k=1),
    }
    o = Indexable(**values)
    ix = Index()
    ix.add_object(o)
    for name, v in values.items():
        assert getattr(o, name) is v or (getattr(o, name) == v and type(getattr(o, name)) is type(v))
        if name not in ("l", "t", "e", "n"):
            assert found(ix, name, v) == [o]
    o.s, o.a = "é", "plain"
    assert found(ix, "s", "é") == [o] and found(ix, "a", "plain") == [o]
    assert found(ix, "s", values["s"]) == []


def test_a_name_object_gone_and_its_address_reused_reads_its_own_attribute():
    # Names are resolved by the address of their str object: a name freed
    # and another str allocated at its address must not inherit its id.
    o = Indexable()
    for i in range(2000):
        name = f"n{i}_" + "x" * (i % 7)
        setattr(o, name, i)
        assert getattr(o, "".join(name)) == i
        del name
    assert [getattr(o, f"n{i}_" + "x" * (i % 7)) for i in range(0, 2000, 97)] == list(range(0, 2000, 97))


# ------------------------------------------------------------- reads


def test_missing_attribute_error_carries_only_the_name():
    o = Indexable(a=1)
    name = "missing_" + uuid.uuid4().hex
    with pytest.raises(AttributeError) as info:
        getattr(o, name)
    assert info.value.args == (name,)
    assert type(info.value) is AttributeError
    # The name is interned now, but the object still has no such attribute.
    assert name not in o.__dir__()
    assert not hasattr(o, name)
    assert repr(o) == "<Indexable with 1 attributes>"


def test_lone_surrogate_name_reads_as_missing():
    o = Indexable(a=1)
    with pytest.raises(AttributeError) as info:
        getattr(o, "\ud800")
    assert info.value.args == ("\ud800",)


def test_map_first_then_class_lookup():
    o = Indexable(a=1)
    assert o.__class__ is Indexable
    assert callable(o.__dir__)
    o.__class__ = "shadow"  # stored in the map like any other name
    assert o.__class__ == "shadow"
    assert type(o) is Indexable


def test_assigning_repr_stores_the_value_but_repr_uses_the_class():
    o = Indexable(a=1)
    o.__repr__ = 5
    assert o.__repr__ == 5
    assert repr(o) == "<Indexable with 2 attributes>"


# ------------------------------------------------------------- deletion


@pytest.mark.parametrize("name", ["a", "missing"])
def test_delete_is_refused_and_keeps_the_value(name):
    o = Indexable(a=1)
    with pytest.raises(AttributeError) as info:
        delattr(o, name)
    assert info.value.args == ("can't delete attribute",)
    assert o.a == 1
    with pytest.raises(AttributeError):
        del o.a
    assert o.a == 1


# ------------------------------------------------------------- names that are not str


@pytest.mark.parametrize("name", [1, None, b"a", ("a",)])
def test_non_str_attribute_names(name):
    o = Indexable(a=1)
    with pytest.raises(TypeError):
        setattr(o, name, 1)
    with pytest.raises(TypeError):
        getattr(o, name)
    with pytest.raises(TypeError):
        Indexable.__getattribute__(o, name)
    with pytest.raises(TypeError):
        Indexable.__setattr__(o, name, 1)
    assert repr(o) == "<Indexable with 1 attributes>"


def test_lone_surrogate_name_cannot_be_assigned():
    o = Indexable(a=1)
    with pytest.raises(UnicodeEncodeError):
        setattr(o, "\ud800", 1)
    assert repr(o) == "<Indexable with 1 attributes>"


# ------------------------------------------------------------- dir


def test_dir_lists_attribute_names_then_the_default_listing():
    o = Indexable(zeta=1, alpha=2)
    raw = o.__dir__()
    assert raw[:2] == ["zeta", "alpha"]
    assert raw[2:] == object.__dir__(o)
    listing = dir(o)
    assert listing == sorted(listing)
    for name in ("zeta", "alpha", "__dir__", "__repr__", "__class__"):
        assert name in listing


def test_dir_of_a_subclass_includes_its_methods():
    class Sub(Indexable):
        def method(self):
            return 1

    s = Sub(x=1)
    assert s.__dir__()[0] == "x"
    assert "method" in dir(s)


# ------------------------------------------------------------- subclasses


class Pet(Indexable):
    kind = "class level"

    def __init__(self, name, age):
        self.name = name
        self.age = age

    def describe(self):
        return f"{self.name}/{self.age}"


def test_subclass_constructor_assigns_into_the_map():
    p = Pet("rex", 3)
    assert p.__dict__ == {}
    assert repr(p) == "<Indexable with 2 attributes>"
    assert p.describe() == "rex/3"
    assert p.kind == "class level"
    p.kind = "instance"
    assert p.kind == "instance" and Pet.kind == "class level"
    ix = Index()
    ix.add_object(p)
    assert found(ix, "name", "rex") == [p]
    assert found(ix, "kind", "instance") == [p]


def test_subclass_keyword_arguments_reach_the_map_too():
    class Plain(Indexable):
        pass

    p = Plain(1, a=1)
    assert p.a == 1 and p.__dict__ == {}


# ------------------------------------------------------------- assignment and indexes


def test_assignment_updates_every_index_holding_the_object():
    o = Indexable(a=1)
    first, second = Index(), Index()
    first.add_object(o)
    second.add_object(o)
    o.a = 2
    for ix in (first, second):
        assert found(ix, "a", 1) == []
        assert found(ix, "a", 2) == [o]


def test_dropped_index_is_skipped_by_later_assignments():
    o = Indexable(a=1)
    kept, dropped = Index(), Index()
    kept.add_object(o)
    dropped.add_object(o)
    view = dropped.reduced(a=1)
    del dropped
    gc.collect()
    o.a = 2
    assert found(kept, "a", 2) == [o]
    assert view.collect() == [o]  # the view keeps its own selection
    again = Index()
    again.add_object(o)
    o.a = 3
    assert found(kept, "a", 3) == found(again, "a", 3) == [o]


@pytest.mark.parametrize("bad", [2**64, "\udc80", bytearray(b"x")], ids=["2**64", "surrogate", "bytearray"])
def test_unconvertible_assignment_changes_nothing(bad):
    o = Indexable(a=1, b="x")
    ix1, ix2 = Index(), Index()
    ix1.add_object(o)
    ix2.add_object(o)
    with pytest.raises(InternalFailure) as info:
        o.a = bad
    assert str(info.value).startswith("type checked: ")
    assert o.a == 1
    for ix in (ix1, ix2):
        assert found(ix, "a", 1) == [o]
        assert ix.get_by_attribute(a=1, b="x") == [o]
    o.a = 2  # the object is still usable
    assert found(ix1, "a", 2) == [o]


def test_refused_list_element_leaves_the_object_usable():
    # A list is converted whole before the object's locks are taken, so an
    # element the value model refuses fails the assignment before anything
    # changed, and nothing is poisoned.
    o = Indexable(a=1)
    ix = Index()
    ix.add_object(o)
    with pytest.raises(InternalFailure) as info:
        o.tags = [1, 2**64]
    assert str(info.value).startswith("type checked: OverflowError")
    assert o.a == 1 and repr(o) == "<Indexable with 1 attributes>" and "tags" not in o.__dir__()
    Index().add_object(o)
    o.a = 2
    assert ix.reduced_query(Q.eq("a", 2)).collect() == [o]
    # Other objects, and the index itself, are not affected.
    p = Indexable(a=1)
    ix.add_object(p)
    p.a = 5
    assert ix.reduced_query(Q.eq("a", 5)).collect() == [p]


def test_container_elements_are_checked_when_the_value_is_built():
    with pytest.raises(InternalFailure) as info:
        Indexable(tags=[2**64])  # in no index yet: refused all the same
    assert str(info.value).startswith("type checked: OverflowError")


# ------------------------------------------------------------- ids and the free list


def test_freed_object_ids_are_reused_last_in_first_out():
    # Release whatever earlier tests left queued first: a queued release that
    # frees an id in the middle would take the top of the free list.
    gc.collect()
    Quillon.sum_as_string(0, 0)
    a, b, c, d = (Indexable(n=n) for n in "abcd")
    probe = Index()
    probe.add_object_many([a, b, c, d])
    by_id = [o.n for o in probe.collect()]  # ids come off the free list: any order
    del probe, b, c  # c's id is freed last
    x = Indexable(n="x")  # takes c's id
    y = Indexable(n="y")  # takes b's id
    ix = Index()
    ix.add_object_many([d, y, x, a])
    assert [o.n for o in ix.collect()] == [{"b": "y", "c": "x"}.get(n, n) for n in by_id]


def test_list_element_ids_are_freed_with_their_index():
    # Every list element has an id from the same allocator as objects; an
    # index that is dropped must give its element ids back, or a process that
    # keeps building indexes over list values runs out of ids.
    gc.collect()
    Quillon.sum_as_string(0, 0)
    holder = Indexable(tags=["p", "q"])
    probe = Index()
    probe.add_object(holder)  # takes two element ids, the newest ones
    del probe  # frees them, the second last
    x = Indexable(n="x")  # takes the second element's id
    y = Indexable(n="y")  # takes the first's, below x
    ix = Index()
    ix.add_object_many([x, y])
    assert [o.n for o in ix.collect()] == ["y", "x"]


def test_free_list_reuse_starts_from_a_clean_object():
    ix = Index()
    for round_ in range(4):
        objs = [Indexable(round=round_, i=i, **{f"extra{round_}": i}) for i in range(2000)]
        addresses = {id(o) for o in objs}
        if round_ == 3:
            for o in objs[::100]:
                ix.add_object(o)
        del objs
        gc.collect()
    fresh = [Indexable() for _ in range(2000)]
    assert all(repr(o) == "<Indexable with 0 attributes>" for o in fresh)
    assert addresses & {id(o) for o in fresh}, "released instances are reused"
    kept = ix.collect()
    assert sorted(o.i for o in kept) == list(range(0, 2000, 100))
    assert all(o.round == 3 for o in kept)
    # Subclass instances bypass the free list; their ids are reused all the same.
    Sub = type("Sub", (Indexable,), {})
    for _ in range(3):
        subs = [Sub(a=i) for i in range(600)]
        assert [s.a for s in subs] == list(range(600))
        del subs


def test_many_threads_intern_one_new_name_at_once():
    name = "brand_new_name_" + uuid.uuid4().hex
    n = 16
    objs = [Indexable(i=i) for i in range(n)]
    ix = Index()
    for o in objs:
        ix.add_object(o)
    barrier = threading.Barrier(n)
    errors = []

    def worker(i):
        try:
            barrier.wait()
            setattr(objs[i], name, i)
        except BaseException as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    for i, o in enumerate(objs):
        assert getattr(o, name) == i
        assert o.__dir__().count(name) == 1
        assert found(ix, name, i) == [o]


def test_reads_and_failed_lookups_do_not_leak_references(refcount):
    class Tag:
        pass

    value, lst, name = Tag(), [1], "missing_" + uuid.uuid4().hex
    o = Indexable(a=value, l=lst)
    getattr(o, name, None)  # the interpreter's type lookup cache keeps one reference to the name
    base = refcount(value), refcount(lst), refcount(name), refcount(o)
    for _ in range(1000):
        assert o.a is value and o.l is lst
        assert getattr(o, name, None) is None
        o.__dir__()
        repr(o)
        with pytest.raises(AttributeError):
            del o.a
    # The interpreter's type lookup cache may or may not still hold the name
    # (its entries are replaced by other lookups), so the name may lose one.
    after = refcount(value), refcount(lst), refcount(name), refcount(o)
    assert (after[0], after[1], after[3]) == (base[0], base[1], base[3])
    assert base[2] - 1 <= after[2] <= base[2]
