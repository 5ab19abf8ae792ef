"""Differential fuzzing of the Python surface of Quillon.

A byte string decodes into a short program over Quillon objects: create
objects with values of every kind, assign attributes, add objects one by one
and in bulk, build queries with every builder, evaluate them on indexes and
views, narrow, reduce, rebase, union and drop indexes. After every step the
program compares every answer with a plain-Python model of the same objects
(their attributes kept in a shadow dict, never read back from the module), so
a wrong answer fails just like a crash. An exception that the value model
defines (a refused value, a bt bound that is not a number) is expected and
checked: it must leave everything as it was.

Run by atheris (`make fuzz`, see README.md) or on saved inputs
(`replay.py`). The decoder never fails: any byte string is a program, and
running out of bytes ends it.

Known faults. KNOWN_FAULTS names fault classes the generator stays away from
while they are unfixed, so that the search finds new ones. The environment
variable QUILLON_FUZZ_KNOWN_FAULTS overrides it: a comma-separated list, or
"none" to generate everything. Remove a name here once its fault is fixed.
"""

import enum
import faulthandler
import gc
import math
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # tests/: the leaf tests of the query model

from Quillon import FilteredIndex, Index, Indexable, PyQueryExpr as P  # noqa: E402
from Quillon._internal import InternalFailure  # noqa: E402
from test_queries import CONTAINERS, LEAF_TESTS, MISSING, SEQUENCES, atoms, is_number  # noqa: E402

# Fault classes of the generator, each a fault known in the current build:
#   hash-mutates-list  an element's __hash__ empties the list being indexed (use after free)
#   self-containing    a list that contains itself (unbounded recursion)
#   deep-nesting       lists nested 100,000 deep, and-trees 20,000 deep (stack overflow)
#   hash-reads-owner   an element's __hash__ reads the object being assigned (deadlock)
#   refused-element    a refused value inside a list, tuple or set (poisons the object)
#   stale-view         views made before a reduce of their index (placeholders, reused ids)
#   nan                NaN stored or as an operand (matched by ordered comparisons and eq)
#   element-cycle      an object that reaches itself through a list, tuple or set element
#                      (o.c = [o]): indexing it never ends, memory grows (found by this fuzzer)
ALL_FAULT_CLASSES = frozenset(
    ["hash-mutates-list", "self-containing", "deep-nesting", "hash-reads-owner", "refused-element", "stale-view",
     "nan", "element-cycle"]
)
KNOWN_FAULTS = frozenset(ALL_FAULT_CLASSES)


def avoided_faults():
    env = os.environ.get("QUILLON_FUZZ_KNOWN_FAULTS")
    if env is None:
        return KNOWN_FAULTS
    if env.strip() in ("", "none"):
        return frozenset()
    names = frozenset(n.strip() for n in env.split(",") if n.strip())
    unknown = names - ALL_FAULT_CLASSES
    if unknown:
        raise SystemExit(f"QUILLON_FUZZ_KNOWN_FAULTS: unknown fault class {sorted(unknown)}")
    return names


AVOID = avoided_faults()

ECHO = bool(os.environ.get("QUILLON_FUZZ_ECHO"))  # print each step as it runs (for hangs)

MAX_STEPS = 48
MAX_OBJECTS = 12
MAX_INDEXES = 3
MAX_VIEWS = 4
MAX_QUERIES = 4


class Disagreement(AssertionError):
    """A finding: the module answered differently from the model."""


# -- the byte stream ------------------------------------------------------------


class Input:
    """Reads choices from the bytes; past the end every choice is 0."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def exhausted(self):
        return self.pos >= len(self.data)

    def byte(self):
        pos = self.pos
        self.pos += 1
        return self.data[pos] if pos < len(self.data) else 0

    def below(self, n):
        if n <= 1:
            return 0
        if n <= 256:
            return self.byte() % n
        return (self.byte() | self.byte() << 8 | self.byte() << 16) % n

    def pick(self, seq):
        return seq[self.below(len(seq))]

    def chance(self, n):
        return self.below(n) == 0

    def raw(self, n):
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out + bytes(n - len(out))


# -- values -----------------------------------------------------------------------

I64_MIN, I64_MAX = -(2**63), 2**63 - 1
INTS = [0, 1, -1, 2, 3, 7, 255, 256, 2**31 - 1, 2**31, -(2**31), 2**32, 2**53, 2**53 + 1, -(2**53) - 1, 2**62,
        I64_MAX, I64_MAX - 1, I64_MIN, I64_MIN + 1, 10**15]
REFUSED_INTS = [2**63, I64_MIN - 1, 2**64, -(2**64), 10**30]
FLOATS = [0.0, -0.0, 1.0, -1.0, 0.5, 2.5, 0.1, math.inf, -math.inf, 5e-324, -5e-324, 2.2250738585072014e-308,
          2.225073858507201e-308, 1.7976931348623157e308, -1.7976931348623157e308, float(2**53),
          float(2**53 + 2), float(2**63), -float(2**63), float(2**64), 1e16, 1e-5, 7.0]
NANS = [math.nan, -math.nan, math.inf - math.inf, struct.unpack("<d", b"\x01\x00\x00\x00\x00\x00\xf8\x7f")[0]]
STRS = ["", "a", "b", "ab", "ba", "abc", "é", "aé", "日本", "日本語", "😀", "a\x00b", "\x00", "x" * 23, "x" * 24,
        "é" * 12, "hello", "help", "lo", "ell", "A", "a.b"]
LONE_SURROGATES = ["\udce9", "caf\udce9.txt", "\ud800", "a\udfff"]
NAMES = ["a", "b", "c", "n", "é"]
PATHS = NAMES + ["a.n", "b.a", "a.b", "c.n", "a.a.n", "b.c.a", "n.n", "zz_fuzz_never"]


class MyInt(int):
    """An int subclass: opaque, found by identity only."""


class MyStr(str):
    pass


class Color(enum.IntEnum):
    RED = 1


class ConstHash:
    """Every instance hashes alike; equality says yes to everything (never asked)."""

    def __hash__(self):
        return 7

    def __eq__(self, other):
        return True


class NegOneHash:
    def __hash__(self):
        return -1  # the interpreter turns it into -2


class HugeHash:
    def __hash__(self):
        return 2**100 + 5


class EqRaises:
    def __eq__(self, other):
        raise RuntimeError("__eq__ must not be called")

    __hash__ = object.__hash__


class HashRaises:
    def __hash__(self):
        raise ValueError("no hash")


class Unhashable:
    __hash__ = None


class MyList(list):
    """Unhashable opaque value: refused."""


class Sub(Indexable):
    """A subclass of Indexable: indexed like the base class."""


class HashReadsOwner:
    """Its __hash__ reads an attribute of the object it is being assigned to."""

    def __init__(self, owner):
        self.owner = owner

    def __hash__(self):
        getattr(self.owner, "a", None)
        return 11


class HashClearsList:
    """Its __hash__ empties the list that holds it."""

    def __init__(self):
        self.holder = None

    def __hash__(self):
        if self.holder is not None:
            self.holder.clear()
        return 13


REFUSED_TYPES = (HashRaises, Unhashable, MyList, bytearray)
SHARED_OPAQUE = [None, b"k", MyInt(1), Color.RED, frozenset({1, "a"}), ConstHash(), ConstHash(), NegOneHash(),
                 HugeHash(), EqRaises(), MyStr("a"), (), 1j]


def refused(v):
    """Whether converting v itself fails (a container's elements are not looked at)."""
    t = type(v)
    if t is int:
        return not I64_MIN <= v <= I64_MAX
    if t is str:
        try:
            v.encode("utf-8")
        except UnicodeEncodeError:
            return True
        return False
    return isinstance(v, REFUSED_TYPES)


def _walk(v):
    """v, then every value inside its lists, tuples and sets at any depth
    (each container once; dicts are not looked into). Iterative: values may
    be nested 100,000 deep."""
    seen = set()
    stack = [v]
    while stack:
        x = stack.pop()
        yield x
        if type(x) in SEQUENCES and id(x) not in seen:
            seen.add(id(x))
            stack.extend(x)


def bad_for_indexing(v):
    """Whether indexing v fails: v refused, or a refused value anywhere in its
    lists, tuples and sets (dicts are not looked into)."""
    return any(refused(x) for x in _walk(v))


def indexables_in(v):
    """The Indexable objects indexing v reaches directly: v itself, or those
    anywhere in its lists, tuples and sets."""
    return [x for x in _walk(v) if isinstance(x, Indexable)]


def same_read(got, want):
    """What an attribute read must give back for a stored value."""
    t = type(want)
    if t is bool:
        return got is want
    if t in (int, str):
        return type(got) is t and got == want
    if t is float:
        return type(got) is float and struct.pack("<d", got) == struct.pack("<d", want)
    return got is want


def short(v, depth=0):
    """A bounded rendering for traces (no __repr__ of user objects, no recursion)."""
    t = type(v)
    if isinstance(v, Indexable):
        return f"obj#{_labels.get(id(v), '?')}"
    if t in (int, float, bool, bytes) or v is None:
        return repr(v)
    if t is str:
        return repr(v) if len(v) < 30 else repr(v[:27]) + "..."
    if t in (list, tuple, set, frozenset) and depth < 2:
        inner = ", ".join(short(e, depth + 1) for e in list(v)[:6])
        more = ", ..." if len(v) > 6 else ""
        return {list: "[{}]", tuple: "({})", set: "{{{}}}", frozenset: "frozenset({{{}}})"}[t].format(inner + more)
    if t is dict:
        return "{dict}"
    return f"<{t.__name__}>"


# -- the model --------------------------------------------------------------------


def kleene_all(results):
    out = True
    for r in results:
        if r is False:
            return False
        if r is None:
            out = None
    return out


def kleene_any(results):
    out = False
    for r in results:
        if r is True:
            return True
        if r is None:
            out = None
    return out


class Unknown(Exception):
    pass


class IxRec:
    def __init__(self, ix, label):
        self.ix = ix
        self.label = label
        self.members = {}  # id -> object
        self.reduces = 0  # number of in-place reductions so far


class ViewRec:
    def __init__(self, view, root, selection, label):
        self.view = view
        self.root = root  # the IxRec it came from (through any chain of views)
        self.selection = selection  # id -> object, fixed at creation
        self.root_reduces = root.reduces
        self.orphan_at = None  # assignment count when its index was dropped
        self.label = label

    def stale(self):
        return self.root.reduces != self.root_reduces


class State:
    def __init__(self, inp):
        self.inp = inp
        self.objects = []  # the pool: objects the program may use
        self.shadow = {}  # id -> (object, {name: value}): every Indexable the program made
        self.indexes = []
        self.views = []
        self.queries = []  # (tuple, PyQueryExpr)
        self.volatile = set()  # ids of lists whose elements' __hash__ changes them
        self.tracked = set()  # ids of objects some engine has held
        self.assignments = 0
        self.version = 0  # bumped whenever the shadow changes
        self._cycles = None
        self.trace = []
        self.counter = 0

    # ---- tracing and failing

    def log(self, text):
        self.trace.append(text)
        if ECHO:
            print(text, file=sys.stderr, flush=True)

    def fail(self, text):
        trace = "\n  ".join(self.trace[-60:])
        raise Disagreement(f"{text}\nprogram (last steps):\n  {trace}")

    def name_of(self, obj):
        return f"obj#{_labels.get(id(obj), '?')}"

    # ---- model

    def attr(self, obj, name):
        entry = self.shadow.get(id(obj))
        if entry is None:
            raise Unknown  # an Indexable the program did not make: not expected
        return entry[1].get(name, MISSING)

    def leaf(self, obj, path, test, depth=0):
        head, dot, rest = path.partition(".")
        value = self.attr(obj, head)
        if id(value) in self.volatile:
            return None
        if not dot:
            return any(test(a) for a in atoms(value))
        if depth > 0 and id(obj) in self.on_cycles():
            # The nested indexes stop descending where an object encloses its
            # holder (the ancestor guard), so what a path answers past the
            # first level of a reference cycle depends on the order in which
            # the objects were indexed. The model does not say.
            return None
        return kleene_any(self.leaf(a, rest, test, depth + 1) for a in atoms(value) if isinstance(a, Indexable))

    def on_cycles(self):
        """Ids of the objects that reach themselves through attribute values."""
        if self._cycles is not None and self._cycles[0] == self.version:
            return self._cycles[1]
        succ = {i: [id(c) for v in attrs.values() for c in indexables_in(v)] for i, (_, attrs) in self.shadow.items()}
        out = set()
        for start in succ:
            seen, stack = set(), list(succ[start])
            while stack:
                i = stack.pop()
                if i == start:
                    out.add(start)
                    break
                if i not in seen and i in succ:
                    seen.add(i)
                    stack.extend(succ[i])
        self._cycles = (self.version, out)
        return out

    def matches(self, obj, q):
        op = q[0]
        if op == "and_":
            return kleene_all([self.matches(obj, c) for c in q[1:]])
        if op == "or_":
            return kleene_any([self.matches(obj, c) for c in q[1:]])
        if op == "not_":
            r = self.matches(obj, q[1])
            return None if r is None else not r
        if op == "ne":
            r = self.matches(obj, ("eq",) + q[1:])
            return None if r is None else not r
        if op == "in_":
            return kleene_any(self.leaf(obj, q[1], LEAF_TESTS["eq"](v)) for v in q[2])
        if op == "bt":
            _, path, lo, hi = q
            if not (is_number(lo) and is_number(hi)):
                return None  # the index may raise or not, depending on what it holds
            return self.leaf(obj, path, lambda a: is_number(a) and lo <= a <= hi)
        _, path, v = q
        return self.leaf(obj, path, LEAF_TESTS[op](v))

    def closure(self, roots):
        """Every Indexable reachable from roots through attribute values."""
        out = {}
        stack = list(roots)
        while stack:
            o = stack.pop()
            if id(o) in out:
                continue
            out[id(o)] = o
            entry = self.shadow.get(id(o))
            if entry:
                for v in entry[1].values():
                    stack.extend(indexables_in(v))
        return out

    def unindexable(self, objs):
        """(direct, via children): whether adding objs must fail, because one of
        their own values is refused, or only because a value of an object they
        reach is."""
        direct = any(bad_for_indexing(v) for o in objs for v in self.shadow[id(o)][1].values())
        reach = self.closure(objs)
        via = any(bad_for_indexing(v) for o in reach.values() for v in self.shadow[id(o)][1].values())
        return direct, via

    def element_cycle(self, obj, name, value):
        """Whether obj.name = value would let an object reach itself through a
        path that takes at least one container element."""
        def edges(o):
            attrs = dict(self.shadow[id(o)][1])
            if o is obj:
                attrs[name] = value
            for v in attrs.values():
                if isinstance(v, Indexable):
                    yield v, False
                else:
                    for c in indexables_in(v):
                        yield c, True
        # States (object, whether an element edge was taken); a cycle through
        # an element edge is a path from (x, False) to (x, True).
        starts = [o for o, _ in self.shadow.values()]
        for start in starts:
            seen = set()
            stack = [(start, False)]
            while stack:
                o, via = stack.pop()
                for c, elem in edges(o):
                    state = (id(c), via or elem)
                    if c is start and state[1]:
                        return True
                    if state not in seen and id(c) in self.shadow:
                        seen.add(state)
                        stack.append((c, state[1]))
        return False

    def retrack(self):
        for rec in self.indexes:
            self.tracked.update(self.closure(rec.members.values()))

    # ---- checks

    def check_reads(self, obj):
        for name, want in self.shadow[id(obj)][1].items():
            try:
                got = getattr(obj, name)
            except BaseException as e:  # noqa: BLE001 - any exception here is a finding
                self.fail(f"reading {self.name_of(obj)}.{name} raised {type(e).__name__}: {e}")
            if not same_read(got, want):
                self.fail(f"{self.name_of(obj)}.{name} reads back {short(got)}, stored {short(want)}")

    def check_collect(self, got, want, what, lenient=()):
        ids = [id(o) for o in got]
        if len(set(ids)) != len(ids):
            self.fail(f"{what}: an object listed twice")
        extra = [o for o in got if id(o) not in want and id(o) not in lenient]
        missing = [o for i, o in want.items() if i not in set(ids)]
        if extra or missing:
            self.fail(f"{what}: extra {[self.describe(o) for o in extra]}, missing "
                      f"{[self.describe(o) for o in missing]}")

    def describe(self, o):
        if id(o) in self.shadow:
            return self.name_of(o)
        return f"foreign {short(o)} {o!r}"

    def check_query(self, source, members, q, expr, what, lenient=()):
        try:
            got = source.reduced_query(expr).collect()
        except InternalFailure as e:
            if str(e) == "not yet implemented" and has_bad_bound(q):
                return
            self.fail(f"{what}: {qtext(q)} raised InternalFailure: {e}")
        except BaseException as e:  # noqa: BLE001
            self.fail(f"{what}: {qtext(q)} raised {type(e).__name__}: {e}")
        ids = [id(o) for o in got]
        if len(set(ids)) != len(ids):
            self.fail(f"{what}: {qtext(q)} lists an object twice")
        got_ids = set(ids)
        for o in got:
            if id(o) not in members and id(o) not in lenient:
                self.fail(f"{what}: {qtext(q)} returned {self.describe(o)}, not a member")
        for i, o in members.items():
            want = self.matches(o, q)
            if want is True and i not in got_ids:
                self.fail(f"{what}: {qtext(q)} misses {self.name_of(o)} {self.attrs_text(o)}")
            if want is False and i in got_ids:
                self.fail(f"{what}: {qtext(q)} wrongly returns {self.name_of(o)} {self.attrs_text(o)}")

    def attrs_text(self, o):
        return "{" + ", ".join(f"{k}: {short(v)}" for k, v in self.shadow[id(o)][1].items()) + "}"

    def check_all(self):
        for o, _ in list(self.shadow.values()):
            self.check_reads(o)
        for rec in self.indexes:
            try:
                got = rec.ix.collect()
            except BaseException as e:  # noqa: BLE001
                self.fail(f"{rec.label}.collect() raised {type(e).__name__}: {e}")
            self.check_collect(got, rec.members, f"{rec.label}.collect()")
            for q, expr in self.queries:
                self.check_query(rec.ix, rec.members, q, expr, rec.label)
        for v in self.views:
            if v.stale() and "stale-view" in AVOID:
                continue
            lenient = {i for i in v.selection if i not in v.root.members} if v.stale() else ()
            try:
                got = v.view.collect()
            except BaseException as e:  # noqa: BLE001
                self.fail(f"{v.label}.collect() raised {type(e).__name__}: {e}")
            self.check_collect(got, {i: o for i, o in v.selection.items() if i not in lenient}, f"{v.label}.collect()",
                               lenient)
            if v.orphan_at is not None and self.assignments != v.orphan_at:
                continue  # its index is gone: its values stopped following assignments
            for q, expr in self.queries:
                self.check_query(v.view, v.selection, q, expr, v.label, lenient)

    # ---- expected exceptions

    def expect_refusal(self, what, call, must, may=False):
        """Runs call(). must: the value model refuses it (InternalFailure
        "type checked: ..."); may: a refusal is allowed but not required.
        Returns whether the call went through."""
        try:
            call()
        except InternalFailure as e:
            if not (must or may) or not str(e).startswith("type checked"):
                self.fail(f"{what} raised InternalFailure: {e}")
            self.log(f"  -> refused: {e}")
            return False
        except BaseException as e:  # noqa: BLE001
            self.fail(f"{what} raised {type(e).__name__}: {e}")
        if must:
            self.fail(f"{what} went through; the value model refuses it")
        return True


def has_bad_bound(q):
    if q[0] in ("and_", "or_"):
        return any(has_bad_bound(c) for c in q[1:])
    if q[0] == "not_":
        return has_bad_bound(q[1])
    return q[0] == "bt" and not (is_number(q[2]) and is_number(q[3]))


def qtext(q):
    op = q[0]
    if op in ("and_", "or_"):
        if len(q) > 8:
            return f"{op}(<{len(q) - 1} members>)"
        return f"{op}(" + ", ".join(qtext(c) for c in q[1:]) + ")"
    if op == "not_":
        return f"not_({qtext(q[1])})"
    if op == "deep":
        return f"<and_ chain {q[1]} deep>"
    return f"{op}(" + ", ".join(short(a) if i else repr(a) for i, a in enumerate(q[1:])) + ")"


# -- generators --------------------------------------------------------------------


def gen_int(st, allow_refused):
    inp = st.inp
    k = inp.below(8)
    if k < 3:
        return inp.below(5) - 2
    if k < 6:
        v = inp.pick(INTS)
        return -v if inp.chance(4) and v != I64_MIN else v
    if k == 6:
        return int.from_bytes(inp.raw(8), "little", signed=True)
    return inp.pick(REFUSED_INTS) if allow_refused else inp.pick(INTS)


def gen_float(st):
    inp = st.inp
    k = inp.below(8)
    if k < 5:
        return inp.pick(FLOATS)
    if k == 5:
        x = struct.unpack("<d", inp.raw(8))[0]
    elif k == 6:
        x = float(inp.below(7) - 3) / 2
    else:
        x = inp.pick(NANS)
    if math.isnan(x) and "nan" in AVOID:
        return 0.25
    return x


def gen_str(st, allow_refused):
    inp = st.inp
    k = inp.below(8)
    if k < 5:
        return inp.pick(STRS)
    if k < 7:
        s = inp.raw(inp.below(28)).decode("utf-8", "surrogateescape")
        return s if allow_refused else s.encode("utf-8", "replace").decode("utf-8", "replace")
    return inp.pick(LONE_SURROGATES) if allow_refused else inp.pick(STRS)


def gen_opaque(st, allow_refused):
    inp = st.inp
    k = inp.below(8)
    if k < 5:
        return inp.pick(SHARED_OPAQUE)
    if k == 5:
        return bytes(inp.raw(inp.below(3)))  # a fresh bytes object (the empty one is shared)
    if k == 6:
        return inp.pick([ConstHash, NegOneHash, HugeHash, EqRaises, object])()
    if allow_refused:
        return inp.pick([HashRaises, Unhashable, MyList, bytearray])()
    return None


def gen_value(st, depth=0, where="top"):
    """A value of any kind. where: "top" (an attribute value: refused values
    are allowed, they are refused at once), "elem" (inside a container:
    refused values only when refused-element is not avoided), "operand"."""
    inp = st.inp
    allow_refused = where != "elem" or "refused-element" not in AVOID
    k = inp.below(20)
    if k < 4:
        return gen_int(st, allow_refused)
    if k < 6:
        return gen_float(st)
    if k < 9:
        return gen_str(st, allow_refused)
    if k == 9:
        return inp.byte() & 1 == 1
    if k < 12:
        return gen_opaque(st, allow_refused)
    if k < 15 and depth < 3:
        return gen_container(st, depth)
    if k < 18 and st.objects:
        return inp.pick(st.objects)  # children, and cycles through them
    if k == 18:
        return gen_fault_value(st)
    return inp.below(3)


def gen_container(st, depth):
    inp = st.inp
    kind = inp.below(5)
    n = inp.below(5)
    elems = [gen_value(st, depth + 1, "elem") for _ in range(n)]
    if kind <= 1:
        return elems
    if kind == 2:
        return tuple(elems)
    if kind == 3:
        out = set()
        for e in elems:
            if type(e) in (list, set, dict) or isinstance(e, (Unhashable, MyList, bytearray)):
                continue
            try:
                out.add(e)
            except Exception:  # noqa: BLE001 - a tuple holding an unhashable value
                pass
        return out
    return {"k": elems[0] if elems else 1, "v": elems}


def gen_fault_value(st):
    """The values of the known fault classes, when not avoided."""
    inp = st.inp
    k = inp.below(4)
    if k == 0 and "self-containing" not in AVOID:
        v = [gen_value(st, 3, "elem") for _ in range(inp.below(3))]
        v.insert(inp.below(len(v) + 1), v)
        if inp.chance(2):
            v = [v, "outer"]
        return v
    if k == 1:
        depth = inp.pick([2, 8, 100, 3000, 100_000] if "deep-nesting" not in AVOID else [2, 8, 100])
        outer = inner = []
        for _ in range(depth):
            nxt = [inp.below(2)] if inp.chance(50) else []
            inner.append(nxt)
            inner = nxt
        return outer
    if k == 2 and "hash-mutates-list" not in AVOID:
        els = [HashClearsList() for _ in range(1 + inp.below(3))]
        v = list(els)
        for e in els:
            e.holder = v
        st.volatile.add(id(v))
        return v
    if k == 3 and "hash-reads-owner" not in AVOID and st.objects:
        return [HashReadsOwner(inp.pick(st.objects))]
    return [inp.below(3), "x"]


def gen_operand(st):
    """Mostly a value that the population holds, else any value."""
    inp = st.inp
    if inp.chance(2) and st.objects:
        o = inp.pick(st.objects)
        vals = list(st.shadow[id(o)][1].values())
        if vals:
            v = inp.pick(vals)
            if type(v) in SEQUENCES and v and id(v) not in st.volatile:
                try:
                    v = inp.pick(list(v))
                except Exception:  # noqa: BLE001
                    pass
            if type(v) is str and inp.chance(2):
                i = inp.below(len(v) + 1)
                v = v[i:i + inp.below(4)] if inp.chance(2) else v[:i]
            return v
    return gen_value(st, 2, "operand")


LEAVES = ["eq", "ne", "gt", "ge", "lt", "le", "bt", "in_", "starts_with", "ends_with", "contains"]


def gen_query(st, depth):
    """A query tuple and its PyQueryExpr, or (None, exception) when building
    must fail (a refused operand)."""
    inp = st.inp
    k = inp.below(10)
    if depth > 0 and k < 2:
        kids = [gen_query(st, depth - 1) for _ in range(inp.below(4))]
        op = "and_" if k == 0 else "or_"
        return (op,) + tuple(kids)
    if depth > 0 and k == 2:
        return ("not_", gen_query(st, depth - 1))
    if depth > 0 and k == 3 and inp.chance(4):
        return ("deep", inp.pick([3, 40, 20_000] if "deep-nesting" not in AVOID else [3, 40]), gen_query(st, 0))
    op = inp.pick(LEAVES)
    path = inp.pick(PATHS)
    if op == "bt":
        if inp.chance(16):
            return ("bt", path, gen_operand(st), gen_operand(st))
        lo = gen_int(st, True) if inp.chance(2) else gen_float(st)
        hi = gen_int(st, True) if inp.chance(2) else gen_float(st)
        if inp.chance(3):
            lo, hi = min(lo, hi), max(lo, hi)
        return ("bt", path, lo, hi)
    if op == "in_":
        return ("in_", path, [gen_operand(st) for _ in range(inp.below(4))])
    return (op, path, gen_operand(st))


def has_deep(q):
    if q[0] in ("and_", "or_"):
        return any(has_deep(c) for c in q[1:])
    if q[0] == "not_":
        return has_deep(q[1])
    return q[0] == "deep"


def operands(q):
    op = q[0]
    if op in ("and_", "or_"):
        return [v for c in q[1:] for v in operands(c)]
    if op == "not_":
        return operands(q[1])
    if op == "deep":
        return operands(q[2])
    if op == "in_":
        return list(q[2])
    return list(q[2:])


def expand_deep(q):
    """("deep", n, leaf) stands for and_(...and_(leaf, leaf)..., leaf), n levels."""
    op = q[0]
    if op in ("and_", "or_"):
        return (op,) + tuple(expand_deep(c) for c in q[1:])
    if op == "not_":
        return ("not_", expand_deep(q[1]))
    return q


def build_expr(q, use_operators):
    op = q[0]
    if op in ("and_", "or_"):
        kids = [build_expr(c, use_operators) for c in q[1:]]
        if use_operators and len(kids) == 2:
            return kids[0] & kids[1] if op == "and_" else kids[0] | kids[1]
        return getattr(P, op)(*kids)
    if op == "not_":
        inner = build_expr(q[1], use_operators)
        return ~inner if use_operators else P.not_(inner)
    if op == "deep":
        leaf = build_expr(q[2], False)
        e = leaf
        for _ in range(q[1]):
            e = P.and_(e, leaf)
        return e
    return getattr(P, op)(*q[1:])


HAS_OPERATORS = all(hasattr(P, m) for m in ("__and__", "__or__", "__invert__"))


def model_query(q):
    """The tuple the model evaluates: a deep chain is its leaf (x and x = x)."""
    op = q[0]
    if op in ("and_", "or_"):
        return (op,) + tuple(model_query(c) for c in q[1:])
    if op == "not_":
        return ("not_", model_query(q[1]))
    if op == "deep":
        return model_query(q[2])
    return q


# -- steps -------------------------------------------------------------------------


def step_new_object(st):
    inp = st.inp
    if len(st.objects) >= MAX_OBJECTS:
        return step_assign(st)
    kw = {}
    for _ in range(inp.below(4)):
        kw[inp.pick(NAMES)] = gen_value(st)
    cls = Sub if inp.chance(8) else Indexable
    st.log(f"{cls.__name__}({', '.join(f'{k}={short(v)}' for k, v in kw.items())})")
    must = any(refused(v) for v in kw.values())
    try:
        obj = cls(**kw)
    except InternalFailure as e:
        if not must or not str(e).startswith("type checked"):
            st.fail(f"constructor raised InternalFailure: {e}")
        st.log(f"  -> refused: {e}")
        return
    except BaseException as e:  # noqa: BLE001
        st.fail(f"constructor raised {type(e).__name__}: {e}")
    if must:
        st.fail("constructor accepted a value the value model refuses")
    st.counter += 1
    _labels[id(obj)] = st.counter  # not an attribute: that would be indexed
    st.objects.append(obj)
    st.shadow[id(obj)] = (obj, dict(kw))
    st.version += 1
    st.log(f"  -> obj#{st.counter}")


_labels = {}


def step_assign(st):
    inp = st.inp
    if not st.objects:
        return step_new_object(st)
    obj = inp.pick(st.objects)
    name = inp.pick(NAMES)
    value = gen_value(st)
    if type(value) is list and value and isinstance(value[0], HashReadsOwner):
        value[0].owner = obj
    if "element-cycle" in AVOID and st.element_cycle(obj, name, value):
        return
    st.log(f"{st.name_of(obj)}.{name} = {short(value)}")
    before = dict(st.shadow[id(obj)][1])
    must = refused(value)
    may = False
    if not must:
        direct = bad_for_indexing(value)
        via = any(st.unindexable([c])[1] for c in indexables_in(value))
        in_live = any(id(obj) in rec.members for rec in st.indexes)
        tracked = id(obj) in st.tracked
        must = direct and in_live
        may = (direct or via) and tracked
    ok = st.expect_refusal(f"{st.name_of(obj)}.{name} = {short(value)}", lambda: setattr(obj, name, value), must, may)
    st.assignments += 1
    if ok:
        st.shadow[id(obj)][1][name] = value
        st.version += 1
    elif st.shadow[id(obj)][1] != before:
        st.fail("a refused assignment changed the model")  # cannot happen: the model is not touched
    st.retrack()


def pick_index(st):
    if not st.indexes or (len(st.indexes) < MAX_INDEXES and st.inp.chance(6)):
        st.counter += 1
        rec = IxRec(Index(), f"ix#{st.counter}")
        st.indexes.append(rec)
        st.log(f"{rec.label} = Index()")
        return rec
    return st.inp.pick(st.indexes)


def step_add(st):
    inp = st.inp
    if not st.objects:
        return step_new_object(st)
    rec = pick_index(st)
    bulk = inp.chance(2)
    if bulk:
        objs = [inp.pick(st.objects) for _ in range(inp.below(6))]
        st.log(f"{rec.label}.add_object_many([{', '.join(st.name_of(o) for o in objs)}])")
    else:
        objs = [inp.pick(st.objects)]
        st.log(f"{rec.label}.add_object({st.name_of(objs[0])})")
    direct, via = st.unindexable(objs) if objs else (False, False)
    call = (lambda: rec.ix.add_object_many(objs)) if bulk else (lambda: rec.ix.add_object(objs[0]))
    if st.expect_refusal(f"{rec.label}.add", call, direct, via):
        for o in objs:
            rec.members[id(o)] = o
    st.retrack()


def step_query(st):
    inp = st.inp
    q = gen_query(st, inp.below(4))
    use_operators = HAS_OPERATORS and inp.chance(2)
    st.log(f"q = {qtext(q)}")
    must = any(refused(v) for v in operands(q))
    try:
        expr = build_expr(q, use_operators)
    except InternalFailure as e:
        if not must or not str(e).startswith("type checked"):
            st.fail(f"building {qtext(q)} raised InternalFailure: {e}")
        return
    except BaseException as e:  # noqa: BLE001
        st.fail(f"building {qtext(q)} raised {type(e).__name__}: {e}")
    if must:
        st.fail(f"building {qtext(q)} accepted an operand the value model refuses")
    try:
        repr(expr)
    except BaseException as e:  # noqa: BLE001
        st.fail(f"repr of {qtext(q)} raised {type(e).__name__}: {e}")
    mq = model_query(q)
    if has_deep(q):
        # Deep trees are evaluated once, not kept: their evaluation is the test.
        for rec in st.indexes:
            st.check_query(rec.ix, rec.members, mq, expr, rec.label)
        return
    st.queries.append((mq, expr))
    del st.queries[:-MAX_QUERIES]


def gen_filters(st):
    inp = st.inp
    kw = {}
    for _ in range(inp.below(3)):
        kw[inp.pick(PATHS[:10])] = gen_operand(st)
    return kw


def filter_query(kw):
    return ("and_",) + tuple(("eq", k, v) for k, v in kw.items())


def pick_source(st):
    """An index or a view, with its members."""
    inp = st.inp
    if st.views and inp.chance(2):
        v = inp.pick(st.views)
        if not (v.stale() and "stale-view" in AVOID):
            return v, v.view, v.selection, v.root
    rec = pick_index(st)
    return None, rec.ix, rec.members, rec


def step_narrow(st):
    inp = st.inp
    vrec, source, members, root = pick_source(st)
    label = vrec.label if vrec else root.label
    kind = inp.below(3)
    if kind == 0 and st.queries:
        q, expr = inp.pick(st.queries)
        st.log(f"{label}.reduced_query({qtext(q)})")
        call = lambda: source.reduced_query(expr)  # noqa: E731
        must = False
    else:
        kw = gen_filters(st)
        q = filter_query(kw)
        must = any(refused(v) for v in kw.values())
        if kind == 1 and vrec is None:
            st.log(f"{label}.get_by_attribute({', '.join(f'{k}={short(v)}' for k, v in kw.items())})")
            try:
                got = source.get_by_attribute(**kw)
            except InternalFailure as e:
                if not must or not str(e).startswith("type checked"):
                    st.fail(f"get_by_attribute raised InternalFailure: {e}")
                return
            except BaseException as e:  # noqa: BLE001
                st.fail(f"get_by_attribute raised {type(e).__name__}: {e}")
            if must:
                st.fail("get_by_attribute accepted a filter value the value model refuses")
            want = {i: o for i, o in members.items() if st.matches(o, q)}
            unsure = {i for i, o in members.items() if st.matches(o, q) is None}
            st.check_collect(got, {i: o for i, o in want.items() if i not in unsure}, "get_by_attribute", unsure)
            return
        st.log(f"{label}.reduced({', '.join(f'{k}={short(v)}' for k, v in kw.items())})")
        call = lambda: source.reduced(**kw)  # noqa: E731
    try:
        view = call()
    except InternalFailure as e:
        if str(e) == "not yet implemented" and has_bad_bound(q):
            return
        if not must or not str(e).startswith("type checked"):
            st.fail(f"narrowing raised InternalFailure: {e}")
        return
    except BaseException as e:  # noqa: BLE001
        st.fail(f"narrowing raised {type(e).__name__}: {e}")
    if must:
        st.fail("reduced accepted a filter value the value model refuses")
    if not isinstance(view, FilteredIndex):
        st.fail(f"narrowing returned {type(view).__name__}")
    results = {i: st.matches(o, q) for i, o in members.items()}
    if vrec is not None and vrec.orphan_at is not None and st.assignments != vrec.orphan_at:
        # Its values stopped following assignments when its index went: take its own selection.
        results = {i: None for i in members}
    if any(r is None for r in results.values()):
        # The model cannot tell the selection: take the view's own, within bounds.
        got = {id(o): o for o in view.collect()}
        for i, r in results.items():
            if (r is True and i not in got) or (r is False and i in got):
                st.fail(f"{label} narrowed by {qtext(q)}: wrong selection for {st.name_of(members[i])}")
        selection = {i: o for i, o in got.items() if i in members}
    else:
        selection = {i: o for i, o in members.items() if results[i]}
    st.counter += 1
    v = ViewRec(view, root, selection, f"view#{st.counter}")
    if vrec is not None:
        v.root_reduces = vrec.root_reduces
        v.orphan_at = vrec.orphan_at
    st.log(f"  -> {v.label}")
    st.views.append(v)
    del st.views[:-MAX_VIEWS]


def step_reduce(st):
    inp = st.inp
    if not st.indexes:
        return pick_index(st)
    rec = inp.pick(st.indexes)
    kw = gen_filters(st)
    q = filter_query(kw)
    st.log(f"{rec.label}.reduce({', '.join(f'{k}={short(v)}' for k, v in kw.items())})")
    must = any(refused(v) for v in kw.values())
    if not st.expect_refusal(f"{rec.label}.reduce", lambda: rec.ix.reduce(**kw), must):
        return
    results = {i: st.matches(o, q) for i, o in rec.members.items()}
    if any(r is None for r in results.values()):
        got = {id(o): o for o in rec.ix.collect()}
        for i, r in results.items():
            if (r is True and i not in got) or (r is False and i in got):
                st.fail(f"{rec.label}.reduce: wrong survivors for {st.name_of(rec.members[i])}")
        rec.members = {i: o for i, o in got.items() if i in rec.members}
    else:
        rec.members = {i: o for i, o in rec.members.items() if results[i]}
    rec.reduces += 1


def step_rebase(st):
    inp = st.inp
    if not st.views or len(st.indexes) >= MAX_INDEXES:
        return step_narrow(st)
    v = inp.pick(st.views)
    if v.stale() and "stale-view" in AVOID:
        return
    st.counter += 1
    label = f"ix#{st.counter}"
    st.log(f"{label} = {v.label}.rebase()")
    try:
        ix = v.view.rebase()
    except BaseException as e:  # noqa: BLE001
        st.fail(f"rebase raised {type(e).__name__}: {e}")
    if not isinstance(ix, Index):
        st.fail(f"rebase returned {type(ix).__name__}")
    rec = IxRec(ix, label)
    if v.stale():
        got = {id(o): o for o in ix.collect()}
        survivors = {i for i in v.selection if i in v.root.members}
        if not survivors <= set(got) <= set(v.selection):
            st.fail(f"rebase of a view made before a reduce holds the wrong objects")
        rec.members = got
    else:
        rec.members = dict(v.selection)
    st.indexes.append(rec)
    st.retrack()


def step_union(st):
    inp = st.inp
    if not st.indexes:
        return pick_index(st)
    a = inp.pick(st.indexes)
    b = inp.pick(st.indexes)
    st.log(f"{a.label}.union_with({b.label})")
    try:
        a.ix.union_with(b.ix)
    except BaseException as e:  # noqa: BLE001
        st.fail(f"union_with raised {type(e).__name__}: {e}")
    a.members.update(b.members)
    st.retrack()


def step_drop(st):
    inp = st.inp
    k = inp.below(4)
    if k == 0 and st.indexes:
        rec = st.indexes.pop(inp.below(len(st.indexes)))
        st.log(f"del {rec.label}")
        for v in st.views:
            if v.root is rec and v.orphan_at is None:
                v.orphan_at = st.assignments
        rec.ix = None
    elif k == 1 and st.views:
        v = st.views.pop(inp.below(len(st.views)))
        st.log(f"del {v.label}")
    elif k == 2 and st.objects:
        o = st.objects.pop(inp.below(len(st.objects)))
        st.log(f"forget {st.name_of(o)}")
        roots = list(st.objects)
        for rec in st.indexes:
            roots.extend(rec.members.values())
        for v in st.views:
            roots.extend(v.selection.values())
        live = st.closure(roots)
        st.version += 1
        for i in [i for i in st.shadow if i not in live]:
            del st.shadow[i]
            st.tracked.discard(i)
        del o
    else:
        st.log("gc.collect()")
        gc.collect()


STEPS = [step_new_object, step_new_object, step_assign, step_assign, step_assign, step_add, step_add, step_query,
         step_query, step_narrow, step_narrow, step_reduce, step_rebase, step_union, step_drop]


def run(data, trace=None):
    """Runs the program the bytes decode into; Disagreement on a finding."""
    st = State(Input(data))
    try:
        steps = 0
        while not st.inp.exhausted() and steps < MAX_STEPS:
            steps += 1
            st.inp.pick(STEPS)(st)
            st.check_all()
    finally:
        if trace is not None:
            trace.extend(st.trace)
        teardown(st)


def teardown(st):
    """Drops every index and view, then breaks the program's reference
    cycles (Indexable objects are not collected by the cyclic collector)."""
    st.queries.clear()
    st.views.clear()
    st.indexes.clear()
    for obj, attrs in list(st.shadow.values()):
        for name in attrs:
            try:
                setattr(obj, name, None)
            except BaseException:  # noqa: BLE001 - a poisoned object stays as it is
                pass
    st.shadow.clear()
    st.objects.clear()
    _labels.clear()


_runs = 0


def test_one_input(data):
    global _runs
    run(data)
    _runs += 1
    if _runs % 64 == 0:
        gc.collect()


def main():
    import atheris

    faulthandler.enable()
    atheris.Setup(sys.argv, test_one_input)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
