"""Corners a hostile-but-ordinary program reaches: chains as deep as memory
allows, small thread stacks, views that outlive their index, replaced nested
children, cycles through indexes, views and queries, long folds of
conditions, paths through cycles and a subclass's data descriptors."""

import dataclasses
import functools
import gc
import operator
import pickle
import threading
import weakref

import pytest

from Quillon import Index, Indexable, PyQueryExpr as Q
from Quillon._internal import memory_report


def on_small_stack(fn, kib=256):
    """Runs fn() on a thread with a `kib` KiB stack; returns its result or
    re-raises its exception. A C stack overflow would kill the process."""
    result, error = [], []

    def run():
        try:
            result.append(fn())
        except BaseException as e:  # noqa: BLE001 - re-raised below
            error.append(e)

    old = threading.stack_size(kib * 1024)
    try:
        t = threading.Thread(target=run)
        t.start()
        t.join()
    finally:
        threading.stack_size(old)
    if error:
        raise error[0]
    return result[0]


# ---------------------------------------------------------------------------
# A chain o.next.next... indexes at any depth; every walk over its nested
# engines runs in constant C stack (here: 2,000 levels on a 256 KiB stack,
# which the recursive walks overflowed by several times).

DEPTH = 2000
PATH = "next." * (DEPTH - 1) + "s"


def chain(depth=DEPTH):
    head = tail = Indexable(s="x")
    for _ in range(depth - 1):
        tail.next = tail = Indexable(s="x")
    return head, tail


def chain_operations():
    head, tail = chain()
    ix = Index()
    ix.add_object(head)
    bulk = Index()
    bulk.add_object_many([head])
    seen = {
        "eq": len(ix.reduced_query(Q.eq(PATH, "x"))),
        "ne": len(ix.reduced_query(Q.ne(PATH, "x"))),
        "bulk eq": len(bulk.reduced_query(Q.eq(PATH, "x"))),
        "report": sum(memory_report(ix).values()) > 0,
        "rebase": len(ix.reduced().rebase().reduced_query(Q.starts_with(PATH, "x"))),
    }
    union = Index()
    union.union_with(ix)
    seen["union"] = len(union.reduced_query(Q.eq(PATH, "x")))
    tail.s = "y"
    seen["assigned"] = len(ix.reduced_query(Q.eq(PATH, "y")))
    ix.reduce_query(Q.eq(PATH, "y"))
    seen["reduce_query"] = len(ix)
    head.next = Indexable(s="z")  # the whole chain below is released
    seen["replaced"] = len(ix.reduced_query(Q.eq(PATH, "y")))
    ix.remove(head)
    seen["removed"] = len(ix)
    return seen


def test_every_walk_over_a_deep_chain_runs_on_a_small_stack():
    assert on_small_stack(chain_operations) == {
        "eq": 1, "ne": 0, "bulk eq": 1, "report": True, "rebase": 1, "union": 1,
        "assigned": 1, "reduce_query": 1, "replaced": 0, "removed": 0,
    }


def test_dropping_a_deep_chain_and_its_index_on_a_small_stack():
    def drop():
        head, tail = chain(20_000)
        ix = Index()
        ix.add_object(head)
        ref = weakref.ref(tail)
        del head, tail, ix
        gc.collect()
        return ref() is None

    assert on_small_stack(drop)


def test_pickling_a_deep_chain_round_trips_or_is_a_recursion_error():
    # Pickling recurses in Python's own pickle: 2,000 levels pass its limit
    # on 3.11 and 3.12 (a RecursionError), not on 3.13. Either way, no crash,
    # and what loads is the whole chain.
    head, _ = chain()
    ix = Index()
    ix.add_object(head)
    for obj in (head, ix):
        try:
            data = pickle.dumps(obj)
        except RecursionError:
            continue
        node = pickle.loads(data)
        if isinstance(node, Index):
            node = node.collect()[0]
        depth = 1
        while hasattr(node, "next"):
            node, depth = node.next, depth + 1
        assert depth == DEPTH


# ---------------------------------------------------------------------------
# A query of the deepest accepted shape runs, renders and is dropped on a
# 128 KiB thread stack.


def deepest_query():
    q, truth = Q.eq("a", 1), True
    for i in range(998):
        q, truth = (Q.not_(q), not truth) if i % 2 else (Q.and_(q, Q.ge("a", 0)), truth)
    return q, truth


def test_the_deepest_query_runs_on_a_128_kib_stack():
    def run():
        q, truth = deepest_query()
        ix = Index()
        ix.add_object(Indexable(a=1))
        found = len(ix.reduced_query(q)), len(ix.reduced().reduced_query(q))
        text = repr(q)
        ix.reduce_query(q)
        del q  # the whole tree goes on this thread
        return found, text.count("Not("), len(ix), truth

    (found, nots, left, truth) = on_small_stack(run, kib=128)
    assert found == (int(truth), int(truth)) and left == int(truth) and nots == 499


# ---------------------------------------------------------------------------
# A view answers from current values for as long as it lives.


def test_a_view_follows_assignments_after_its_index_is_gone():
    rex, tom = Indexable(name="rex", age=3, pet=Indexable(kind="dog")), Indexable(name="tom", age=11)
    ix = Index()
    ix.add_object_many([rex, tom])
    view = ix.reduced_query(Q.gt("age", 2))
    ref = weakref.ref(ix)
    del ix
    gc.collect()
    assert ref() is None  # the Index object goes; its engine stays with the view
    tom.age = 1
    rex.pet.kind = "cat"
    assert [o.name for o in view.reduced_query(Q.gt("age", 2))] == ["rex"]
    assert [o.name for o in view.reduced(age=1)] == ["tom"]
    assert [o.name for o in view.reduced(**{"pet.kind": "cat"})] == ["rex"]
    assert len(view) == 2 and tom in view  # its selection itself is fixed


# ---------------------------------------------------------------------------
# A nested Indexable replaced by assignment is released as when its holder is
# removed, unless another holder still refers to it.


@pytest.mark.parametrize("wrap", [lambda c: c, lambda c: [c, "x"]], ids=["plain", "list"])
def test_a_replaced_child_is_released(wrap):
    keep = Indexable(name="keep")
    a, b = Indexable(owner=wrap(keep)), Indexable(owner=wrap(Indexable(name="old")))
    ix = Index()
    ix.add_object_many([a, b])
    old = weakref.ref(b.owner if isinstance(b.owner, Indexable) else b.owner[0])
    shared = Indexable(name="shared")
    a.also = b.also = shared
    b.owner = wrap(Indexable(name="new"))
    b.also = None
    gc.collect()
    assert old() is None
    assert len(ix.reduced_query(Q.eq("owner.name", "old"))) == 0
    assert [len(ix.reduced(**{f"{p}.name": n})) for p, n in [("owner", "new"), ("owner", "keep"), ("also", "shared")]] == [1, 1, 1]
    del a
    gc.collect()
    assert len(ix.reduced(**{"also.name": "shared"})) == 1  # a is still a member


def test_a_child_replaced_by_itself_or_moved_to_another_holder_stays():
    child = Indexable(name="c")
    a, b = Indexable(pet=child), Indexable(pet=Indexable(name="d"))
    ix = Index()
    ix.add_object_many([a, b])
    a.pet = child
    b.pet, a.pet = child, None
    assert ix.get_by_attribute(**{"pet.name": "c"}) == [b]
    child.name = "renamed"  # still followed in the nested engine
    assert ix.get_by_attribute(**{"pet.name": "renamed"}) == [b]


def test_equality_on_a_child_follows_its_holders_through_every_change():
    a, b = Indexable(n=1), Indexable(n=2)
    h = {k: Indexable(k=k) for k in "wxyz"}
    h["w"].c, h["x"].c, h["y"].c, h["z"].c = a, a, [a, b], b
    ix = Index()
    ix.add_object_many([h["w"], h["x"]])
    for k in "yz":
        ix.add_object(h[k])

    def holders(child):
        return "".join(sorted(o.k for o in ix.reduced_query(Q.eq("c", child))))

    steps = [
        (lambda: None, "wxy", "yz"),
        (lambda: setattr(h["x"], "c", b), "wy", "xyz"),
        (lambda: ix.remove(h["w"]), "y", "xyz"),
        (lambda: setattr(h["y"], "c", 5), "", "xz"),
        (lambda: ix.reduce_query(Q.eq("c", b) & Q.eq("k", "z")), "", "z"),
    ]
    for step, holding_a, holding_b in steps:
        step()
        assert (holders(a), holders(b), holders(Indexable())) == (holding_a, holding_b, "")


def test_replaced_children_do_not_accumulate():
    ix = Index()
    holders = [Indexable(owner=Indexable(name="keep")), Indexable(owner=Indexable(name="c"))]
    ix.add_object_many(holders)
    for i in range(2000):
        holders[1].owner = Indexable(name=f"c{i}")
    before = memory_report(ix)["items"]
    for i in range(20_000):
        holders[1].owner = Indexable(name=f"d{i}")
    assert memory_report(ix)["items"] <= before
    assert len(ix.reduced_query(Q.starts_with("owner.name", "d"))) == 1


# ---------------------------------------------------------------------------
# Cycles through an Index, a view or a query are collected.


def home_index(o):
    ix = Index()
    ix.add_object(o)
    o.home = ix


def views_of_index(o):
    ix = Index()
    ix.add_object(o)
    o.views = [ix.reduced(), ix.reduced_query(Q.eq("name", "x"))]


def index_and_view(o):
    ix = Index()
    ix.add_object_many([o])
    o.home, o.view = ix, ix.reduced()


def unioned_index(o):
    first = Index()
    first.add_object(o)
    second = Index()
    second.union_with(first)
    o.indexes = (first, second.reduced().rebase())


def query_operand(o):
    o.q = Q.eq("peer", o)


def query_inside_a_tree(o):
    o.q = ~(Q.eq("a", 1) & (Q.in_("peer", [1, o]) | Q.eq("b", 2)))


def index_of_a_child(o):
    ix = Index()
    ix.add_object(Indexable(name="holder", pet=o))
    o.home = ix


CYCLES = [home_index, views_of_index, index_and_view, unioned_index, query_operand, query_inside_a_tree, index_of_a_child]


def live_objects():
    """The module's objects the collector tracks, by type name. A weak
    reference is no test: the collector clears those of every object it
    finds unreachable, also of one it then fails to free."""
    counts = {}
    for obj in gc.get_objects():
        name = type(obj).__name__
        if type(obj).__module__ in ("builtins", "Quillon._internal") and name in (
                "Indexable", "Index", "FilteredIndex", "PyQueryExpr", "IndexEngine"):
            counts[name] = counts.get(name, 0) + 1
    return counts


@pytest.mark.parametrize("build", CYCLES, ids=[f.__name__ for f in CYCLES])
def test_cycles_through_indexes_views_and_queries_are_collected(build):
    gc.collect()
    before = live_objects()
    for _ in range(3):
        o = Indexable(name="x")
        o.me = o  # tracked from birth, so the count below sees it
        build(o)
        del o
    gc.collect()
    assert live_objects() == before


def test_objects_of_a_live_index_or_query_survive_collection():
    o, p = Indexable(name="o"), Indexable(name="p")
    ix = Index()
    ix.add_object(o)
    o.home = ix
    view = ix.reduced()
    q = Q.eq("peer", p)
    p.q = q
    del o, p, ix
    for _ in range(3):
        gc.collect()
    assert view.collect()[0].name == "o" and view.collect()[0].home.collect()[0].name == "o"
    assert "Py(" in repr(q)
    assert len(view.reduced_query(Q.eq("name", "o"))) == 1


# ---------------------------------------------------------------------------
# Folding many conditions with & or | shares the members built so far.


@pytest.mark.parametrize("op, builder", [(operator.and_, Q.and_), (operator.or_, Q.or_)], ids=["and", "or"])
def test_a_fold_of_many_conditions_equals_one_flat_node(op, builder):
    conds = [Q.ne("a", i) if op is operator.and_ else Q.eq("a", i) for i in range(5000)]
    folded = functools.reduce(op, conds)
    assert repr(folded) == repr(builder(*conds))
    ix = Index()
    ix.add_object_many([Indexable(a=i) for i in (3, 7000)])
    assert [o.a for o in ix.reduced_query(folded)] == ([7000] if op is operator.and_ else [3])


def test_trees_that_share_a_prefix_keep_their_own_members():
    a = Q.eq("x", 1) & Q.eq("y", 2)
    b = a & Q.eq("z", 3)
    c = a & Q.eq("w", 4)  # a's members end where b wrote: copied, not overwritten
    d = b | c
    e = (a & a) & b
    assert [repr(t).count("Eq(") for t in (a, b, c, d, e)] == [2, 3, 3, 6, 7]
    assert '"w"' not in repr(b) and '"z"' not in repr(c) and '"z"' not in repr(a)
    ix = Index()
    ix.add_object_many([Indexable(x=1, y=2, z=3), Indexable(x=1, y=2, w=4)])
    assert [len(ix.reduced_query(t)) for t in (a, b, c, d)] == [2, 1, 1, 2]


# ---------------------------------------------------------------------------
# A dotted path that comes back to an object already on it gives one answer
# whatever the order in which the cycle was made.

ORDERS = ["cycle closed, then added", "added, then cycle closed", "closed, then bulk loaded"]


@pytest.mark.parametrize("wrap", [lambda k: k, lambda k: ("x", k)], ids=["plain", "tuple"])
def test_a_path_through_a_cycle_answers_alike_in_every_order(wrap):
    answers = set()
    for order in ORDERS:
        t, k = Indexable(name="t"), Indexable(name="k")
        ix = Index()
        t.kid = wrap(k)
        if order == "added, then cycle closed":
            ix.add_object(t)
            k.x = t
        else:
            k.x = t
            ix.add_object_many([t]) if order.endswith("bulk loaded") else ix.add_object(t)
        answers.add((len(ix.reduced_query(Q.eq("kid.x.name", "t"))), len(ix.reduced_query(Q.eq("kid.x", t))),
                     len(ix.reduced_query(Q.eq("kid.name", "k")))))
    assert answers == {(0, 1, 1)}


# ---------------------------------------------------------------------------
# A data descriptor a subclass defines wins over the attribute map, for
# reads, assignments and the constructor's keywords; the slots __slots__
# declares do not: those names stay indexed attributes.


class Validated(Indexable):
    @property
    def name(self):
        return self._name.title()

    @name.setter
    def name(self, value):
        if not isinstance(value, str):
            raise TypeError("name must be a str")
        self._name = value

    @name.deleter
    def name(self):
        self._name = ""

    kind = "pet"  # a class attribute, not a descriptor: instances may shadow it


@dataclasses.dataclass(slots=True)
class Slotted(Indexable):
    name: str
    size: int = 0


def test_a_subclass_property_takes_reads_assignments_and_keywords():
    pet = Validated(name="rex", age=3)
    assert (pet.name, pet._name, pet.age) == ("Rex", "rex", 3)
    pet.name = "tom"
    with pytest.raises(TypeError, match="must be a str"):
        pet.name = 3
    with pytest.raises(TypeError, match="must be a str"):
        Validated(name=3)
    assert pet.kind == "pet"
    pet.kind = "cat"
    ix = Index()
    ix.add_object(pet)
    assert ix.get_by_attribute(_name="tom", kind="cat") == [pet] and pet.name == "Tom"
    del pet.name
    assert pet.name == "" and ix.get_by_attribute(_name="") == [pet]


def test_dataclass_slots_stay_indexed_attributes():
    rec = Slotted("a", 3)
    ix = Index()
    ix.add_object(rec)
    rec.size = 4
    assert ix.get_by_attribute(name="a", size=4) == [rec] and (rec.name, rec.size) == ("a", 4)
