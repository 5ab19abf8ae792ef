"""Bulk loading (add_object_many) and index union (union_with)."""

import random
import threading

import pytest

from Quillon import Index, Indexable, PyQueryExpr as Q


def ids(view):
    return [id(o) for o in view.collect()]


def make_population(n, seed=7):
    rng = random.Random(seed)
    owners = [Indexable(name=f"own{i}", rank=i) for i in range(5)]
    objs = []
    for i in range(n):
        objs.append(Indexable(
            i=rng.randrange(50), f=rng.random() * 10, s=rng.choice(["", "ab", "abc", "xyz", "hello", "h"]),
            b=rng.random() < 0.5, tags=[rng.choice("pqrs"), rng.choice("pqrs")],
            owner=rng.choice(owners), misc=rng.choice([None, b"raw", 3])))
    return objs


QUERIES = [
    Q.eq("i", 7), Q.gt("i", 40), Q.bt("f", 2.5, 3.5), Q.eq("s", ""), Q.eq("s", "abc"),
    Q.starts_with("s", "h"), Q.ends_with("s", "c"), Q.contains("s", "b"), Q.eq("b", True),
    Q.eq("tags", "p"), Q.in_("tags", ["q", "r"]), Q.eq("owner.name", "own3"), Q.ge("owner.rank", 3),
    Q.eq("misc", None), Q.not_(Q.eq("i", 1)), Q.or_(Q.lt("i", 3), Q.eq("tags", "s")),
]


def test_bulk_load_answers_like_one_by_one_insertion():
    objs = make_population(1000)
    objs += objs[:10]  # repeated objects behave like repeated add_object calls
    bulk, single = Index(), Index()
    bulk.add_object_many(objs)
    for o in objs:
        single.add_object(o)
    # Loading members again (their list elements are replaced, not doubled).
    bulk.add_object_many(objs[:20])
    for o in objs[:20]:
        single.add_object(o)
    assert ids(bulk) == ids(single)
    assert len(bulk.collect()) == 1000
    for q in QUERIES:
        assert ids(bulk.reduced_query(q)) == ids(single.reduced_query(q)), repr(q)
    # Later assignments are followed by the bulk-loaded index.
    objs[0].i = 12345
    objs[1].tags = ["zz"]
    assert ids(bulk.reduced_query(Q.eq("i", 12345))) == [id(objs[0])]
    assert ids(bulk.reduced_query(Q.eq("tags", "zz"))) == [id(objs[1])]


def test_bulk_load_with_an_attribute_only_the_last_object_has():
    objs = [Indexable(x=i) for i in range(300)] + [Indexable(x=5, late="yes")]
    ix = Index()
    ix.add_object_many(objs)
    assert ids(ix.reduced_query(Q.eq("late", "yes"))) == [id(objs[-1])]
    assert len(ix.reduced_query(Q.eq("x", 5)).collect()) == 2
    assert len(ix.reduced_query(Q.lt("x", 10)).collect()) == 11


def test_bulk_load_many_booleans_and_strings_flushes_every_buffer():
    objs = [Indexable(b=True, s="s%03d" % i) for i in range(129)] + [Indexable(b=False, s="")]
    ix = Index()
    ix.add_object_many(objs)
    assert len(ix.reduced_query(Q.eq("b", True)).collect()) == 129
    assert len(ix.reduced_query(Q.eq("b", False)).collect()) == 1
    assert len(ix.reduced_query(Q.starts_with("s", "s1")).collect()) == 29


def test_bulk_load_of_an_unconvertible_list_element_changes_nothing():
    from Quillon._internal import InternalFailure

    ix = Index()
    first = [Indexable(x=1, tags=["a"]) for _ in range(3)]
    ix.add_object_many(first)
    good, bad = Indexable(x=1, tags=["b"]), Indexable(x=1, tags=["c"])
    # The element is refused when the list is assigned, before any index
    # reads it: the object keeps its old value.
    with pytest.raises(InternalFailure, match="int too big"):
        bad.tags = [2**70]
    assert ids(ix.reduced_query(Q.eq("x", 1))) == ids(ix.reduced_query(Q.eq("tags", "a")))
    assert len(ix.collect()) == 3
    ix.add_object_many([good, bad])
    assert len(ix.reduced_query(Q.eq("x", 1)).collect()) == 5
    assert ids(ix.reduced_query(Q.eq("tags", "c"))) == [id(bad)]


STEP = 65536  # objects a bulk load reads at a time; larger loads pipeline their steps


def test_bulk_load_over_several_steps_answers_like_python():
    owners = [Indexable(name=f"own{k}") for k in range(3)]
    n = STEP + 4500
    objs = [Indexable(i=k % 97, s="w%d" % (k % 13), tags=["t%d" % (k % 5), "all"], owner=owners[k % 3])
            for k in range(n)]
    ix = Index()
    ix.add_object_many(objs)
    assert len(ix.collect()) == n

    def expect(pred):
        return sorted(id(o) for o in objs if pred(o))

    for q, pred in [
        (Q.eq("i", 5), lambda o: o.i == 5),
        (Q.eq("s", "w7"), lambda o: o.s == "w7"),
        (Q.eq("tags", "t3"), lambda o: "t3" in o.tags),
        (Q.eq("owner.name", "own2"), lambda o: o.owner is owners[2]),
        (Q.and_(Q.gt("i", 90), Q.eq("tags", "t1")), lambda o: o.i > 90 and "t1" in o.tags),
    ]:
        assert sorted(ids(ix.reduced_query(q))) == expect(pred), repr(q)
    assert len(ix.reduced_query(Q.eq("tags", "all")).collect()) == n


def test_bulk_load_after_a_refused_assignment_loads_every_step():
    from Quillon._internal import InternalFailure

    owner = Indexable(name="o")
    objs = [Indexable(i=1, tags=["a"], owner=owner) for _ in range(STEP + 10)]
    with pytest.raises(InternalFailure, match="int too big"):
        objs[STEP + 5].tags = [2**70]  # refused here, not in the load's second step
    ix = Index()
    ix.add_object_many(objs)
    assert len(ix.reduced_query(Q.eq("tags", "a")).collect()) == STEP + 10
    assert len(ix.reduced_query(Q.eq("i", 1)).collect()) == STEP + 10
    assert len(ix.reduced_query(Q.eq("owner.name", "o")).collect()) == STEP + 10
    objs[STEP + 5].tags = ["b"]
    assert ids(ix.reduced_query(Q.eq("tags", "b"))) == [id(objs[STEP + 5])]


def test_bulk_load_argument_checks_and_order():
    ix = Index()
    a, b = Indexable(v=1), Indexable(v=2)
    for bad in ["abc", {a}, (o for o in [a]), 5]:
        with pytest.raises(TypeError):
            ix.add_object_many(bad)
    with pytest.raises(TypeError):
        ix.add_object_many([a, 1])
    assert ix.collect() == []
    assert ix.add_object_many([]) is None
    ix.add_object_many((b, a))  # a tuple is a sequence
    assert sorted(map(id, ix.collect())) == sorted([id(a), id(b)])


def test_bulk_load_collects_in_id_order():
    objs = [Indexable(n=i) for i in range(50)]
    ix, one_by_one = Index(), Index()
    ix.add_object_many(list(reversed(objs)))
    for o in objs:
        one_by_one.add_object(o)
    assert ids(ix) == ids(one_by_one)  # both list ascending object ids


def test_bulk_load_does_not_block_on_an_object_another_thread_is_assigning():
    objs = make_population(2000, seed=3)
    stop = threading.Event()

    def assign():
        k = 0
        while not stop.is_set():
            objs[k % 50].tags = ["t%d" % (k % 7), "u"]
            objs[k % 50].i = k % 50
            k += 1

    t = threading.Thread(target=assign)
    t.start()
    try:
        ix = Index()
        ix.add_object_many(objs)
    finally:
        stop.set()
        t.join(30)
    assert not t.is_alive()
    # Every object's indexed values equal its final attributes.
    for o in objs[:50]:
        assert id(o) in ids(ix.reduced_query(Q.and_(Q.eq("i", o.i), Q.eq("tags", o.tags[0]))))


def test_union_answers_like_an_index_built_from_both():
    objs = make_population(600, seed=11)
    left, right = objs[:300], objs[250:]  # overlapping halves
    a, b, both = Index(), Index(), Index()
    a.add_object_many(left)
    b.add_object_many(right)
    both.add_object_many(objs)
    a.union_with(b)
    assert ids(a) == ids(both)
    for q in QUERIES:
        assert ids(a.reduced_query(q)) == ids(both.reduced_query(q)), repr(q)
    assert len(b.collect()) == 350  # other is only read


def test_union_brings_attributes_only_other_has_and_follows_assignments():
    a, b = Index(), Index()
    x, y = Indexable(k=1), Indexable(k=2, only_b="here", pets=[Indexable(name="rex")])
    a.add_object(x)
    b.add_object(y)
    a.union_with(b)
    assert ids(a.reduced_query(Q.eq("only_b", "here"))) == [id(y)]
    assert ids(a.reduced_query(Q.eq("pets.name", "rex"))) == [id(y)]
    y.k = 99  # a registered itself with the objects it gained
    assert ids(a.reduced_query(Q.eq("k", 99))) == [id(y)]
    assert ids(a.reduced_query(Q.eq("k", 2))) == []


def test_union_of_strings_with_different_row_lengths():
    a, b = Index(), Index()
    long_ones = [Indexable(s="x" * 30 + str(i)) for i in range(3)]
    short_ones = [Indexable(s="ab"), Indexable(s="b")]
    a.add_object_many(long_ones)
    b.add_object_many(short_ones)
    a.union_with(b)
    assert ids(a.reduced_query(Q.eq("s", "ab"))) == [id(short_ones[0])]
    assert sorted(ids(a.reduced_query(Q.ends_with("s", "b")))) == sorted(id(o) for o in short_ones)
    assert len(a.reduced_query(Q.starts_with("s", "xxx")).collect()) == 3


def test_union_with_itself_and_with_an_empty_index():
    a = Index()
    objs = make_population(20)
    a.add_object_many(objs)
    before = ids(a)
    a.union_with(a)  # returns at once
    a.union_with(Index())
    assert ids(a) == before
    empty = Index()
    empty.union_with(a)
    for q in QUERIES:
        assert ids(empty.reduced_query(q)) == ids(a.reduced_query(q))
    with pytest.raises(TypeError):
        a.union_with(5)


def test_opposite_unions_from_two_threads_do_not_deadlock():
    a, b = Index(), Index()
    a.add_object_many(make_population(300, seed=1))
    b.add_object_many(make_population(300, seed=2))
    threads = [threading.Thread(target=a.union_with, args=(b,)), threading.Thread(target=b.union_with, args=(a,))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads)
    assert len(a.collect()) >= 600 and len(b.collect()) >= 300
