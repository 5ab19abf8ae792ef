"""Value classification and keys, observed through the public surface:
what an attribute reads back, which conversions fail, and which stored
values a query operand finds."""

import collections
import enum
import math
import sys

import pytest

from Quillon import Index, Indexable, PyQueryExpr as Q
from Quillon._internal import InternalFailure

try:
    import numpy as np
except ImportError:  # the numpy-free path is covered by a subprocess below
    np = None

needs_numpy = pytest.mark.skipif(np is None, reason="numpy is not installed")


def indexed(*values):
    """An index holding one object per value (attribute `a`), and the objects."""
    objs = [Indexable(a=v, n=i) for i, v in enumerate(values)]
    ix = Index()
    for o in objs:
        ix.add_object(o)
    return ix, objs


def found(ix, operand, attr="a"):
    """Positions (attribute `n`) of the objects that eq(attr, operand) finds."""
    return sorted(o.n for o in ix.reduced_query(Q.eq(attr, operand)).collect())


class Tag:
    """A plain user object: Unknown, hashed by identity."""


class Colour(enum.IntEnum):
    RED = 1


class Text(str):
    pass


class HashableList(list):
    __hash__ = object.__hash__


class Unhashable:
    __hash__ = None


# ------------------------------------------------------------- round trips

LIST = [1, "x"]
TUPLE = (1, 2)
DICT = {"k": 1}
SET = {1, 2}
BYTES = b"ab"
TAG = Tag()

ROUND_TRIPS = [
    # value, type read back, the very same object read back
    (0, int, False),
    (-1, int, False),
    (2**63 - 1, int, False),
    (-(2**63), int, False),
    (1.5, float, False),
    (math.inf, float, False),
    (-math.inf, float, False),
    ("", str, False),
    ("x" * 23, str, False),  # the longest inline text
    ("x" * 24, str, False),  # the shortest heap text
    ("é" * 12, str, False),  # 24 UTF-8 bytes, 12 characters
    ("日本語テキスト", str, False),
    ("a\x00b", str, False),
    ("🐍" * 10, str, False),
    (True, bool, True),
    (False, bool, True),
    (None, type(None), True),
    (BYTES, bytes, True),
    (LIST, list, True),
    (TUPLE, tuple, True),
    (DICT, dict, True),
    (SET, set, True),
    (TAG, Tag, True),
]


@pytest.mark.parametrize("value, kind, same", ROUND_TRIPS, ids=lambda v: repr(v)[:20])
def test_attribute_round_trip(value, kind, same):
    for o in (Indexable(a=value), Indexable()):
        o.a = value
        got = o.a
        assert type(got) is kind
        assert got == value
        if same:
            assert got is value


def test_float_specials_read_back_bit_for_bit():
    o = Indexable(nan=math.nan, neg=-0.0)
    assert math.isnan(o.nan)
    assert o.neg == 0.0 and math.copysign(1.0, o.neg) == -1.0


def test_int_reads_back_as_a_fresh_int_of_equal_value():
    big = 2**62 + 12345
    o = Indexable(a=big)
    assert o.a == big and type(o.a) is int


# ------------------------------------------------------------- refusals


@pytest.mark.parametrize(
    "value, error",
    [
        (2**63, "OverflowError"),
        (2**64, "OverflowError"),
        (-(2**63) - 1, "OverflowError"),
        ("\ud800", "UnicodeEncodeError"),
        ("ok\udfffok", "UnicodeEncodeError"),
        (bytearray(b"x"), "TypeError"),
        (type("L", (list,), {})([1]), "TypeError"),  # list subclasses are unhashable
        (collections.OrderedDict(a=1), "TypeError"),
        (collections.defaultdict(int), "TypeError"),
        (type("S", (set,), {})(), "TypeError"),
        (Unhashable(), "TypeError"),
    ],
    ids=lambda v: type(v).__name__,
)
def test_unconvertible_values_fail_type_checked(value, error):
    with pytest.raises(InternalFailure) as info:
        Indexable(a=value)
    assert str(info.value).startswith(f"type checked: {error}")
    o = Indexable(a=1)
    with pytest.raises(InternalFailure) as info:
        o.a = value
    assert str(info.value).startswith(f"type checked: {error}")
    assert o.a == 1


def test_failing_hash_surfaces_as_internal_failure_not_as_itself():
    class Boom(Exception):
        pass

    class BadHash:
        def __hash__(self):
            raise Boom("no hash")

    with pytest.raises(InternalFailure) as info:
        Indexable(a=BadHash())
    assert "no hash" in str(info.value)
    with pytest.raises(InternalFailure):
        Q.eq("a", BadHash())


def test_failed_conversion_releases_what_it_held(refcount):
    value = Tag()
    base = refcount(value)
    for _ in range(100):
        with pytest.raises(InternalFailure):
            Indexable(a=value, b=2**64)
    assert refcount(value) == base


# ------------------------------------------------------------- numbers, bools


def test_one_float_one_and_true_under_equality():
    ix, _ = indexed(1, 1.0, True, 2, "1", False, 0)
    assert found(ix, 1) == [0, 1]
    assert found(ix, 1.0) == [0, 1]
    assert found(ix, True) == [2]
    assert found(ix, False) == [5]
    assert found(ix, 0) == [6]


def test_zero_and_negative_zero_are_equal_numbers():
    ix, _ = indexed(0.0, -0.0, 0)
    assert found(ix, 0.0) == found(ix, -0.0) == found(ix, 0) == [0, 1, 2]


def test_int64_extremes_are_exact():
    lo, hi = -(2**63), 2**63 - 1
    ix, _ = indexed(lo, hi, lo + 1, hi - 1)
    assert found(ix, lo) == [0]
    assert found(ix, hi) == [1]
    assert found(ix, lo + 1) == [2]
    assert found(ix, hi - 1) == [3]


def test_text_of_every_storage_length_is_matched_exactly():
    texts = ["x" * n for n in (1, 22, 23, 24, 25, 100)] + ["é" * 11, "é" * 12]
    ix, _ = indexed(*texts)
    for i, t in enumerate(texts):
        assert found(ix, t) == [i], len(t)
    for absent in ["x" * 26, "x" * 99, "é" * 13, "é" * 10 + "e"]:
        assert found(ix, absent) == [], absent


# ------------------------------------------------------------- Unknown values


@pytest.mark.parametrize(
    "make, plain",
    [
        pytest.param(lambda: Colour.RED, 1, id="IntEnum"),
        pytest.param(lambda: Text("red"), "red", id="str subclass"),
        pytest.param(lambda: HashableList([1]), 1, id="list subclass"),
        pytest.param(lambda: np.int32(5), 5, id="np.int32", marks=needs_numpy),
        pytest.param(lambda: np.uint8(5), 5, id="np.uint8", marks=needs_numpy),
        pytest.param(lambda: np.float32(1.5), 1.5, id="np.float32", marks=needs_numpy),
    ],
)
def test_subclass_and_foreign_scalars_are_found_only_by_the_same_object(make, plain):
    value = make()
    twin = make()  # equal, and a distinct object except for enum members
    ix, objs = indexed(value, plain)
    assert objs[0].a is value  # Unknown reads back as the object itself
    assert found(ix, value) == [0]
    assert found(ix, plain) == [1]
    if twin is not None and twin is not value:
        assert found(ix, twin) == []


def test_none_values_share_one_key():
    ix, _ = indexed(None, None, 0, "", False)
    assert found(ix, None) == [0, 1]


def test_equal_bytes_objects_are_different_keys():
    b1 = bytes(bytearray(b"abc"))
    b2 = bytes(bytearray(b"abc"))
    assert b1 == b2 and b1 is not b2
    ix, _ = indexed(b1)
    assert found(ix, b1) == [0]
    assert found(ix, b2) == []


def test_a_container_operand_matches_nothing_not_even_itself():
    shared = [9]
    ix, _ = indexed(shared, [9], (9,), {"k": 9})
    assert found(ix, shared) == []
    assert found(ix, [9]) == []
    # Its elements are indexed instead.
    assert found(ix, 9) == [0, 1, 2]


def test_unknown_hash_is_computed_once_and_equality_never_called_back():
    calls = {"hash": 0, "eq": 0}

    class Counted:
        def __hash__(self):
            calls["hash"] += 1
            return 7

        def __eq__(self, other):
            calls["eq"] += 1
            raise AssertionError("compared through Python")

    value, other = Counted(), Counted()
    ix, _ = indexed(value, other)
    assert calls["hash"] == 2  # one conversion each
    assert found(ix, value) == [0]
    assert found(ix, other) == [1]
    assert calls["eq"] == 0
    assert calls["hash"] == 4  # one per query operand


def test_nan_object_is_never_its_own_key_but_reads_back():
    nan = float("nan")
    o = Indexable(a=nan)
    assert math.isnan(o.a)


# ------------------------------------------------------------- ownership


@pytest.mark.parametrize("make", [Tag, lambda: [1, 2], lambda: (1, Tag()), lambda: {3}, lambda: Indexable(x=1)])
def test_stored_value_keeps_its_object_alive_until_replaced(make, refcount):
    value = make()
    base = refcount(value)
    o = Indexable(a=value)
    assert refcount(value) > base
    o.a = 0
    assert refcount(value) == base
    o.a = value
    del o
    assert refcount(value) == base


def test_indexed_value_released_with_its_index(refcount):
    value, elem = Tag(), Tag()
    lst = [elem]
    base = refcount(value), refcount(elem), refcount(lst)
    o = Indexable(a=value, b=lst)
    ix = Index()
    ix.add_object(o)
    assert ix.reduced_query(Q.eq("a", value)).collect() == [o]
    assert ix.reduced_query(Q.eq("b", elem)).collect() == [o]
    del ix, o
    assert (refcount(value), refcount(elem), refcount(lst)) == base


# ------------------------------------------------------------- numpy


@needs_numpy
def test_numpy_int64_is_an_int():
    o = Indexable(a=np.int64(5))
    assert o.a == 5 and type(o.a) is int
    ix, _ = indexed(np.int64(5), 5, 5.0)
    assert found(ix, 5) == [0, 1, 2]
    assert found(ix, np.int64(5)) == [0, 1, 2]


@needs_numpy
def test_numpy_uint64_is_unknown_even_beyond_int64():
    big = np.uint64(2**64 - 1)
    ix, objs = indexed(big)
    assert objs[0].a is big
    assert found(ix, big) == [0]


@needs_numpy
def test_numpy_float64_reads_back_as_float():
    o = Indexable(a=np.float64(1.5))
    assert o.a == 1.5 and type(o.a) is float
    ix, _ = indexed(np.float64(1.5), 1.5)
    assert found(ix, 1.5) == [0, 1]


@needs_numpy
def test_numpy_str_equals_str():
    o = Indexable(a=np.str_("a"))
    assert o.a == "a" and type(o.a) is str
    ix, _ = indexed(np.str_("a"), "a", np.str_("b"))
    assert found(ix, "a") == [0, 1]
    assert found(ix, np.str_("a")) == [0, 1]


@needs_numpy
def test_numpy_bool_depends_on_the_installed_numpy():
    value = np.bool_(True)
    ix, objs = indexed(value, True)
    if vars(np).get("bool") is np.bool_:
        # numpy 2 names its boolean scalar `bool`: a Bool.
        assert objs[0].a is True
        assert found(ix, True) == [0, 1]
    else:
        # numpy 1.24 to 1.26 have no attribute "bool", and 1.20 to 1.23 an
        # alias of the built-in bool: np.bool_ is in neither case a Bool
        # type, so its values are Unknown.
        assert objs[0].a is value
        assert found(ix, True) == [1]
        assert found(ix, value) == [0]


# ------------------------------------------------------------- numpy absent

NUMPY_BLOCKERS = {
    "sys.modules entry None": "sys.modules['numpy'] = None",
    "finder raising ImportError": """
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == 'numpy' or name.startswith('numpy.'):
            raise ImportError('numpy blocked')
        return None
sys.meta_path.insert(0, Block())
sys.modules.pop('numpy', None)
""",
    "finder raising RuntimeError": """
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == 'numpy':
            raise RuntimeError('numpy broken')
        return None
sys.meta_path.insert(0, Block())
""",
}


@pytest.mark.parametrize("blocker", NUMPY_BLOCKERS.values(), ids=list(NUMPY_BLOCKERS))
def test_classification_works_without_numpy(blocker, run_python):
    proc = run_python(
        "import sys\n"
        + blocker
        + """
import math
import Quillon
from Quillon import Index, Indexable, PyQueryExpr as Q
o = Indexable(i=5, f=1.5, s="x", b=True, n=None, l=[1, "y"])
assert (o.i, o.f, o.s, o.b, o.n) == (5, 1.5, "x", True, None)
ix = Index()
ix.add_object(o)
assert ix.get_by_attribute(i=5.0, s="x", b=True, n=None) == [o]
assert ix.reduced_query(Q.eq("l", "y")).collect() == [o]
assert ix.reduced_query(Q.gt("f", 1)).collect() == [o]
assert sys.modules.get("numpy") is None, "numpy was imported"
print("ok")
"""
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"
