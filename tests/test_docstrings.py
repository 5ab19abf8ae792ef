"""The docstrings: every public class, method and function of the module has
one, help() shows it, and the stub package carries the same text (editors
show the stubs' docstrings, help() the module's)."""

import ast
import pydoc
import types
from pathlib import Path

import pytest

import Quillon

STUBS = Path(__file__).resolve().parents[1] / "src" / "Quillon-stubs" / "__init__.pyi"

# Methods the module defines itself; the interpreter's slot wrappers
# (__len__, __iter__, __and__, ...) and __new__ carry the interpreter's own
# docstrings.
OWN_METHODS = (types.MethodDescriptorType, types.ClassMethodDescriptorType, types.BuiltinFunctionType,
               staticmethod)


def documented():
    """(qualified name, object) of each public class, function and method."""
    out = []
    for name in Quillon.__all__:
        obj = getattr(Quillon, name)
        out.append((name, obj))
        if isinstance(obj, type):
            for member, value in vars(obj).items():
                if isinstance(value, OWN_METHODS) and member != "__new__" and not (
                        member.startswith("_") and not member.startswith("__")):
                    out.append((f"{name}.{member}", getattr(obj, member)))
    return out


def stub_docstrings():
    """{qualified name: docstring} of the stub module's classes, functions and methods."""
    tree = ast.parse(STUBS.read_text())
    out = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            out[node.name] = ast.get_docstring(node)
        if isinstance(node, ast.ClassDef):
            for f in node.body:
                if isinstance(f, ast.FunctionDef):
                    out[f"{node.name}.{f.name}"] = ast.get_docstring(f)
    return out


@pytest.mark.parametrize("name, obj", documented(), ids=[n for n, _ in documented()])
def test_each_has_a_docstring_equal_to_the_stubs(name, obj):
    doc = obj.__doc__
    assert doc and doc.strip(), name
    first = doc.splitlines()[0]
    assert first.strip() and first.rstrip().endswith((".", ")")), (name, first)
    assert stub_docstrings().get(name) == doc, name


def test_every_public_name_is_covered():
    names = {n for n, _ in documented()}
    # The classes, their query builders and the main methods: a change in how
    # the table above finds them would shrink it silently.
    assert {"Index", "Indexable", "FilteredIndex", "PyQueryExpr", "sum_as_string", "Index.collect",
            "Index.add_object_many", "FilteredIndex.rebase", "PyQueryExpr.in_", "Index.__class_getitem__",
            "Indexable.__setstate__"} <= names
    assert len(names) == 46


@pytest.mark.parametrize("cls", [Quillon.Index, Quillon.FilteredIndex, Quillon.Indexable, Quillon.PyQueryExpr],
                         ids=lambda c: c.__name__)
def test_help_shows_the_class_and_each_method(cls):
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert cls.__doc__.splitlines()[0] in text
    for name, value in vars(cls).items():
        if isinstance(value, OWN_METHODS) and not name.startswith("_"):
            assert getattr(cls, name).__doc__.splitlines()[0] in text, name
