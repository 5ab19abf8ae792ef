"""The Python surface added around the registered API: query operators, the
container protocol of Index and FilteredIndex, Index.remove / discard /
reduce_query, weak references, copy and pickle, Quillon.__version__, the
stub entries, and the user's guide (docs/guide.md), whose examples run here.

A hypothesis state machine drives removal, discarding, in-place reduction,
len / iter / `in`, assignment, views, union and bulk loading together against
a plain-Python model (the query model of test_queries.py).

Run with the built module on the path:
    PYTHONPATH=<build dir> /usr/bin/python3 -m pytest -q tests/test_surface.py
"""

import ast
import copy
import doctest
import gc
import importlib.metadata
import os
import pathlib
import pickle
import re
import threading
import weakref

import pytest
from hypothesis import HealthCheck, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, rule

import Quillon
from Quillon import FilteredIndex, Index, Indexable, PyQueryExpr as Q
from Quillon._internal import InternalFailure
from test_differential import (
    assignments,
    build,
    filter_kw,
    filters,
    populations,
    resolve,
    resolve_query,
    stored_atoms,
    trees,
)
from test_queries import atoms, attr_of, expected, matches, same_objects, to_expr

ROOT = pathlib.Path(__file__).resolve().parent.parent
SANITIZED = bool(os.environ.get("QUILLON_SANITIZED"))


def index_of(objs):
    ix = Index()
    ix.add_object_many(objs)
    return ix


def found(source, q):
    return source.reduced_query(to_expr(q)).collect()


def released():
    """Drops the references the engine released without the GIL."""
    gc.collect()
    Quillon.sum_as_string(0, 0)


# ------------------------------------------------------------ query operators

A, B, C, D = Q.eq("a", 1), Q.gt("b", 2), Q.starts_with("c", "x"), Q.in_("d", [1, "y"])

OPERATOR_TREES = [
    ("a & b", lambda: A & B, lambda: Q.and_(A, B)),
    ("a | b", lambda: A | B, lambda: Q.or_(A, B)),
    ("~a", lambda: ~A, lambda: Q.not_(A)),
    ("~~a", lambda: ~~A, lambda: Q.not_(Q.not_(A))),
    ("a & b & c", lambda: A & B & C, lambda: Q.and_(A, B, C)),
    ("a & (b & c)", lambda: A & (B & C), lambda: Q.and_(A, B, C)),
    ("(a & b) & (c & d)", lambda: (A & B) & (C & D), lambda: Q.and_(A, B, C, D)),
    ("a | b | c | d", lambda: A | B | C | D, lambda: Q.or_(A, B, C, D)),
    ("and_(a, b) & c", lambda: Q.and_(A, B) & C, lambda: Q.and_(A, B, C)),
    ("and_() & a", lambda: Q.and_() & A, lambda: Q.and_(A)),
    ("(a & b) | c", lambda: (A & B) | C, lambda: Q.or_(Q.and_(A, B), C)),
    ("a & (b | c)", lambda: A & (B | C), lambda: Q.and_(A, Q.or_(B, C))),
    ("(a | b) & (c | d)", lambda: (A | B) & (C | D), lambda: Q.and_(Q.or_(A, B), Q.or_(C, D))),
    ("~(a & b) & c", lambda: ~(A & B) & C, lambda: Q.and_(Q.not_(Q.and_(A, B)), C)),
    ("a & ~b | c", lambda: A & ~B | C, lambda: Q.or_(Q.and_(A, Q.not_(B)), C)),
]


@pytest.mark.parametrize("name, op_tree, builder_tree", OPERATOR_TREES, ids=[t[0] for t in OPERATOR_TREES])
def test_operators_build_the_builders_trees(name, op_tree, builder_tree):
    # The operands' values are shared by both trees, so equal reprs mean
    # equal trees (the repr shows every node, value and address).
    assert repr(op_tree()) == repr(builder_tree())


def test_operators_leave_their_operands_unchanged():
    a, b = Q.and_(A, B), Q.or_(C)
    before = repr(a), repr(b)
    a & b, a | b, ~a, b & a
    assert (repr(a), repr(b)) == before


@pytest.mark.parametrize("other", [1, True, None, "a", [A], Index(), Indexable(a=1)], ids=repr)
@pytest.mark.parametrize("op", ["&", "|"])
def test_operators_refuse_what_is_not_a_query(op, other):
    with pytest.raises(TypeError):
        eval(f"A {op} other")
    with pytest.raises(TypeError):
        eval(f"other {op} A")


def test_operator_trees_answer_as_the_builders_trees():
    objs = [Indexable(a=i % 3, b=i % 5, c="x" * (i % 2)) for i in range(30)]
    ix = index_of(objs)
    for op_tree, builder_tree in [
        (Q.eq("a", 1) & Q.gt("b", 2), Q.and_(Q.eq("a", 1), Q.gt("b", 2))),
        (~Q.eq("a", 1) | Q.starts_with("c", "x"), Q.or_(Q.not_(Q.eq("a", 1)), Q.starts_with("c", "x"))),
    ]:
        assert ix.reduced_query(op_tree).collect() == ix.reduced_query(builder_tree).collect() != []


# ------------------------------------------------------ container protocol


@pytest.fixture
def pets():
    owner = Indexable(name="ann")
    objs = [Indexable(name=n, age=a, tags=t, owner=owner) for n, a, t in
            [("rex", 3, ["dog"]), ("tom", 11, ["cat"]), ("kit", 1, ["cat", "young"]), ("max", 8, [])]]
    return objs


def sources(objs):
    """An Index and views over it, each with the objects it holds."""
    ix = index_of(objs)
    return [
        ("index", ix, objs),
        ("view", ix.reduced_query(Q.eq("tags", "cat")), [o for o in objs if "cat" in o.tags]),
        ("empty view", ix.reduced(name="nobody"), []),
        ("empty index", Index(), []),
    ]


def test_len_iter_contains_bool_agree_with_collect(pets):
    outsider = Indexable(name="rex", age=3)
    for name, source, held in sources(pets):
        assert len(source) == len(held) == len(source.collect()), name
        assert bool(source) is bool(held), name
        assert list(source) == source.collect(), name  # the same objects, in the same order
        assert same_objects(list(source), held), name
        for o in pets:
            assert (o in source) is any(o is h for h in held), name
        # Equal values do not make an object a member; neither does anything else.
        for other in [outsider, Indexable(), 1, "rex", None, Q.eq("name", "rex"), source]:
            assert other not in source, name


def test_membership_of_subclass_instances():
    class Pet(Indexable):
        pass

    p = Pet(name="rex")
    ix = index_of([p])
    assert p in ix and len(ix) == 1 and list(ix) == [p]


def test_iteration_is_a_snapshot_that_survives_removal(pets):
    ix = index_of(pets)
    seen = []
    for o in ix:
        ix.remove(o)
        seen.append(o)
    assert same_objects(seen, pets)
    assert len(ix) == 0 and not ix and list(ix) == []


def test_views_agree_with_collect_after_their_index_changes(pets):
    ix = index_of(pets)
    view = ix.reduced()
    ix.remove(pets[0])
    ix.reduce(name="tom")
    # Whatever a view lists for objects its index dropped, len, iteration and
    # collect agree, and `in` never claims an object its index dropped.
    assert len(view) == len(view.collect()) and list(view) == view.collect()
    assert [o in view for o in pets] == [False, True, False, False]


# --------------------------------------------------------------------- removal


def value_queries():
    child = Indexable(name="rex", n=1)
    obj = Indexable(i=7, f=2.5, s="hello", b=True, none=None, tags=["x", 1, ("deep",)], pet=child,
                    pets=[Indexable(name="kit")])
    queries = [("eq", "i", 7), ("gt", "f", 2), ("starts_with", "s", "he"), ("eq", "b", True), ("eq", "none", None),
               ("eq", "tags", "x"), ("eq", "tags", 1), ("eq", "pet", child), ("eq", "pet.name", "rex"),
               ("eq", "pets.name", "kit"), ("ne", "i", 0), ("not_", ("eq", "i", 0))]
    return obj, queries


def test_remove_takes_every_value_of_the_object_out():
    obj, queries = value_queries()
    twin, _ = value_queries()
    twin.pet = obj.pet  # shares the child
    ix = index_of([obj, twin])
    for q in queries:
        assert same_objects(found(ix, q), [obj] + ([twin] if matches(twin, q) else [])), q
    ix.remove(obj)
    assert ix.collect() == [twin] and len(ix) == 1 and obj not in ix
    for q in queries:
        assert found(ix, q) == ([twin] if matches(twin, q) else []), q


def test_remove_and_discard_of_non_members():
    a, b = Indexable(x=1), Indexable(x=1)
    ix = index_of([a])
    with pytest.raises(KeyError) as e:
        ix.remove(b)
    assert e.value.args == (b,)
    assert ix.discard(b) is None and ix.collect() == [a]
    assert ix.remove(a) is None
    with pytest.raises(KeyError):
        ix.remove(a)  # not twice
    ix.discard(a)
    assert len(ix) == 0


@pytest.mark.parametrize("method", ["remove", "discard"])
@pytest.mark.parametrize("bad", [1, None, "x", Q.eq("a", 1)], ids=repr)
def test_remove_and_discard_refuse_what_is_not_an_indexable(method, bad):
    with pytest.raises(TypeError, match="obj"):
        getattr(Index(), method)(bad)


def test_remove_acts_on_this_index_only_and_later_assignments_skip_it():
    a, b = Indexable(x=1, tags=["t"]), Indexable(x=2, tags=["t"])
    first, second = index_of([a, b]), index_of([a, b])
    first.remove(a)
    a.x = 5
    a.tags = ["u"]
    assert first.get_by_attribute(x=5) == [] and found(first, ("eq", "tags", "u")) == []
    assert found(first, ("eq", "tags", "t")) == [b]
    assert second.get_by_attribute(x=5) == [a] and found(second, ("eq", "tags", "u")) == [a]
    # Added again, it is found by its current values, and by no value it had
    # when it was removed.
    first.add_object(a)
    assert first.get_by_attribute(x=5) == [a] and a in first and len(first) == 2
    assert first.get_by_attribute(x=1) == [] and found(first, ("eq", "tags", "t")) == [b]


def test_remove_releases_the_object_and_the_children_only_it_held(refcount):
    only = Indexable(name="only")
    in_list = Indexable(name="in list", toy=Indexable(name="ball"))
    shared = Indexable(name="shared")
    obj = Indexable(pet=only, pets=[in_list, shared])
    # Keeps every attribute index on the way in use, so nothing is dropped wholesale.
    keeper = Indexable(pet=shared, pets=[Indexable(name="other", toy=Indexable(name="bat"))])
    before = refcount(obj)
    ix = index_of([obj, keeper])
    watched = [weakref.ref(o) for o in (obj, only, in_list, in_list.toy)]
    ix.remove(obj)
    released()
    assert refcount(obj) == before
    del obj, only, in_list
    released()
    assert [w() for w in watched] == [None] * 4  # no nested index keeps them
    assert found(ix, ("eq", "pets.name", "shared")) == []
    assert found(ix, ("eq", "pets.toy.name", "bat")) == [keeper]
    assert found(ix, ("eq", "pet.name", "shared")) == [keeper]
    shared.name = "renamed"
    assert found(ix, ("eq", "pet.name", "renamed")) == [keeper]


def test_remove_of_objects_that_refer_to_themselves_and_each_other():
    a = Indexable(name="a")
    b = Indexable(name="b", peer=a)
    a.me, a.peer = a, b
    ix = index_of([a, b])
    ix.remove(a)
    assert ix.collect() == [b]
    assert found(ix, ("eq", "peer.name", "a")) == [b]
    assert found(ix, ("eq", "me.name", "a")) == []
    ix.add_object(a)
    assert found(ix, ("eq", "me.name", "a")) == [a] and found(ix, ("eq", "peer.name", "b")) == [a]


@pytest.mark.parametrize("path", ["pet.toy.name", "pets.toy.name"])
def test_a_child_held_by_another_holder_stays_found_through_it(path):
    kid = Indexable(name="kid", toy=Indexable(name="ball"))
    a, b = Indexable(k=1, pet=kid, pets=[kid]), Indexable(k=2, pet=kid, pets=(1, kid))
    ix = index_of([a, b])
    ix.remove(a)
    assert found(ix, ("eq", path, "ball")) == [b]
    kid.toy.name = "bat"  # the child stays current
    assert found(ix, ("eq", path, "bat")) == [b]
    ix.remove(b)
    assert found(ix, ("eq", path, "bat")) == [] and len(ix) == 0
    ix.add_object(a)
    assert found(ix, ("eq", path, "bat")) == [a]


def test_removing_a_member_that_is_also_a_nested_value_keeps_the_paths():
    child = Indexable(name="rex")
    holder = Indexable(pet=child)
    ix = index_of([child, holder])
    ix.remove(child)
    assert ix.collect() == [holder]
    assert found(ix, ("eq", "pet.name", "rex")) == [holder]
    assert found(ix, ("eq", "name", "rex")) == []


def test_reduce_query_narrows_in_place():
    objs = [Indexable(i=i, tags=[i % 3, "t"], pet=Indexable(n=i % 2)) for i in range(20)]
    ix = index_of(objs)
    q = Q.gt("i", 4) & ~Q.eq("tags", 0) & Q.eq("pet.n", 1)
    want = ix.reduced_query(q).collect()
    assert ix.reduce_query(q) is None
    assert ix.collect() == want and len(ix) == len(want) > 0
    assert same_objects(found(ix, ("eq", "tags", "t")), want)
    assert found(ix, ("eq", "pet.n", 0)) == []
    with pytest.raises(TypeError, match="query"):
        ix.reduce_query({"i": 1})


def test_reduce_query_that_fails_changes_nothing_and_poisons_nothing():
    objs = [Indexable(i=i) for i in range(5)]
    ix = index_of(objs)
    with pytest.raises(InternalFailure, match="not yet implemented"):
        ix.reduce_query(Q.gt("i", 0) & Q.bt("i", "x", 3))
    assert same_objects(ix.collect(), objs)
    extra = Indexable(i=9)
    ix.add_object(extra)
    objs[0].i = 7
    ix.reduce_query(Q.ge("i", 7))
    assert same_objects(ix.collect(), [objs[0], extra])


def test_removal_runs_beside_other_threads():
    """Threads removing, re-adding, assigning and reading one index; each
    thread owns its objects, so the end state is known. A hang fails the join."""
    ix = Index()
    groups = [[Indexable(g=g, i=i, tags=[i, "t"], pet=Indexable(n=i)) for i in range(30)] for g in range(4)]
    for group in groups:
        ix.add_object_many(group)
    errors = []

    def work(g):
        try:
            for round_ in range(15):
                for o in groups[g]:
                    ix.remove(o) if o.i % 2 == round_ % 2 else ix.discard(o)
                    o.i = o.i + 100
                    assert o not in ix and len(ix) >= 0
                ix.add_object_many(groups[g])
                for o in groups[g]:
                    o.i = o.i - 100
                    assert o in ix
        except BaseException as e:
            errors.append(e)

    threads = [threading.Thread(target=work, args=(g,)) for g in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not any(t.is_alive() for t in threads) and not errors
    everything = [o for group in groups for o in group]
    assert same_objects(ix.collect(), everything) and len(ix) == len(everything)
    for i in (0, 7, 29):
        assert same_objects(found(ix, ("eq", "i", i)), [group[i] for group in groups])
        assert same_objects(found(ix, ("eq", "pet.n", i)), [group[i] for group in groups])


# --------------------------------------------------------- weak references


def test_weak_references_to_indexables_and_indexes():
    class Sub(Indexable):
        pass

    for make in [Indexable, lambda: Sub(a=1), Index]:
        obj = make()
        calls = []
        ref = weakref.ref(obj, calls.append)
        assert ref() is obj
        del obj
        gc.collect()
        assert ref() is None and calls == [ref]


def test_weak_reference_caches_and_reused_objects():
    cache = weakref.WeakKeyDictionary()
    values = weakref.WeakValueDictionary()
    objs = [Indexable(i=i) for i in range(600)]  # beyond the free list's 511 slots
    for o in objs:
        cache[o] = o.i
        values[o.i] = o
    ix = index_of(objs[:10])
    del objs, o
    gc.collect()
    assert sorted(cache.values()) == list(range(10)) and sorted(values) == list(range(10))
    # New objects reuse the released memory, never the released weak references.
    fresh = [Indexable() for _ in range(600)]
    assert all(weakref.getweakrefcount(o) == 0 for o in fresh)
    ix.reduce(i=3)
    released()
    assert list(values) == [3]


def test_an_index_weak_reference_dies_while_its_views_live():
    ix = index_of([Indexable(a=1)])
    view = ix.reduced()
    ref = weakref.ref(ix)
    del ix
    gc.collect()
    assert ref() is None and len(view.collect()) == 1


# ---------------------------------------------------------- copy and pickle


class Pet(Indexable):
    """A module-level subclass, so pickle can find it."""


def attributes(obj):
    """The attributes as a dict, in the object's order (what copy and pickle carry)."""
    return obj.__reduce__()[2]


def test_copy_gives_a_new_object_with_the_same_attributes_in_no_index():
    tags = ["a", "b"]
    obj = Indexable(i=1, s="x", tags=tags, none=None)
    ix = index_of([obj])
    dup = copy.copy(obj)
    assert type(dup) is Indexable and dup is not obj and dir(dup) == dir(obj)
    assert attributes(dup) == attributes(obj) and dup.tags is tags  # shallow
    assert dup not in ix and len(ix) == 1
    dup.i = 2
    assert ix.get_by_attribute(i=2) == [] and obj.i == 1


def test_deepcopy_copies_values_and_keeps_sharing_and_cycles():
    shared = ["s"]
    child = Indexable(name="kid", toys=shared)
    obj = Indexable(a=shared, b=shared, child=child, pair=(child, 1))
    obj.me = obj
    dup = copy.deepcopy(obj)
    assert dup.a == shared and dup.a is not shared and dup.a is dup.b
    assert dup.child is not child and dup.child.name == "kid" and dup.child.toys is dup.a
    assert dup.pair[0] is dup.child and dup.me is dup


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_pickle_round_trip_of_indexables(protocol):
    child = Indexable(name="kid")
    obj = Pet(i=-(2**63), f=2.5, s="héllo", b=False, none=None, tags=["a", 1, (2,)], child=child)
    obj.me = obj
    back = pickle.loads(pickle.dumps(obj, protocol))
    assert type(back) is Pet and dir(back) == dir(obj) and repr(back) == repr(obj)
    assert (back.i, back.f, back.s, back.b, back.none, back.tags) == (obj.i, obj.f, obj.s, obj.b, None, obj.tags)
    assert back.child.name == "kid" and back.me is back


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_pickled_indexes_share_their_objects_and_answer_the_same_queries(protocol):
    owner = Indexable(name="ann")
    objs = [Indexable(i=i, tags=[i % 2], owner=owner) for i in range(6)]
    first, second = index_of(objs), index_of(objs[::2])
    objs[0].index = first  # an object that refers to its own index
    first_back, second_back, objs_back = pickle.loads(pickle.dumps((first, second, objs), protocol))
    assert type(first_back) is Index and objs_back[0].index is first_back
    assert same_objects(first_back, objs_back) and same_objects(second_back, objs_back[::2])
    assert len({id(o.owner) for o in objs_back}) == 1
    for q in [("eq", "tags", 1), ("eq", "owner.name", "ann"), ("gt", "i", 2)]:
        assert sorted(o.i for o in found(first_back, q)) == sorted(o.i for o in found(first, q)), q
    objs_back[1].i = 100  # the loaded index follows its objects
    assert first_back.get_by_attribute(i=100) == [objs_back[1]] and first.get_by_attribute(i=100) == []


def test_a_pickle_loads_in_a_fresh_interpreter(run_python):
    data = pickle.dumps((index_of([Indexable(i=1, tags=["t"]), Indexable(i=2)]), Indexable(x="y")))
    proc = run_python(f"""
        import pickle
        from Quillon import PyQueryExpr as Q
        ix, obj = pickle.loads(bytes.fromhex({data.hex()!r}))
        print(len(ix), ix.reduced_query(Q.eq("tags", "t")).collect()[0].i, obj.x)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["2", "1", "y"]


def test_copying_indexes():
    obj = Indexable(i=1, tags=["t"])
    ix = index_of([obj])
    obj.home = ix
    shallow = copy.copy(ix)
    assert type(shallow) is Index and shallow is not ix and shallow.collect() == [obj]
    deep = copy.deepcopy(ix)
    (dup,) = deep.collect()
    assert dup is not obj and dup.home is deep and dup.tags == ["t"] and dup.tags is not obj.tags
    dup.i = 2
    assert deep.get_by_attribute(i=2) == [dup] and ix.get_by_attribute(i=2) == []


def test_views_refuse_to_be_pickled_or_copied():
    view = index_of([Indexable(a=1)]).reduced()
    for action in [pickle.dumps, copy.copy, copy.deepcopy]:
        with pytest.raises(TypeError, match="rebase"):
            action(view)


def test_rebuild_functions_refuse_other_types():
    from Quillon._internal import rebuild_index, rebuild_indexable

    with pytest.raises(TypeError):
        rebuild_indexable(int)
    with pytest.raises(TypeError):
        rebuild_index([1])
    assert type(rebuild_indexable(Pet)) is Pet and repr(rebuild_indexable()) == "<Indexable with 0 attributes>"


# -------------------------------------------------------------------- version


def test_version_is_the_projects():
    meson = re.search(r"version:\s*'([^']+)'", (ROOT / "meson.build").read_text()).group(1)
    pyproject = re.search(r'^version = "([^"]+)"', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
    assert Quillon.__version__ == meson == pyproject
    assert "__version__" not in Quillon.__all__


def test_version_matches_the_installed_metadata():
    try:
        installed = importlib.metadata.version("Quillon")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("Quillon is not installed as a package")
    assert Quillon.__version__ == installed


# ------------------------------------------------- signatures and the stubs

ADDED_SIGNATURES = [
    (Index, "remove", "($self, obj)"),
    (Index, "discard", "($self, obj)"),
    (Index, "reduce_query", "($self, query)"),
    (Index, "__reduce__", "($self, /)"),
    (Index, "__deepcopy__", "($self, memo, /)"),
    (FilteredIndex, "__reduce__", "($self, /)"),
    (Indexable, "__reduce__", "($self, /)"),
    (Indexable, "__setstate__", "($self, state, /)"),
]


@pytest.mark.parametrize("cls, name, signature", ADDED_SIGNATURES, ids=lambda x: getattr(x, "__name__", x))
def test_added_methods_have_text_signatures_beside_the_prose(cls, name, signature):
    method = vars(cls)[name]
    assert method.__text_signature__ == signature and method.__doc__ and "\n--\n" not in method.__doc__


def stub_tree():
    return ast.parse((ROOT / "src" / "Quillon-stubs" / "__init__.pyi").read_text())


def test_stubs_list_the_additions_and_runtime_has_every_stub_name():
    tree = stub_tree()
    classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    names = {c: {f.name for f in node.body if isinstance(f, ast.FunctionDef)} for c, node in classes.items()}
    assert {"remove", "discard", "reduce_query", "__len__", "__iter__", "__contains__", "__bool__"} <= names["Index"]
    assert {"__len__", "__iter__", "__contains__", "__bool__"} <= names["FilteredIndex"]
    assert {"__and__", "__or__", "__invert__"} <= names["PyQueryExpr"]
    module_names = {t.id for n in tree.body if isinstance(n, ast.AnnAssign) for t in [n.target]}
    assert "__version__" in module_names
    for cls, members in names.items():
        for member in members - {"__init__", "__getattr__", "__setattr__"}:
            assert hasattr(getattr(Quillon, cls), member), f"{cls}.{member}"


# ---------------------------------------------------------- the user's guide

GUIDE = ROOT / "docs" / "guide.md"


def guide_sections():
    """(title, text) of each "## " section of the guide; each runs on its own."""
    parts = re.split(r"^## ", GUIDE.read_text(), flags=re.M)
    return [(p.splitlines()[0].strip(), p) for p in parts[1:]]


@pytest.mark.parametrize("title, text", guide_sections(), ids=[t for t, _ in guide_sections()])
def test_guide_examples_run(title, text):
    parser = doctest.DocTestParser()
    test = parser.get_doctest(text, {}, title, str(GUIDE), 0)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    out = []
    runner.run(test, out=out.append)
    assert runner.failures == 0, "".join(out)
    if "```python" in text:
        assert test.examples, f"section {title!r} shows code that does not run"


def test_every_guide_example_is_a_doctest():
    # Code blocks in the guide are doctest sessions (">>>"), so none escapes the run.
    blocks = re.findall(r"```(\w*)\n(.*?)```", GUIDE.read_text(), flags=re.S)
    assert blocks
    for lang, body in blocks:
        if lang in ("python", "pycon"):
            assert body.lstrip().startswith(">>>"), body[:60]


# ------------------------------------------------------------ the state machine

SETTINGS = dict(deadline=None, database=None, suppress_health_check=list(HealthCheck))


class SurfaceMachine(RuleBasedStateMachine):
    """Two indexes and their views against a model: each index is a list of
    the objects it holds; queries are answered by test_queries.matches over
    those objects' current attributes."""

    @initialize(pop=populations())
    def setup(self, pop):
        self.children, self.objs = build(*pop)
        self.pool = stored_atoms(*pop)
        self.everything = self.objs + self.children  # children may be members too
        self.indexes = [Index(), Index()]
        self.model = [[], []]
        self.views = []  # (view, index number, selected, dropped from the index since)

    def is_member(self, k, o):
        return any(o is m for m in self.model[k])

    def drop(self, k, keep):
        gone = [o for o in self.model[k] if not any(o is m for m in keep)]
        self.model[k] = list(keep)
        for view, vk, selected, dropped in self.views:
            if vk == k:
                dropped.extend(gone)

    def query(self, data):
        return resolve_query(data.draw(trees(2, self.pool)), self.children)

    @rule(k=st.integers(0, 1), i=st.integers(0, 11))
    def add(self, k, i):
        o = self.everything[i % len(self.everything)]
        self.indexes[k].add_object(o)
        if not self.is_member(k, o):
            self.model[k].append(o)

    @rule(k=st.integers(0, 1), picks=st.lists(st.integers(0, 11), max_size=6))
    def add_many(self, k, picks):
        objs = [self.everything[i % len(self.everything)] for i in picks]
        self.indexes[k].add_object_many(objs)
        for o in objs:
            if not self.is_member(k, o):
                self.model[k].append(o)

    @rule(k=st.integers(0, 1), i=st.integers(0, 11), quiet=st.booleans())
    def remove(self, k, i, quiet):
        o = self.everything[i % len(self.everything)]
        member = self.is_member(k, o)
        if quiet:
            self.indexes[k].discard(o)
        elif member:
            self.indexes[k].remove(o)
        else:
            with pytest.raises(KeyError):
                self.indexes[k].remove(o)
        if member:
            self.drop(k, [m for m in self.model[k] if m is not o])

    @rule(k=st.integers(0, 1), i=st.integers(0, 11), steps=assignments())
    def change_while_out(self, k, i, steps):
        """Remove, assign, add back: values from before the removal must not linger."""
        o = self.everything[i % len(self.everything)]
        if not self.is_member(k, o):
            return
        before = [("eq", name, a) for name, v in attributes(o).items() for a in atoms(v)]
        self.indexes[k].remove(o)
        for _, attr, spec in steps[:2]:
            setattr(o, attr, resolve(spec, self.children))
        self.indexes[k].add_object(o)
        for view, vk, selected, dropped in self.views:
            if vk == k:
                dropped.append(o)
        for q in before:
            assert same_objects(found(self.indexes[k], q), expected(self.model[k], q)), q

    @rule(steps=assignments())
    def assign(self, steps):
        for (kind, i), attr, spec in steps[:3]:
            target = self.children[i] if kind == "child" else self.objs[i % len(self.objs)]
            setattr(target, attr, resolve(spec, self.children))

    @rule(k=st.integers(0, 1), data=st.data())
    def reduce_query(self, k, data):
        q = self.query(data)
        keep = expected(self.model[k], q)
        self.indexes[k].reduce_query(to_expr(q))
        self.drop(k, keep)

    @rule(k=st.integers(0, 1), spec=filters)
    def reduce(self, k, spec):
        kw = filter_kw(spec, self.objs)
        keep = [o for o in self.model[k] if all(matches(o, ("eq", p, v)) for p, v in kw.items())]
        self.indexes[k].reduce(**kw)
        self.drop(k, keep)

    @rule(k=st.integers(0, 1))
    def union(self, k):
        self.indexes[k].union_with(self.indexes[1 - k])
        for o in self.model[1 - k]:
            if not self.is_member(k, o):
                self.model[k].append(o)

    @rule(k=st.integers(0, 1), data=st.data())
    def make_view(self, k, data):
        q = self.query(data)
        view = self.indexes[k].reduced_query(to_expr(q))
        selected = expected(self.model[k], q)
        assert same_objects(view.collect(), selected), q
        self.views.append((view, k, selected, []))
        del self.views[:-3]

    @rule(k=st.integers(0, 1), data=st.data())
    def ask(self, k, data):
        q = self.query(data)
        assert same_objects(found(self.indexes[k], q), expected(self.model[k], q)), q

    @invariant()
    def containers_agree_with_the_model(self):
        if not hasattr(self, "indexes"):
            return
        for ix, members in zip(self.indexes, self.model):
            listed = ix.collect()
            assert same_objects(listed, members)
            assert len(ix) == len(members) and bool(ix) is bool(members)
            assert list(ix) == listed
            for o in self.everything:
                assert (o in ix) is any(o is m for m in members)
        for view, k, selected, dropped in self.views:
            assert len(view) == len(view.collect()) and list(view) == view.collect()
            for o in self.everything:
                chosen = any(o is s for s in selected)
                if not chosen:
                    assert o not in view
                elif not any(o is d for d in dropped):
                    assert o in view


TestSurfaceMachine = SurfaceMachine.TestCase
TestSurfaceMachine.settings = settings(
    max_examples=25 if SANITIZED else 120, stateful_step_count=25, **SETTINGS
)
