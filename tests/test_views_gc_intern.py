"""Views after in-place reductions and id reuse, reference cycles and the
cyclic garbage collector, interning of attribute names, and Ctrl-C during
long operations.

Tests that change the process's signal state, measure its memory or stress
the collector from several threads run in a subprocess with a timeout, so a
hang or a crash is reported as a failure of that test only.

Run with the built module on the path:
    PYTHONPATH=<build dir> python3 -m pytest -q tests/test_views_gc_intern.py
"""

import gc
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

import Quillon._internal as internal
from Quillon import Index, Indexable, PyQueryExpr as Q
from test_queries import check_query, same_objects

SANITIZED = bool(os.environ.get("QUILLON_SANITIZED"))


def run_script(body, timeout=300):
    """Runs `body` in a fresh interpreter (same environment, so the same
    module); fails on a non-zero exit, a crash or a timeout. Returns stdout."""
    code = textwrap.dedent(body)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, f"exit {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result.stdout


# ---------------------------------------------------------------------------
# Views: only ever the objects they selected.


def stale_setup():
    """An index of `keep` and two removed users; returns the index, the view
    makers' results (made before the reduction), the survivors and a holder
    for the removed objects."""
    ix = Index()
    keep = [Indexable(user="root", n=i, secret=f"r{i}") for i in range(3)]
    gone = [Indexable(user="alice", n=i, secret=f"a{i}") for i in range(3)]
    for o in keep + gone:
        ix.add_object(o)
    return ix, keep, gone


VIEW_MAKERS = {
    "reduced": lambda ix: ix.reduced(),
    "reduced_query": lambda ix: ix.reduced_query(Q.ne("user", "nobody")),
    "view of a view": lambda ix: ix.reduced().reduced_query(Q.ge("n", 0)),
    "selection": lambda ix: ix.reduced(user="alice"),
}

# What the view is asked, with the objects it may answer out of its own
# (the model is computed over the survivors the view selected).
VIEW_QUESTIONS = [
    ("eq", "user", "bob"),
    ("ne", "user", "root"),
    ("not_", ("eq", "user", "root")),
    ("ge", "n", 0),
    ("eq", "secret", "b0"),
    ("and_",),
]


@pytest.mark.parametrize("after", ["reduce", "id reuse", "re-adding"])
@pytest.mark.parametrize("maker", list(VIEW_MAKERS), ids=list(VIEW_MAKERS))
def test_view_made_before_a_reduce_returns_only_objects_it_selected(maker, after):
    ix, keep, gone = stale_setup()
    view = VIEW_MAKERS[maker](ix)
    selected = view.collect()
    ix.reduce(user="root")
    if after == "re-adding":
        # Members again, but not continuously since the view was made.
        for o in gone:
            ix.add_object(o)
        assert same_objects(ix.get_by_attribute(user="alice"), gone)
    if after == "id reuse":
        # The removed objects die; their ids go to new objects of the index.
        del gone
        gc.collect()
        newcomers = [Indexable(user="bob", n=i, secret=f"b{i}") for i in range(3)]
        for o in newcomers:
            ix.add_object(o)
        assert same_objects(ix.get_by_attribute(user="bob"), newcomers)
    survivors = [o for o in selected if any(o is k for k in keep)]
    got = view.collect()
    assert same_objects(got, survivors)
    # len and `in` agree with collect.
    assert len(view) == len(got)
    asked = keep + selected
    assert [o for o in asked if o in view] == [o for o in asked if any(o is g for g in got)]
    assert all(repr(o) != "<Indexable with 0 attributes>" for o in got)  # never a placeholder
    assert same_objects(view.rebase().collect(), survivors)
    for q in VIEW_QUESTIONS:
        check_query(view, survivors, q)
        check_query(view.rebase(), survivors, q)
    assert same_objects(view.reduced(user="bob").collect(), [])
    assert same_objects(view.reduced().collect(), survivors)


def test_views_made_after_the_reduce_see_the_new_objects():
    ix, keep, gone = stale_setup()
    ix.reduce(user="root")
    del gone
    gc.collect()
    bob = Indexable(user="bob", n=7, secret="b")
    ix.add_object(bob)
    assert ix.reduced(user="bob").collect() == [bob]
    assert ix.reduced().reduced_query(Q.eq("n", 7)).rebase().collect() == [bob]
    assert same_objects(ix.reduced().collect(), keep + [bob])


def test_view_survives_its_index_and_later_reductions():
    ix, keep, gone = stale_setup()
    view = ix.reduced()
    ix.reduce(user="root")
    ix.reduce(n=0)
    del ix
    gc.collect()
    assert view.collect() == [keep[0]]
    check_query(view, [keep[0]], ("eq", "user", "root"))


def test_readding_a_removed_object_never_shows_another():
    ix, keep, gone = stale_setup()
    view = ix.reduced(user="alice")
    ix.reduce(user="root")
    ix.add_object(gone[0])  # the same object, back under its own id
    assert all(o is gone[0] for o in view.collect())
    assert all(o is gone[0] for o in view.rebase().collect())


# ---------------------------------------------------------------------------
# Reference cycles.


class Marker:
    """An attribute value that reports its own release."""


def marked(obj, released):
    m = Marker()
    weakref.finalize(m, released.append, 1)
    obj.marker = m
    return obj


def pair():
    a, b = Indexable(name="a"), Indexable(name="b")
    a.friend = b
    b.friend = a
    return [a, b]


def self_cycle():
    a = Indexable(name="a")
    a.me = a
    return [a]


def through_list():
    parent, child = Indexable(name="p"), Indexable(name="c")
    child.parent = parent
    parent.children = [child, "x"]
    return [parent, child]


def through_dict_and_set():
    a, b = Indexable(name="a"), Indexable(name="b")
    a.meta = {"peer": b}
    b.peers = {a}
    return [a, b]


def ring():
    objs = [Indexable(name=str(i)) for i in range(200)]
    for i, o in enumerate(objs):
        o.next = objs[(i + 1) % len(objs)]
    return objs


CYCLES = {"pair": pair, "self": self_cycle, "list": through_list, "dict and set": through_dict_and_set, "ring": ring}


def drop_index(objs):
    ix = Index()
    for o in objs:
        ix.add_object(o)
    assert ix.get_by_attribute(name=objs[0].name)


def drop_bulk_index(objs):
    Index().add_object_many(objs)


def drop_index_holding_them_as_children(objs):
    holder = Index()
    holder.add_object(Indexable(name="holder", pet=objs[0], pets=list(objs)))
    assert holder.get_by_attribute(**{"pet.name": objs[0].name})


def drop_view_of_dropped_index(objs):
    ix = Index()
    ix.add_object_many(objs)
    view = ix.reduced()
    del ix
    assert len(view.collect()) == len(objs)


def reduced_away(objs):
    ix = Index()
    ix.add_object_many(objs + [Indexable(name="stays")])
    ix.reduce(name="stays")
    ix.get_by_attribute(name="stays")
    return ix  # kept alive: the objects left it


CONTEXTS = {
    "no index": lambda objs: None,
    "dropped index": drop_index,
    "dropped bulk index": drop_bulk_index,
    "dropped index of holders": drop_index_holding_them_as_children,
    "dropped view": drop_view_of_dropped_index,
    "reduced away": reduced_away,
}


@pytest.mark.parametrize("context", list(CONTEXTS), ids=list(CONTEXTS))
@pytest.mark.parametrize("shape", list(CYCLES), ids=list(CYCLES))
def test_cycles_are_collected(shape, context):
    released = []
    objs = [marked(o, released) for o in CYCLES[shape]()]
    keep_alive = CONTEXTS[context](objs)
    del objs
    gc.collect()
    assert released == [1] * len(released) and len(released) > 0
    assert len(released) == {"pair": 2, "self": 1, "list": 2, "dict and set": 2, "ring": 200}[shape]
    del keep_alive


def test_objects_held_by_a_live_index_survive_with_their_cycle():
    released = []
    a, b = (marked(o, released) for o in pair())
    c = marked(Indexable(name="c", friend=a), released)  # reachable only through a's index
    a.other = c
    ix = Index()
    ix.add_object(a)
    view = Index()
    view.add_object_many([b])
    view = view.reduced()
    del a, b, c
    for _ in range(3):
        gc.collect()
    assert released == []
    (a,) = ix.collect()
    assert a.friend.friend is a and a.other.friend is a and a.friend.name == "b"
    assert ix.get_by_attribute(**{"friend.name": "b"}) == [a]
    assert ix.get_by_attribute(**{"other.name": "c"}) == [a]
    assert view.collect()[0].friend is a
    del a, ix, view
    gc.collect()
    assert len(released) == 3


class WithDict(Indexable):
    pass


class WithSlots(Indexable):
    __slots__ = ("peer",)


class WithDel(Indexable):
    released = []

    def __del__(self):
        WithDel.released.append(self.name)


@pytest.mark.parametrize("kind", ["dict", "slots", "map and dict", "del"])
def test_subclass_cycles_are_collected(kind):
    released = []
    if kind == "del":
        WithDel.released.clear()
        a, b = WithDel(name="a"), WithDel(name="b")
        a.friend, b.friend = b, a
        ix = Index()
        ix.add_object_many([a, b])
        del ix
    elif kind == "slots":
        a, b = marked(WithSlots(name="a"), released), marked(WithSlots(name="b"), released)
        WithSlots.peer.__set__(a, b)
        WithSlots.peer.__set__(b, a)
    else:
        a, b = marked(WithDict(name="a"), released), marked(WithDict(name="b"), released)
        a.__dict__["peer"] = b  # outside the attribute map: the instance dict
        if kind == "dict":
            b.__dict__["peer"] = a
        else:
            b.friend = a
    del a, b
    gc.collect()
    if kind == "del":
        assert sorted(WithDel.released) == ["a", "b"]
    else:
        assert released == [1, 1]


def test_traversal_reports_attribute_values():
    a, b = Indexable(), Indexable()
    items = [b]
    a.friend, a.items, a.n = b, items, 5
    assert gc.is_tracked(a)
    refs = gc.get_referents(a)
    assert any(r is b for r in refs) and any(r is items for r in refs)


def test_collection_while_other_threads_hold_attribute_locks():
    """Loads, assignments and reads on other threads hold objects' attribute
    mutexes while collections run: busy maps are skipped, nothing reachable
    is cleared, and the garbage goes eventually."""
    run_script(
        f"""
        import gc, threading, weakref
        from Quillon import Index, Indexable, PyQueryExpr as Q
        DURATION = {1.0 if SANITIZED else 3.0}
        stop = threading.Event(); errors = []
        shared = [Indexable(n=i, tags=[i, "t"]) for i in range(200)]
        for i, o in enumerate(shared):
            o.peer = shared[i ^ 1]  # pairs of objects referring to each other
        ix = Index(); ix.add_object_many(shared)

        def loader():
            while not stop.is_set():
                batch = [Indexable(n=i, tags=[i], friend=shared[i % 200]) for i in range(3000)]
                Index().add_object_many(batch + shared)

        def assigner():
            k = 0
            while not stop.is_set():
                k += 1
                shared[k % 200].tags = [k, "t", [k]]

        def guarded(fn):
            def run():
                try:
                    fn()
                except BaseException as e:
                    errors.append(repr(e)); stop.set()
            return run

        threads = [threading.Thread(target=guarded(f)) for f in (loader, loader, assigner)]
        for t in threads: t.start()
        released = []
        import time
        end = time.time() + DURATION
        while time.time() < end:
            a, b = Indexable(name="a"), Indexable(name="b")
            a.friend, b.friend = b, a
            m = type("M", (), {{}})()
            weakref.finalize(m, released.append, 1)
            a.m = m
            del a, b, m
            gc.collect()
            for i, o in enumerate(shared):  # nothing reachable lost its attributes
                assert o.n == i and o.peer is shared[i ^ 1], i
        stop.set()
        for t in threads: t.join(60)
        assert not errors, errors
        for _ in range(3): gc.collect()
        assert len(released) > 0
        print(len(released))
        """
    )


# ---------------------------------------------------------------------------
# Interning: reading or querying a name no object has interns nothing.


def reader_population():
    pet = Indexable(name="rex")
    objs = [Indexable(k=i, pet=pet, tags=[i]) for i in range(4)]
    ix = Index()
    ix.add_object_many(objs)
    return objs, ix


MISSING_READS = {
    "getattr": (lambda o, ix, n: getattr(o, n, None), lambda objs: None),
    "hasattr": (lambda o, ix, n: hasattr(o, n), lambda objs: False),
    "getattr error": (lambda o, ix, n: _attribute_error_args(o, n), lambda objs: "args"),
    "get_by_attribute": (lambda o, ix, n: ix.get_by_attribute(**{n: 1}), lambda objs: []),
    "reduced": (lambda o, ix, n: ix.reduced(**{n: "x"}).collect(), lambda objs: []),
    "reduce": (lambda o, ix, n: _reduce_copy(ix, n), lambda objs: []),
    "eq": (lambda o, ix, n: ix.reduced_query(Q.eq(n, 1)).collect(), lambda objs: []),
    "ne": (lambda o, ix, n: ix.reduced_query(Q.ne(n, 1)).collect(), lambda objs: objs),
    "not in_": (lambda o, ix, n: ix.reduced_query(Q.not_(Q.in_(n, [1, 2]))).collect(), lambda objs: objs),
    "bt with text bounds": (lambda o, ix, n: ix.reduced_query(Q.bt(n, "a", "b")).collect(), lambda objs: []),
    "starts_with": (lambda o, ix, n: ix.reduced_query(Q.starts_with(n, "")).collect(), lambda objs: []),
    "dotted, missing head": (lambda o, ix, n: ix.reduced_query(Q.eq(n + ".name", "rex")).collect(), lambda objs: []),
    "dotted, missing tail": (lambda o, ix, n: ix.reduced_query(Q.eq("pet." + n, 1)).collect(), lambda objs: []),
    "dotted keyword": (lambda o, ix, n: ix.get_by_attribute(**{"pet." + n: 1}), lambda objs: []),
    "view": (lambda o, ix, n: ix.reduced().reduced_query(Q.eq(n, 1)).reduced(**{n: 2}).collect(), lambda objs: []),
}


def _attribute_error_args(o, name):
    try:
        getattr(o, name)
    except AttributeError as e:
        return "args" if e.args == (name,) else e.args
    return "no error"


def _reduce_copy(ix, name):
    copy = ix.reduced().rebase()
    copy.reduce(**{name: 1})
    return copy.collect()


@pytest.mark.parametrize("read", list(MISSING_READS), ids=list(MISSING_READS))
def test_reading_missing_names_interns_nothing(read):
    objs, ix = reader_population()
    ask, want = MISSING_READS[read]
    before = internal.interned_names()
    count = 10_000 if read in ("getattr", "hasattr") else 1_000
    for i in range(count):
        got = ask(objs[0], ix, f"never_stored_{read}_{i}")
        if i % 97 == 0:
            expected = want(objs)
            assert got == expected if not isinstance(expected, list) else same_objects(got, expected)
    assert internal.interned_names() == before


def test_stored_names_are_interned_and_listed():
    before = internal.interned_names()
    names = [f"stored_late_{i}" for i in range(3000)]
    objs = [Indexable(**{n: i}) for i, n in enumerate(names)]
    assert internal.interned_names() == before + len(names)
    last = objs[-1]
    last.another_late_name = 1
    assert last.__dir__()[:2] == [names[-1], "another_late_name"]
    ix = Index()
    ix.add_object_many(objs[::500])
    assert ix.get_by_attribute(**{names[1000]: 1000}) == [objs[1000]]
    assert getattr(last, names[-1]) == len(names) - 1


def test_new_index_costs_nothing_per_interned_name():
    """Every name ever interned used to cost every new index (and every
    nested index) a slot: 46 MiB per index after 100,000 names."""
    out = run_script(
        """
        import os
        from Quillon import Index, Indexable
        def rss_mib():
            return int(open("/proc/self/statm").read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20
        holders = [Indexable(**{f"name_{i}": i}) for i in range(20_000)]
        late = Indexable(latest_name=1, child=Indexable(latest_child_name=2))
        before = rss_mib()
        indexes = []
        for _ in range(30):
            ix = Index()
            ix.add_object(late)
            ix.add_object_many([Indexable(latest_name=2)])
            indexes.append(ix)
        grown = rss_mib() - before
        assert indexes[0].get_by_attribute(**{"child.latest_child_name": 2}) == [late]
        print(f"{grown:.1f}")
        assert grown < 20, f"30 indexes took {grown:.0f} MiB"
        """,
        timeout=600,
    )
    assert float(out) < 20


# ---------------------------------------------------------------------------
# Ctrl-C during long operations (each in its own interpreter: the tests send
# SIGINT to it).

INTERRUPT_PRELUDE = """
import _thread, gc, os, random, signal, sys, threading, time
from Quillon import Index, Indexable, PyQueryExpr as Q

# A background job of a shell (`make test &`) starts with SIGINT ignored; Python
# keeps that, and interrupt_main() then does nothing. Ctrl-C's handler first.
signal.signal(signal.SIGINT, signal.default_int_handler)

STEP = 65536  # objects per bulk-load step

def interrupted(op, delay=0.01):
    '''Runs op() while another thread sends SIGINT `delay` seconds after op
    began; True when op itself raised KeyboardInterrupt (an interrupt that
    arrives after op returned is absorbed).'''
    started = threading.Event()
    def send():
        started.wait()
        time.sleep(delay)
        _thread.interrupt_main()
    t = threading.Thread(target=send)
    t.start()
    raised = False
    try:
        try:
            started.set()
            op()
        except KeyboardInterrupt:
            raised = True
        t.join()
        time.sleep(0.05)
    except KeyboardInterrupt:
        time.sleep(0.05)
    return raised

def make(n, seed=1):
    rng = random.Random(seed)
    owners = [Indexable(name=f"o{k}") for k in range(50)]
    return [Indexable(i=rng.randrange(100), s=f"s{rng.randrange(100)}", tags=[rng.randrange(50), "t"],
                      owner=owners[rng.randrange(50)]) for _ in range(n)]

def model(members, q):
    kind, attr, value = q
    def has(o):
        v = getattr(o, attr.split(".")[0], None)
        if "." in attr:
            v = getattr(v, attr.split(".")[1], None)
        vals = v if isinstance(v, list) else [v]
        if kind == "eq": return value in vals
        if kind == "ne": return value not in vals
        if kind == "gt": return any(isinstance(x, int) and x > value for x in vals)
    return {id(o) for o in members if has(o)}

QUESTIONS = [("eq", "i", 7), ("gt", "i", 90), ("ne", "i", 3), ("eq", "s", "s5"), ("eq", "tags", 9),
             ("eq", "tags", "t"), ("eq", "owner.name", "o3"), ("ne", "owner.name", "o4")]

def consistent(ix, members):
    got = ix.collect()
    assert {id(o) for o in got} == {id(o) for o in members}, (len(got), len(members))
    for q in QUESTIONS:
        kind, attr, value = q
        ans = {id(o) for o in ix.reduced_query(getattr(Q, kind)(attr, value)).collect()}
        assert ans == model(members, q), q
"""


def test_ctrl_c_stops_add_object_many_between_steps():
    run_script(
        INTERRUPT_PRELUDE
        + """
objs = make(3 * STEP)
for attempt in range(3):
    ix = Index()
    if interrupted(lambda: ix.add_object_many(objs)):
        break
else:
    raise AssertionError("the interrupt never landed inside the load")
loaded = ix.collect()
k = len(loaded)
assert 0 < k < len(objs) and k % STEP == 0, k  # whole steps, in order
assert {id(o) for o in loaded} == {id(o) for o in objs[:k]}
consistent(ix, objs[:k])
ix.add_object_many(objs)  # the rest loads afterwards
consistent(ix, objs)
print(k)
"""
    )


def test_ctrl_c_stops_union_and_rebase():
    run_script(
        INTERRUPT_PRELUDE
        + """
objs = make(3 * STEP)
source = Index(); source.add_object_many(objs)
for attempt in range(3):
    ix = Index()
    first = Indexable(i=1000, s="first", tags=[], owner=None)
    ix.add_object(first)
    if interrupted(lambda: ix.union_with(source)):
        break
else:
    raise AssertionError("the interrupt never landed inside the union")
got = ix.collect()
k = len(got) - 1
assert 0 < k < len(objs), k
members = [first] + objs[:k]
consistent(ix, members)
consistent(source, objs)

view = source.reduced()
for attempt in range(3):
    result = []
    if interrupted(lambda: result.append(view.rebase())):
        break
else:
    raise AssertionError("the interrupt never landed inside the rebase")
assert result == []
consistent(source, objs)
assert len(view.rebase().collect()) == len(objs)
"""
    )


def test_ctrl_c_stops_reduce_with_answers_consistent_with_members():
    run_script(
        INTERRUPT_PRELUDE
        + """
WIDE = 40  # attributes to trim: the reduction stops between two of them
rng = random.Random(3)
owners = [Indexable(name=f"o{k}") for k in range(50)]
objs = []
for _ in range(60_000):
    attrs = {f"a{j}": rng.randrange(1000) for j in range(WIDE)}
    attrs.update(i=rng.randrange(100), s=f"s{rng.randrange(100)}", tags=[rng.randrange(50), "t"],
                 owner=owners[rng.randrange(50)])
    objs.append(Indexable(**attrs))
# A removed object is held until its removal is complete: one still held
# after the KeyboardInterrupt shows that the reduction stopped partway (an
# interrupt raised only after it returned would find it released).
probe = next(o for o in objs if o.i != 7)
base = sys.getrefcount(probe)
for attempt in range(4):
    ix = Index()
    ix.add_object_many(objs)
    stopped = interrupted(lambda: ix.reduce(i=7), delay=0.02)
    ix.collect()  # a call into the module performs releases queued without the GIL
    if stopped and sys.getrefcount(probe) > base:
        break
else:
    raise AssertionError("the interrupt never landed inside the reduce")

# The members are the matching objects, and every attribute answers for them.
kept = [o for o in objs if o.i == 7]
consistent(ix, kept)
for j in range(0, WIDE, 3):
    low = {id(o) for o in kept if getattr(o, f"a{j}") < 500}
    assert {id(o) for o in ix.reduced_query(Q.lt(f"a{j}", 500)).collect()} == low
    assert {id(o) for o in ix.reduced_query(Q.not_(Q.lt(f"a{j}", 500))).collect()} == {id(o) for o in kept} - low

# A removed object changed while out, then added again: found by its new
# values only.
back = next(o for o in objs if o.i != 7 and o is not probe)
back.a0 = 5000
back.tags = ["back"]
ix.add_object(back)
consistent(ix, kept + [back])
assert ix.get_by_attribute(a0=5000) == [back]
assert ix.get_by_attribute(tags="back") == [back]

# New objects are found by their own values only.
late = [Indexable(i=7, s="late", tags=["late"], a1=-1, owner=None) for _ in range(100)]
ix.add_object_many(late)
consistent(ix, kept + [back] + late)
assert {id(o) for o in ix.get_by_attribute(a1=-1)} == {id(o) for o in late}

# Another reduction completes the removal: the objects that left are released.
ix.reduce()
consistent(ix, kept + [back] + late)
ix.collect()
assert sys.getrefcount(probe) == base, (sys.getrefcount(probe), base)
"""
    )


def test_a_handler_that_does_not_raise_lets_the_operations_finish():
    run_script(
        INTERRUPT_PRELUDE
        + """
calls = []
signal.signal(signal.SIGINT, lambda signum, frame: calls.append(signum))
objs = make(3 * STEP)
ix = Index()
assert not interrupted(lambda: ix.add_object_many(objs))
consistent(ix, objs)
assert not interrupted(lambda: ix.reduce(i=7), delay=0.0)
consistent(ix, [o for o in objs if o.i == 7])
other = Index()
assert not interrupted(lambda: other.union_with(ix), delay=0.0)
consistent(other, [o for o in objs if o.i == 7])
assert len(calls) == 3, calls
"""
    )
