"""Module surface: import, sum_as_string, the four classes, the internal-failure
class and the refusal of sub-interpreters."""

import importlib
import inspect
import sys
import weakref

import pytest

import Quillon
from Quillon._internal import InternalFailure

CLASSES = ["Index", "Indexable", "FilteredIndex", "PyQueryExpr"]

# Methods of each class in registration order, with their text signatures.
METHODS = {
    "Index": [
        ("collect", "($self)"),
        ("reduced", "($self, **kwargs)"),
        ("reduce", "($self, **kwargs)"),
        ("get_by_attribute", "($self, **kwargs)"),
        ("add_object_many", "($self, objs)"),
        ("add_object", "($self, py_ref)"),
        ("reduced_query", "($self, query)"),
        ("union_with", "($self, other)"),
    ],
    "FilteredIndex": [
        ("reduced", "($self, **kwargs)"),
        ("reduced_query", "($self, query)"),
        ("collect", "($self)"),
        ("rebase", "($self)"),
    ],
    "Indexable": [("__dir__", "($self)")],
    "PyQueryExpr": [
        ("eq", "(attr, value)"),
        ("ne", "(attr, value)"),
        ("gt", "(attr, value)"),
        ("ge", "(attr, value)"),
        ("le", "(attr, value)"),
        ("bt", "(attr, lower, upper)"),
        ("lt", "(attr, value)"),
        ("in_", "(attr, values)"),
        ("and_", "(*exprs)"),
        ("or_", "(*exprs)"),
        ("not_", "(exprs)"),
        ("starts_with", "(attr, value)"),
        ("ends_with", "(attr, value)"),
        ("contains", "(attr, value)"),
    ],
}


def instances():
    ix = Quillon.Index()
    return {
        "Index": ix,
        "Indexable": Quillon.Indexable(a=1),
        "FilteredIndex": ix.reduced(),
        "PyQueryExpr": Quillon.PyQueryExpr.eq("a", 1),
    }


# ------------------------------------------------------------------ the module


def test_import_twice_yields_the_same_module():
    again = importlib.import_module("Quillon")
    assert again is Quillon
    assert sys.modules["Quillon"] is Quillon


def test_reimport_after_removal_returns_the_cached_module_unchanged():
    saved = sys.modules.pop("Quillon")
    try:
        fresh = importlib.import_module("Quillon")
        assert fresh is saved
        assert fresh.__all__ == ["sum_as_string", *CLASSES]
        assert fresh.Index is saved.Index
    finally:
        sys.modules["Quillon"] = saved


def test_all_lists_the_five_names_in_registration_order():
    assert Quillon.__all__ == ["sum_as_string", "Index", "Indexable", "FilteredIndex", "PyQueryExpr"]
    for name in Quillon.__all__:
        assert hasattr(Quillon, name)


def test_module_attributes_are_added_in_registration_order():
    public = [name for name in vars(Quillon) if not name.startswith("_")]
    assert public == Quillon.__all__


def test_module_docstring_is_one_sentence_of_prose():
    assert isinstance(Quillon.__doc__, str) and Quillon.__doc__.strip()


# ----------------------------------------------------------------- sum_as_string


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((2, 3), {}, "5"),
        ((), {"a": 2, "b": 3}, "5"),
        ((2,), {"b": 3}, "5"),
        ((0, 0), {}, "0"),
        ((True, 1), {}, "2"),  # bool has __index__
        ((2**63, 2**63 - 1), {}, str(2**64 - 1)),
        ((2**64 - 1, 1), {}, "0"),  # computed in size_t, wraps around
    ],
)
def test_sum_as_string_values(args, kwargs, expected):
    assert sys.maxsize == 2**63 - 1, "these cases assume a 64-bit size_t"
    assert Quillon.sum_as_string(*args, **kwargs) == expected


def test_sum_as_string_accepts_objects_with_index():
    class Five:
        def __index__(self):
            return 5

    assert Quillon.sum_as_string(Five(), Five()) == "10"


@pytest.mark.parametrize(
    "args, kwargs, error, names",
    [
        ((-1, 1), {}, OverflowError, "a"),
        ((1, -1), {}, OverflowError, "b"),
        ((2**64, 0), {}, OverflowError, "a"),
        ((1.5, 1), {}, TypeError, "a"),
        ((1, "2"), {}, TypeError, "b"),
        ((1,), {}, TypeError, "b"),
        ((), {}, TypeError, "a"),
        ((1, 2, 3), {}, TypeError, None),
        ((1,), {"c": 2}, TypeError, None),
        ((1,), {"a": 2}, TypeError, None),  # given twice
    ],
)
def test_sum_as_string_argument_errors(args, kwargs, error, names):
    with pytest.raises(error) as info:
        Quillon.sum_as_string(*args, **kwargs)
    assert type(info.value) is error
    if names is not None:
        assert f"'{names}'" in str(info.value)


def test_sum_as_string_function_attributes():
    f = Quillon.sum_as_string
    assert f.__doc__ == "Formats the sum of two numbers as string."
    assert f.__text_signature__ == "(a, b)"
    assert str(inspect.signature(f)) == "(a, b)"
    assert f.__module__ == "Quillon"
    assert f.__name__ == "sum_as_string"
    assert f.__self__ is Quillon


# ----------------------------------------------------------------- the classes


@pytest.mark.parametrize("name", CLASSES)
def test_class_names_module_and_docstring(name):
    cls = getattr(Quillon, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    # Prose only: the signature line, where there is one, is __text_signature__.
    assert cls.__doc__ and cls.__doc__.strip() and "\n--\n" not in cls.__doc__


@pytest.mark.parametrize(
    "name, signature",
    [("Index", "()"), ("Indexable", "(*_args, **kwargs)"), ("FilteredIndex", None), ("PyQueryExpr", None)],
)
def test_class_text_signatures(name, signature):
    assert getattr(Quillon, name).__text_signature__ == signature


@pytest.mark.parametrize("cls_name", sorted(METHODS))
def test_method_text_signatures_beside_the_prose(cls_name):
    cls = getattr(Quillon, cls_name)
    for method, signature in METHODS[cls_name]:
        f = getattr(cls, method)
        assert f.__text_signature__ == signature, method
        assert f.__doc__ and "\n--\n" not in f.__doc__, method


@pytest.mark.parametrize("cls_name", ["Index", "FilteredIndex", "PyQueryExpr"])
def test_methods_are_registered_in_table_order(cls_name):
    expected = [m for m, _ in METHODS[cls_name]]
    own = [name for name in vars(getattr(Quillon, cls_name)) if name in expected]
    assert own == expected


# Methods added after the registered ones (test_surface.py covers them).
ADDED_INDEX_METHODS = ["remove", "discard", "reduce_query", "order_by", "counts"]
# Questions about the values held (test_ordering.py covers them).
ADDED_FILTERED_METHODS = ["order_by", "counts"]


def test_index_has_exactly_its_eight_methods():
    public = [name for name in vars(Quillon.Index) if not name.startswith("_")]
    assert public == [m for m, _ in METHODS["Index"]] + ADDED_INDEX_METHODS
    public = [name for name in vars(Quillon.FilteredIndex) if not name.startswith("_")]
    assert public == [m for m, _ in METHODS["FilteredIndex"]] + ADDED_FILTERED_METHODS


@pytest.mark.parametrize(
    "make",
    [
        lambda: Quillon.FilteredIndex(),
        lambda: Quillon.PyQueryExpr(),
        lambda: Quillon.Index(1),
        lambda: Quillon.Index(x=1),
        lambda: Quillon.Index(1, x=1),
    ],
    ids=["FilteredIndex()", "PyQueryExpr()", "Index(1)", "Index(x=1)", "Index(1, x=1)"],
)
def test_refused_construction(make):
    with pytest.raises(TypeError):
        make()


def test_index_constructs_empty():
    assert Quillon.Index().collect() == []


def test_indexable_can_be_subclassed():
    class Sub(Quillon.Indexable):
        pass

    s = Sub(a=1)
    assert isinstance(s, Quillon.Indexable)
    assert s.a == 1


@pytest.mark.parametrize("name", ["Index", "FilteredIndex", "PyQueryExpr"])
def test_other_classes_cannot_be_subclassed(name):
    base = getattr(Quillon, name)
    with pytest.raises(TypeError):
        type("Sub", (base,), {})


@pytest.mark.parametrize("name", ["FilteredIndex", "PyQueryExpr"])  # Index, Indexable: test_surface.py
def test_no_weak_references(name):
    obj = instances()[name]
    with pytest.raises(TypeError):
        weakref.ref(obj)


@pytest.mark.parametrize("name", ["Index", "FilteredIndex", "PyQueryExpr"])
def test_no_arbitrary_attributes(name):
    obj = instances()[name]
    with pytest.raises(AttributeError):
        obj.anything = 1
    assert not hasattr(obj, "__dict__")


# ------------------------------------------------------- internal failure class


def test_internal_failure_derives_directly_from_base_exception():
    assert InternalFailure.__bases__ == (BaseException,)
    assert not issubclass(InternalFailure, Exception)


def test_internal_failure_is_not_caught_by_except_exception():
    caught = None
    with pytest.raises(InternalFailure) as info:
        try:
            Quillon.Indexable(a=2**63)
        except Exception as e:  # must not catch it
            caught = e
    assert caught is None
    assert str(info.value).startswith("type checked: ")
    assert info.value.args == (str(info.value),)


def test_internal_failure_module_is_importable_by_name():
    import Quillon._internal as internal

    assert internal.InternalFailure is InternalFailure


# ---------------------------------------------------------- sub-interpreters


def test_second_interpreter_refuses_the_import(run_python):
    # A fresh process: creating a sub-interpreter changes process-wide
    # interpreter state, which the rest of the suite must not see.
    proc = run_python(
        """
        import os, sys, tempfile
        try:
            import _xxsubinterpreters as xi
        except ImportError:
            print("SKIP no _xxsubinterpreters")
            raise SystemExit(0)
        import Quillon
        out = tempfile.mktemp()
        interp = xi.create()
        xi.run_string(interp, f'''
        import sys
        sys.path[:0] = {sys.path!r}
        try:
            import Quillon
            r = "imported"
        except ImportError as e:
            r = "ImportError: " + str(e)
        except BaseException as e:
            r = type(e).__name__ + ": " + str(e)
        with open({out!r}, "w") as f:
            f.write(r)
        '''.replace("\\n        ", "\\n"))
        xi.destroy(interp)
        with open(out) as f:
            print(f.read())
        os.unlink(out)
        # The main interpreter keeps working.
        print(Quillon.sum_as_string(2, 3))
        """
    )
    assert proc.returncode == 0, proc.stderr
    if proc.stdout.startswith("SKIP"):
        pytest.skip("this interpreter has no _xxsubinterpreters module")
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("ImportError: ")
    assert "interpreter" in lines[0]
    assert lines[1] == "5"


def test_releases_without_the_gil_stay_deferred_after_a_sub_interpreter(run_python):
    # Regression: creating any sub-interpreter turns PyGILState_Check into
    # "always true"; an assignment (which runs the engine without the GIL)
    # then dropped the old list, and ran its elements' finalisers, without
    # the GIL: "Fatal Python error: PyThreadState_Get".
    proc = run_python(
        """
        try:
            import _xxsubinterpreters as xi
        except ImportError:
            print("SKIP no _xxsubinterpreters")
            raise SystemExit(0)
        import Quillon
        from Quillon import Index, Indexable
        xi.destroy(xi.create())
        finalised = []
        class Tracked:
            def __del__(self):
                finalised.append([i for i in range(100)])
        o = Indexable(tags=[Tracked()])
        ix = Index()
        ix.add_object(o)
        for _ in range(200):
            o.tags = [Tracked(), Tracked()]
        Quillon.sum_as_string(0, 0)
        print(len(finalised))
        """
    )
    if proc.stdout.startswith("SKIP"):
        pytest.skip("this interpreter has no _xxsubinterpreters module")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["399"]
