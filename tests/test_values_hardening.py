"""List, tuple and set values are converted whole when they are built or
assigned, before any of Quillon's locks is taken, and indexed from that
snapshot: element code (a __hash__) may change the container or read and
assign the object without harm, a refused element changes nothing, a
container holding itself is indexed without it, and nesting is bounded.

The same shapes go through the three ways a value reaches an index:
assignment to a held object, add_object and add_object_many. Cases that
crashed or hung 0.1.0 run in a subprocess with a timeout."""

import gc
import weakref

import pytest

from Quillon import Index, Indexable, PyQueryExpr as Q
from Quillon._internal import InternalFailure

PATHS = ["assign", "add", "bulk"]
BOUND = 1000  # containers nested within one value, the value itself included


def place(path, make_value, **attrs):
    """An object holding make_value() as `tags`, in a new index by `path`.
    The value is built after the object, so its elements may refer to it."""
    o = Indexable(tags=[], **attrs)
    ix = Index()
    if path == "assign":
        ix.add_object(o)
        o.tags = make_value(o)
    else:
        o.tags = make_value(o)
        (ix.add_object if path == "add" else lambda x: ix.add_object_many([x]))(o)
    return o, ix


def hits(ix, q):
    return ix.reduced_query(q).collect()


def nest(depth, leaf="leaf", kinds=(list,)):
    """`depth` containers nested in one another, `leaf` in the innermost."""
    value = leaf
    for k in range(depth):
        value = kinds[k % len(kinds)]([value])
    return value


# ------------------------------------------------- fault 1: owned elements


class EmptiesItsList:
    """Its __hash__ empties the list it is in (the list held its only reference)."""

    owner = None

    def __hash__(self):
        if self.owner is not None:
            self.owner.clear()
        return 1


def list_emptied_by_element(o):
    lst = [EmptiesItsList() for _ in range(3)]
    for e in lst:
        e.owner = lst
    return lst


def nested_list_emptied_by_element(o):
    outer = [[EmptiesItsList(), "x"], "y"]
    outer[0][0].owner = outer[0]
    return outer


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("shape", [list_emptied_by_element, nested_list_emptied_by_element])
def test_element_code_that_empties_the_container_is_harmless(run_python, path, shape):
    # 0.1.0 used the element (and, nested, the inner list) after they were freed.
    code = f"""
        import weakref
        from test_values_hardening import place, hits, {shape.__name__}, Q
        seen = []
        def make(o):
            v = {shape.__name__}(o)
            first = v[0] if isinstance(v[0], list) else v
            seen.append(weakref.ref(first[0]))
            return v
        o, ix = place({path!r}, make)
        e = seen[0]()
        assert e is not None, "the converted element is kept by the value"
        # An element of a nested list is found as that list's element, not as o's.
        assert hits(ix, Q.eq("tags", e)) == ([o] if {shape is list_emptied_by_element} else [])
        o.tags = ["z"]
        del e
        import gc; gc.collect(); import Quillon; Quillon.sum_as_string(0, 0)
        assert seen[0]() is None, "released with the value"
        assert hits(ix, Q.eq("tags", "z")) == [o]
        print("ok")
    """
    r = run_python(_with_tests_on_path(code), timeout=60)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-2000:]


def _with_tests_on_path(code):
    import os
    import textwrap

    here = os.path.dirname(os.path.abspath(__file__))
    return f"import sys; sys.path.insert(0, {here!r})\n" + textwrap.dedent(code)


def test_list_changed_by_another_thread_while_converted(run_python):
    # Elements with a Python __hash__ let the GIL switch mid-conversion; the
    # other thread drops the list's reference to elements being converted.
    r = run_python(
        """
        import sys, threading, time, dataclasses
        from Quillon import Index, Indexable, PyQueryExpr as Q
        sys.setswitchinterval(1e-6)
        @dataclasses.dataclass(frozen=True)
        class Tag:
            name: str
        shared = [Tag(f"t{i}") for i in range(50)]
        o = Indexable(tags=[]); ix = Index(); ix.add_object(o)
        stop = time.time() + 1.0
        def mutate():
            i = 0
            while time.time() < stop:
                shared[i % 50] = Tag(f"n{i}"); i += 1
        th = threading.Thread(target=mutate); th.start()
        while time.time() < stop:
            o.tags = shared
            p = Indexable(tags=shared); ix.add_object(p); ix.add_object_many([Indexable(tags=shared)])
        th.join()
        final = list(shared)
        o.tags = final
        assert all(o in ix.reduced_query(Q.eq("tags", t)).collect() for t in final)
        print("ok")
        """,
        timeout=120,
    )
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-2000:]


# ------------------------------------------------- fault 4: no lock held


class ReadsOwner:
    """Its __hash__ reads, and optionally assigns, the object it is put in."""

    def __init__(self, owner, label, write):
        self.owner, self.label, self.write = owner, label, write

    def __hash__(self):
        if self.write:
            self.owner.touched = self.label
        return hash((self.owner.id, self.label))


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("write", [False, True], ids=["reads", "assigns"])
def test_element_code_may_use_the_object_being_assigned(run_python, path, write):
    # 0.1.0 hung for good: the element was hashed under the object's locks.
    code = f"""
        from test_values_hardening import place, hits, ReadsOwner, Q
        made = []
        def make(o):
            made.append(ReadsOwner(o, "x", {write}))
            return [made[0], ("y", made[0])]
        o, ix = place({path!r}, make, id=7)
        assert hits(ix, Q.eq("tags", made[0])) == [o]
        assert hits(ix, Q.eq("id", 7)) == [o]
        assert o.tags[0] is made[0]
        if {write}:
            assert o.touched == "x" and hits(ix, Q.eq("touched", "x")) == [o]
        print("ok")
    """
    r = run_python(_with_tests_on_path(code), timeout=30)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-2000:]


# ------------------------------------------------- fault 5: refusal changes nothing


class HashRaises:
    def __init__(self, exc):
        self.exc = exc

    def __hash__(self):
        raise self.exc


class Boom(Exception):
    pass


REFUSED = [
    # (id, element, expected exception type, message prefix or None)
    ("int64 overflow", 2**64 - 1, InternalFailure, "type checked: OverflowError"),
    ("lone surrogate", "caf\udce9.txt", InternalFailure, "type checked: UnicodeEncodeError"),
    ("unhashable", bytearray(b"x"), InternalFailure, "type checked: TypeError"),
    ("nested deep", [["ok", ("ok", [2**70])]], InternalFailure, "type checked: OverflowError"),
    ("hash raises an Exception", HashRaises(Boom("no")), InternalFailure, "type checked: "),
    ("Ctrl-C in __hash__", HashRaises(KeyboardInterrupt()), KeyboardInterrupt, None),
    ("exit in __hash__", HashRaises(SystemExit(3)), SystemExit, None),
]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("element, exc_type, prefix", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_element_changes_nothing(path, element, exc_type, prefix):
    old = ["old"]
    o = Indexable(name="doc", tags=old)
    others = [Indexable(name=f"g{i}", tags=["old"]) for i in range(3)]
    ix, ix2 = Index(), Index()
    ix.add_object_many(others)
    ix2.add_object(o)
    if path == "assign":
        ix.add_object(o)
    with pytest.raises(BaseException) as info:
        o.tags = ["new", element]
    assert type(info.value) is exc_type
    if prefix is not None:
        assert str(info.value).startswith(prefix)
    # Nothing changed, and nothing is poisoned.
    assert o.tags is old and o.name == "doc"
    if path == "add":
        ix.add_object(o)
    elif path == "bulk":
        ix.add_object_many([o])
    for index in (ix, ix2):
        assert o in hits(index, Q.eq("tags", "old"))
        assert hits(index, Q.eq("tags", "new")) == []
        assert hits(index, Q.eq("name", "doc")) == [o]
    assert len(hits(ix, Q.eq("tags", "old"))) == 4
    members = set(map(id, ix.collect()))
    assert set(map(id, ix.reduced_query(Q.eq("tags", "old")).rebase().collect())) == members
    union = Index()
    union.union_with(ix)
    assert set(map(id, union.collect())) == members
    o.tags = ["again"]
    for index in (ix, ix2, union):
        assert hits(index, Q.eq("tags", "again")) == [o]
        assert o not in hits(index, Q.eq("tags", "old"))


@pytest.mark.parametrize("element, exc_type, prefix", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_element_refuses_the_constructor(element, exc_type, prefix):
    with pytest.raises(BaseException) as info:
        Indexable(name="doc", tags=("new", {"k": 1}, element))
    assert type(info.value) is exc_type
    if prefix is not None:
        assert str(info.value).startswith(prefix)


class GrowsItsSet:
    """Its __hash__ adds to the set it is in."""

    owner = None

    def __hash__(self):
        if self.owner is not None:
            self.owner.add(len(self.owner))
        return 5


@pytest.mark.parametrize("path", PATHS)
def test_set_changed_while_converted_is_refused(path):
    o = Indexable(tags=["old"])
    ix = Index()
    if path == "assign":
        ix.add_object(o)
    grows = GrowsItsSet()
    s = {grows, "x"}
    grows.owner = s
    with pytest.raises(InternalFailure) as info:
        o.tags = s
    assert str(info.value) == "type checked: error while iterating a set value"
    if path == "add":
        ix.add_object(o)
    elif path == "bulk":
        ix.add_object_many([o])
    assert o.tags == ["old"] and hits(ix, Q.eq("tags", "old")) == [o]


def test_refused_conversion_releases_what_it_held(refcount):
    kept = EmptiesItsList()  # owner None: a plain hashable object
    base = refcount(kept)
    for _ in range(50):
        with pytest.raises(InternalFailure):
            Indexable(tags=[kept, [kept, (kept, 2**64)]])
        with pytest.raises(RecursionError):
            Indexable(tags=[kept, nest(BOUND, kept)])
        with pytest.raises(KeyboardInterrupt):
            Indexable(tags=(kept, [kept, HashRaises(KeyboardInterrupt())]))
    assert refcount(kept) == base


# ------------------------------------------------- fault 2: self-containing containers


# Each holds "a" and 1 at its top level (queries map elements one level up).


def list_holding_itself(o):
    lst = ["a", 1]
    lst.append(lst)
    return lst


def tuple_holding_itself(o):
    inner = ["b"]
    t = ("a", inner, 1)
    inner.append(t)
    return t


def two_lists_holding_each_other(o):
    a, b = ["a", 1], ["b"]
    a.append(b)
    b.append(a)
    return a


def set_in_list_holding_itself(o):
    # A set holds only hashable elements (no list, no set, no tuple holding
    # either), so it is never part of a cycle itself: it sits in one here.
    lst = ["a", 1, {"s", 2}]
    lst.append([lst, {"t"}, lst])
    return lst


SELF_SHAPES = [list_holding_itself, tuple_holding_itself, two_lists_holding_each_other, set_in_list_holding_itself]


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("shape", SELF_SHAPES)
def test_container_holding_itself_indexes_the_rest(run_python, path, shape):
    # 0.1.0 recursed until the C stack overflowed. The container met again on
    # its own path is skipped; the other elements are indexed.
    code = f"""
        from test_values_hardening import place, hits, {shape.__name__}, Q
        o, ix = place({path!r}, {shape.__name__})
        assert hits(ix, Q.eq("tags", "a")) == [o]
        assert hits(ix, Q.eq("tags", 1)) == [o]
        o.tags = "plain"
        assert hits(ix, Q.eq("tags", 1)) == [] and hits(ix, Q.eq("tags", "plain")) == [o]
        print("ok")
    """
    r = run_python(_with_tests_on_path(code), timeout=60)
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-2000:]


# ------------------------------------------------- fault 3: nesting bound


@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("kinds", [(list,), (tuple,), (list, tuple)], ids=["lists", "tuples", "mixed"])
def test_nesting_up_to_the_bound_is_indexed_and_removed(path, kinds):
    o, ix = place(path, lambda o: ["top", nest(BOUND - 1, "leaf", kinds)])
    assert hits(ix, Q.eq("tags", "top")) == [o]
    again = Index()
    again.add_object_many([o])
    assert hits(again, Q.eq("tags", "top")) == [o]
    o.tags = "flat"  # removal walks the whole depth
    for index in (ix, again):
        assert hits(index, Q.eq("tags", "top")) == []
        assert hits(index, Q.eq("tags", "flat")) == [o]
    o.tags = ["top", nest(BOUND - 1)]
    del again  # dropping an index releases its share of the snapshot
    gc.collect()
    assert hits(ix, Q.eq("tags", "top")) == [o]


@pytest.mark.parametrize("path", PATHS)
def test_nesting_past_the_bound_is_refused_and_changes_nothing(path):
    o = Indexable(tags=["old"])
    ix = Index()
    if path == "assign":
        ix.add_object(o)
    with pytest.raises(RecursionError):
        o.tags = ["new", nest(BOUND)]
    with pytest.raises(RecursionError):
        Indexable(tags=nest(BOUND + 1, kinds=(tuple, list)))
    assert o.tags == ["old"]
    if path == "add":
        ix.add_object(o)
    elif path == "bulk":
        ix.add_object_many([o])
    assert hits(ix, Q.eq("tags", "old")) == [o]
    assert hits(ix, Q.eq("tags", "new")) == []
    o.tags = nest(BOUND)  # exactly the bound
    assert hits(ix, Q.eq("tags", "old")) == []


def test_walks_at_the_bound_fit_in_a_small_thread_stack(run_python):
    # Conversion, indexing, bulk indexing, removal and destruction of a value
    # nested to the bound are iterative: a 128 KiB thread stack is enough
    # (0.1.0 recursed per level and needed about 256 KiB).
    r = run_python(
        """
        import threading
        from Quillon import Index, Indexable, PyQueryExpr as Q
        def nest(depth):
            v = "leaf"
            for k in range(depth):
                v = [v] if k % 2 else (v,)
            return v
        def work():
            o = Indexable(tags=["top", nest(999)])
            ix, ix2 = Index(), Index()
            ix.add_object(o)
            ix2.add_object_many([o, Indexable(tags=nest(1000))])
            o.tags = ["again", nest(999)]
            assert ix.reduced_query(Q.eq("tags", "again")).collect() == [o]
            o.tags = 0
            del ix, ix2, o
            result.append("ok")
        result = []
        threading.stack_size(128 * 1024)
        t = threading.Thread(target=work)
        t.start(); t.join()
        print(result[0])
        """,
        timeout=60,
    )
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-2000:]


def test_very_deep_list_is_refused_in_every_path(run_python):
    # 0.1.0 overflowed the C stack, here and when the list was dropped.
    r = run_python(
        """
        from Quillon import Index, Indexable, PyQueryExpr as Q
        outer = inner = []
        for _ in range(100_000):
            nxt = []; inner.append(nxt); inner = nxt
        o = Indexable(tree=1); ix = Index(); ix.add_object(o)
        for attempt in (lambda: Indexable(tree=outer), lambda: setattr(o, "tree", outer)):
            try:
                attempt()
            except RecursionError:
                pass
            else:
                raise AssertionError("accepted")
        assert o.tree == 1 and ix.reduced_query(Q.eq("tree", 1)).collect() == [o]
        print("ok")
        """,
        timeout=60,
    )
    assert r.returncode == 0 and r.stdout.strip() == "ok", r.stderr[-2000:]


# ------------------------------------------------- snapshot semantics


def test_list_changed_in_place_is_followed_by_no_index_until_assigned_again():
    lst = ["a"]
    o = Indexable(tags=lst)
    first = Index()
    first.add_object(o)
    lst.append("b")
    later, bulk = Index(), Index()
    later.add_object(o)
    bulk.add_object_many([o])
    for index in (first, later, bulk):
        assert hits(index, Q.eq("tags", "a")) == [o]
        assert hits(index, Q.eq("tags", "b")) == []
    assert o.tags is lst  # the attribute still reads back the list itself
    o.tags = lst
    for index in (first, later, bulk):
        assert hits(index, Q.eq("tags", "b")) == [o]


def test_snapshot_keeps_element_objects_until_the_value_goes(refcount):
    class Tag:
        pass

    t = Tag()
    probe = weakref.ref(t)
    base = refcount(t)
    o = Indexable(tags=[t, [t], ("x", t)])
    ix = Index()
    ix.add_object(o)
    ix2 = Index()
    ix2.add_object_many([o])
    o.tags.clear()  # the snapshot, not the list, holds what is indexed
    assert hits(ix, Q.eq("tags", t)) == [o]
    assert refcount(t) > base
    o.tags = None
    del ix, ix2
    assert refcount(t) == base
    del t
    gc.collect()
    assert probe() is None
