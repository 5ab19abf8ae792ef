"""An object that reaches itself through a list, tuple or set element is a
cycle like a direct self-reference: indexing stops at it instead of creating
nested levels without end (found by the fuzzer; it used to run forever)."""

import subprocess
import sys
import textwrap

import pytest

from Quillon import Index, Indexable, PyQueryExpr as Q

SHAPES = {
    "list": lambda o: [o],
    "tuple": lambda o: (o, 7),
    "set": lambda o: {o},
    "nested list": lambda o: [[o]],
}


def _run_isolated(code):
    """Runs code in a fresh interpreter; a hang shows as a timeout failure."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr


@pytest.mark.parametrize("path", ["add_object", "add_object_many", "assign after add"])
@pytest.mark.parametrize("shape", SHAPES)
def test_object_holding_itself_through_an_element(shape, path):
    _run_isolated(
        f"""
        from Quillon import Index, Indexable, PyQueryExpr as Q
        wrap = {{"list": lambda o: [o], "tuple": lambda o: (o, 7), "set": lambda o: {{o}},
                "nested list": lambda o: [[o]]}}[{shape!r}]
        o = Indexable(n=1)
        index = Index()
        if {path!r} == "assign after add":
            index.add_object(o)
            o.c = wrap(o)
        else:
            o.c = wrap(o)
            getattr(index, {path!r})(o) if {path!r} == "add_object" else index.add_object_many([o])
        # Elements of a nested container are not found by queries (one level
        # of elements is unmasked), cyclic or not.
        expected = [] if {shape!r} == "nested list" else [o]
        assert index.reduced_query(Q.eq("c.n", 1)).collect() == expected
        assert index.reduced_query(Q.eq("n", 1)).collect() == [o]
        """
    )


def test_two_objects_holding_each_other_through_elements():
    a, b = Indexable(n="a"), Indexable(n="b")
    a.c, b.c = [b], (a,)
    index = Index()
    index.add_object_many([a, b])
    assert index.reduced_query(Q.eq("c.n", "b")).collect() == [a]
    assert index.reduced_query(Q.eq("c.n", "a")).collect() == [b]
    a.c = [b, "x"]  # reassigning inside the cycle keeps the index current
    assert index.reduced_query(Q.eq("c", "x")).collect() == [a]
    assert index.reduced_query(Q.eq("c.n", "b")).collect() == [a]
