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


@pytest.mark.parametrize("reuse", [False, True], ids=["after reduce", "after id reuse"])
@pytest.mark.parametrize("maker", list(VIEW_MAKERS), ids=list(VIEW_MAKERS))
def test_view_made_before_a_reduce_returns_only_objects_it_selected(maker, reuse):
    ix, keep, gone = stale_setup()
    view = VIEW_MAKERS[maker](ix)
    selected = view.collect()
    ix.reduce(user="root")
    if reuse:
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
