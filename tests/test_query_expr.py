"""PyQueryExpr: builders, text rendering, argument errors and class surface.

Run with the built module on the path:
    PYTHONPATH=<build dir> /usr/bin/python3 -m pytest -q tests/test_query_expr.py
"""

import datetime
import gc
import math
import re
import sys
import weakref

import pytest

import Quillon
from Quillon._internal import InternalFailure

P = Quillon.PyQueryExpr

# One PyValue record as rendered: the object's address, the cast, the hash.
PYVALUE = re.compile(r"PyValue \{ obj: Some\(Py\(0x[0-9a-f]+\)\), primitave: (.+?), hash: \d+ \}")


def norm(q):
    """repr(q) with every PyValue record replaced by its primitave, so the
    tree structure can be compared exactly across runs."""
    text = repr(q)
    assert text.startswith("<QueryExpr: ") and text.endswith(">")
    return PYVALUE.sub(lambda m: m.group(1), text)


BUILDERS = [
    # name, text signature, variant name in the rendering
    ("eq", "(attr, value)", "Eq"),
    ("ne", "(attr, value)", "Ne"),
    ("gt", "(attr, value)", "Gt"),
    ("ge", "(attr, value)", "Ge"),
    ("le", "(attr, value)", "Le"),
    ("bt", "(attr, lower, upper)", "Bt"),
    ("lt", "(attr, value)", "Lt"),
    ("in_", "(attr, values)", "In"),
    ("and_", "(*exprs)", "And"),
    ("or_", "(*exprs)", "Or"),
    ("not_", "(exprs)", "Not"),
    ("starts_with", "(attr, value)", "StartsWi"),
    ("ends_with", "(attr, value)", "EndsWi"),
    ("contains", "(attr, value)", "Contains"),
]
ATTR_VALUE = [name for name, sig, _ in BUILDERS if sig == "(attr, value)"]


# ---------------------------------------------------------------- class surface


def test_class_is_registered_as_builtins_pyqueryexpr():
    assert P.__module__ == "builtins"
    assert P.__name__ == P.__qualname__ == "PyQueryExpr"
    assert "PyQueryExpr" in Quillon.__all__
    assert P.__doc__ and P.__text_signature__ is None


def test_builders_are_static_methods_registered_in_order():
    own = [name for name in vars(P) if not name.startswith("__")]
    assert own == [name for name, _, _ in BUILDERS]
    for name in own:
        assert isinstance(vars(P)[name], staticmethod), name


@pytest.mark.parametrize("name, signature, _variant", BUILDERS)
def test_text_signature_beside_the_docstring_prose(name, signature, _variant):
    method = getattr(P, name)
    assert method.__text_signature__ == signature
    assert method.__doc__ and "\n--\n" not in method.__doc__


def test_not_constructible():
    with pytest.raises(TypeError):
        P()
    with pytest.raises(TypeError):
        P.__new__(P)


def test_not_subclassable():
    with pytest.raises(TypeError):
        type("Sub", (P,), {})


def test_no_dict_no_weakrefs_no_attribute_access():
    q = P.eq("a", 1)
    assert not hasattr(q, "__dict__")
    with pytest.raises(AttributeError):
        q.expr = 1
    with pytest.raises(AttributeError):
        q.expr
    with pytest.raises(TypeError):
        weakref.ref(q)


def test_identity_hash_and_no_comparison():
    a, b = P.eq("a", 1), P.eq("a", 1)
    assert type(a) is P
    assert a == a and a != b
    assert hash(a) == hash(a)
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        P.and_(a, b) & 1  # the operators take queries only (test_surface.py)


def test_builders_callable_on_an_instance():
    q = P.eq("a", 1)
    assert norm(q.gt("b", 2)) == '<QueryExpr: Gt("b", Int(2))>'
    assert norm(q.and_(q)) == '<QueryExpr: And([Eq("a", Int(1))])>'


# ---------------------------------------------------------------- rendering


def test_eq_rendering_shows_object_address_cast_and_hash():
    text = repr(P.eq("age", 5))
    assert text.startswith('<QueryExpr: Eq("age", PyValue { obj: Some(Py(0x')
    assert "primitave: Int(5)" in text
    assert text.endswith(" })>")


def test_unknown_operand_renders_its_address_and_identity_hash():
    # Other objects compare by identity, and hash by it too: two equal but
    # distinct objects (equal Python hashes) get different hashes.
    o, twin = datetime.time(12, 30), datetime.time(12, 30)
    assert o == twin and hash(o) == hash(twin) and o is not twin
    text = repr(P.eq("a", o))
    m = re.fullmatch(
        rf'<QueryExpr: Eq\("a", PyValue \{{ obj: Some\(Py\({hex(id(o))}\)\), primitave: Unknown, hash: (\d+) \}}\)>',
        text,
    )
    assert m
    assert repr(P.eq("a", o)) == text
    assert f"hash: {m.group(1)} }}" not in repr(P.eq("a", twin))


@pytest.mark.parametrize(
    "build, expected",
    [
        (lambda: P.eq("a", 1), 'Eq("a", Int(1))'),
        (lambda: P.ne("a", -1), 'Ne("a", Int(-1))'),
        (lambda: P.gt("a", 2.5), 'Gt("a", Float(2.5))'),
        (lambda: P.ge("a", True), 'Ge("a", Bool(true))'),
        (lambda: P.lt("a", False), 'Lt("a", Bool(false))'),
        (lambda: P.le("a", "x"), 'Le("a", Str("x"))'),
        (lambda: P.bt("a", 1, 2.0), 'Bt("a", Int(1), Float(2.0))'),
        (lambda: P.bt("a", 10, 1), 'Bt("a", Int(10), Int(1))'),
        (lambda: P.bt("a", "x", "y"), 'Bt("a", Str("x"), Str("y"))'),
        (lambda: P.starts_with("name", "A"), 'StartsWi("name", Str("A"))'),
        (lambda: P.ends_with("name", "z"), 'EndsWi("name", Str("z"))'),
        (lambda: P.contains("name", "mid"), 'Contains("name", Str("mid"))'),
        (lambda: P.eq("a", None), 'Eq("a", Unknown)'),
        (lambda: P.in_("a", ["x", 2]), 'In("a", [Str("x"), Int(2)])'),
        (lambda: P.in_("a", ("x", "y")), 'In("a", [Str("x"), Str("y")])'),
        (lambda: P.in_("a", range(3)), 'In("a", [Int(0), Int(1), Int(2)])'),
        (lambda: P.in_("a", b"\x01\x02"), 'In("a", [Int(1), Int(2)])'),
        (lambda: P.in_("a", []), 'In("a", [])'),
        (lambda: P.and_(), "And([])"),
        (lambda: P.or_(), "Or([])"),
        (lambda: P.not_(P.eq("a", 1)), 'Not(Eq("a", Int(1)))'),
        (lambda: P.not_(P.not_(P.eq("a", 1))), 'Not(Not(Eq("a", Int(1))))'),
        (
            lambda: P.and_(P.ge("age", 18), P.or_(P.starts_with("n", "A"), P.not_(P.in_("k", [1]))), P.and_()),
            'And([Ge("age", Int(18)), Or([StartsWi("n", Str("A")), Not(In("k", [Int(1)]))]), And([])])',
        ),
        (lambda: P.eq("", 1), 'Eq("", Int(1))'),
        (lambda: P.eq("owner.name.first", 1), 'Eq("owner.name.first", Int(1))'),
        (lambda: P.eq("x" * 40, 1), f'Eq("{"x" * 40}", Int(1))'),
        (lambda: P.eq(attr="a", value=1), 'Eq("a", Int(1))'),
        (lambda: P.bt(upper=2, attr="a", lower=1), 'Bt("a", Int(1), Int(2))'),
        (lambda: P.in_(values=[1], attr="a"), 'In("a", [Int(1)])'),
        (lambda: P.not_(exprs=P.eq("a", 1)), 'Not(Eq("a", Int(1)))'),
    ],
)
def test_tree_rendering(build, expected):
    assert norm(build()) == f"<QueryExpr: {expected}>"


@pytest.mark.parametrize(
    "value, rendered",
    [
        (1.0, "1.0"),
        (0.1, "0.1"),
        (1e16, "1e16"),
        (1.5e-07, "1.5e-7"),
        (9999999999999998.0, "9999999999999998.0"),
        (0.0001, "0.0001"),
        (1e-05, "1e-5"),
        (-2.5e20, "-2.5e20"),
        (123456.789, "123456.789"),
        (math.nan, "NaN"),
        (math.inf, "inf"),
        (-math.inf, "-inf"),
        (-0.0, "-0.0"),
        (0.0, "0.0"),
    ],
)
def test_float_rendering(value, rendered):
    assert norm(P.eq("f", value)) == f'<QueryExpr: Eq("f", Float({rendered}))>'


@pytest.mark.parametrize(
    "text, rendered",
    [
        ('say "hi"', '"say \\"hi\\""'),
        ("back\\slash", '"back\\\\slash"'),
        ("t\tr\rn\n", '"t\\tr\\rn\\n"'),
        ("nul\x00", '"nul\\0"'),
        ("bell\x07del\x7f", '"bell\\u{7}del\\u{7f}"'),
        ("caf\u00e9 \u65e5\u672c", '"caf\u00e9 \u65e5\u672c"'),
    ],
)
def test_string_escapes_in_attr_and_value(text, rendered):
    assert norm(P.eq(text, text)) == f"<QueryExpr: Eq({rendered}, Str({rendered}))>"


def test_rendering_never_calls_into_operands():
    calls = []

    class Loud:
        def __hash__(self):
            calls.append("hash")
            return 7

        def __repr__(self):
            raise AssertionError("repr of an operand was called")

        def __eq__(self, other):
            raise AssertionError("== of an operand was called")

    q = P.in_("a", [Loud(), Loud()])
    assert calls == ["hash", "hash"]  # once each, at construction
    for _ in range(3):
        assert norm(q) == '<QueryExpr: In("a", [Unknown, Unknown])>'
    assert calls == ["hash", "hash"]


# ---------------------------------------------------------------- copying, references


def test_and_of_the_same_expression_twice_holds_two_copies():
    q = P.eq("a", 1)
    both = P.and_(q, q)
    del q
    gc.collect()
    assert norm(both) == '<QueryExpr: And([Eq("a", Int(1)), Eq("a", Int(1))])>'


def test_combined_trees_outlive_their_parts():
    leaf = P.in_("a", [object()])
    tree = P.not_(P.or_(leaf, P.and_(leaf)))
    expected = norm(tree)
    del leaf
    gc.collect()
    assert norm(tree) == expected == '<QueryExpr: Not(Or([In("a", [Unknown]), And([In("a", [Unknown])])]))>'


@pytest.mark.parametrize("make", [object, lambda: [1, 2], lambda: {"k": 1}, lambda: "a string with some length"])
def test_operand_references_released_with_the_tree(make):
    value = make()
    base = sys.getrefcount(value)
    q = P.eq("a", value)
    assert sys.getrefcount(value) > base
    combined = [P.and_(q, q), P.not_(q), P.or_(q), P.in_("b", [value, value]), P.bt("c", value, value)]
    del q, combined
    gc.collect()
    assert sys.getrefcount(value) == base


def test_failed_build_releases_operands_already_converted():
    value = object()
    base = sys.getrefcount(value)
    with pytest.raises(InternalFailure, match=r"^type checked: OverflowError"):
        P.in_("a", [value, value, 2**63])
    with pytest.raises(InternalFailure, match=r"^type checked: OverflowError"):
        P.bt("a", value, 2**63)
    gc.collect()
    assert sys.getrefcount(value) == base


# ---------------------------------------------------------------- argument errors


@pytest.mark.parametrize(
    "call, names",
    [
        # A: attr must be a str, value required, nothing extra
        (lambda: P.eq(1, 2), "attr"),
        (lambda: P.eq(None, 2), "attr"),
        (lambda: P.eq(b"a", 2), "attr"),
        (lambda: P.eq("a"), "value"),
        (lambda: P.eq(), "attr"),
        (lambda: P.eq("a", 1, 2), None),
        (lambda: P.eq("a", 1, extra=2), None),
        (lambda: P.eq("a", valu=2), "valu"),
        (lambda: P.bt("a", 1), "upper"),
        (lambda: P.bt(1, 1, 2), "attr"),
        # B: values a non-str sequence
        (lambda: P.in_("a", "xy"), "values"),
        (lambda: P.in_("a", {"x"}), "values"),
        (lambda: P.in_("a", frozenset()), "values"),
        (lambda: P.in_("a", {"x": 1}), "values"),
        (lambda: P.in_("a", iter([1])), "values"),
        (lambda: P.in_("a", 5), "values"),
        (lambda: P.in_("a", None), "values"),
        (lambda: P.in_(1, [1]), "attr"),
        # C: PyQueryExpr positional arguments only
        (lambda: P.and_(1), "exprs"),
        (lambda: P.and_(P.eq("a", 1), "x"), "exprs"),
        (lambda: P.or_(None), "exprs"),
        (lambda: P.and_(exprs=P.eq("a", 1)), "keyword"),
        (lambda: P.or_(exprs=P.eq("a", 1)), "keyword"),
        # D: exactly one PyQueryExpr
        (lambda: P.not_(), "exprs"),
        (lambda: P.not_(P.eq("a", 1), P.eq("a", 1)), None),
        (lambda: P.not_(1), "exprs"),
        (lambda: P.not_(P), "exprs"),
    ],
)
def test_argument_errors_are_type_errors_naming_the_argument(call, names):
    with pytest.raises(TypeError) as info:
        call()
    if names is not None:
        assert names in str(info.value)


@pytest.mark.parametrize("name", ATTR_VALUE)
def test_every_attr_value_builder_checks_attr_and_arity(name):
    builder = getattr(P, name)
    with pytest.raises(TypeError, match=rf"^{name}\(\) argument 'attr' must be str, not int$"):
        builder(1, "v")
    with pytest.raises(TypeError, match="value"):
        builder("a")


def test_in_reads_the_sequence_once_in_order():
    reads = []

    class Seq:
        def __len__(self):
            raise RuntimeError("len is only a size hint")

        def __getitem__(self, i):
            if i == 3:
                raise IndexError
            reads.append(i)
            return i * 10

    assert norm(P.in_("a", Seq())) == '<QueryExpr: In("a", [Int(0), Int(10), Int(20)])>'
    assert reads == [0, 1, 2]


@pytest.mark.parametrize(
    "error, expected",
    [(TypeError("bad item"), TypeError), (ValueError("bad item"), ValueError)],
)
def test_error_while_iterating_values_fails_the_call(error, expected):
    class Broken:
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i == 1:
                raise error
            return i

    with pytest.raises(expected, match="bad item") as info:
        P.in_("a", Broken())
    if expected is TypeError:
        assert "'values'" in str(info.value)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: P.eq("a", 2**63), r"^type checked: OverflowError"),
        (lambda: P.gt("a", -(2**63) - 1), r"^type checked: OverflowError"),
        (lambda: P.eq("a", "\ud800"), r"^type checked: UnicodeEncodeError"),
        (lambda: P.eq("a", bytearray(b"x")), r"^type checked: TypeError"),
        (lambda: P.in_("a", [1, [], 2**64]), r"^type checked: OverflowError"),
    ],
)
def test_refused_values_end_with_the_internal_failure(call, message):
    with pytest.raises(InternalFailure, match=message):
        call()


def test_internal_failure_is_not_an_exception():
    with pytest.raises(BaseException) as info:
        try:
            P.eq("a", 2**63)
        except Exception:  # noqa: BLE001 - the point: this must not catch it
            pytest.fail("the internal failure was caught as an Exception")
    assert isinstance(info.value, InternalFailure)


def test_attr_with_lone_surrogate_is_an_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        P.eq("\ud800", 1)


def test_unvalidated_values_build_valid_trees():
    # Meaning is decided at evaluation; building accepts every well-typed call.
    assert norm(P.gt("a", "text")) == '<QueryExpr: Gt("a", Str("text"))>'
    assert norm(P.eq("a", [1])).startswith('<QueryExpr: Eq("a", Iterable(List(Py(0x')
    assert norm(P.starts_with("a", 5)) == '<QueryExpr: StartsWi("a", Int(5))>'
    assert norm(P.eq("a", -(2**63))) == f'<QueryExpr: Eq("a", Int({-(2**63)}))>'


# ---------------------------------------------------------------- indexes are not touched


def every_builder(attr, value):
    leaves = [getattr(P, name)(attr, value) for name in ATTR_VALUE]
    leaves += [P.bt(attr, value, value), P.in_(attr, [value])]
    return leaves + [P.and_(*leaves), P.or_(*leaves), P.not_(leaves[0])]


def test_building_never_touches_an_index():
    index = Quillon.Index()
    objs = [Quillon.Indexable(age=i, name=f"n{i}") for i in range(5)]
    for o in objs:
        index.add_object(o)
    before = index.collect()
    counts = [sys.getrefcount(o) for o in objs]
    built = []
    for attr in ("age", "name", "missing", "missing.deeper", ""):
        built += every_builder(attr, 3)
    assert index.collect() == before
    assert [sys.getrefcount(o) for o in objs] == counts
    assert [(o.age, o.name) for o in objs] == [(i, f"n{i}") for i in range(5)]
    assert len(built) == 5 * 14


def test_indexable_operand_renders_as_stored_indexable():
    ind = Quillon.Indexable(x=1)
    text = repr(P.eq("owner", ind))
    assert f"primitave: Ind(StoredIndexable {{ python_handle: Py({hex(id(ind))}), owned_handle: " in text
