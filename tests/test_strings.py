"""String equality and prefixes against Python's == and startswith, through
every write (bulk and single adds, reassignment, removal, reduction, union).
The populations are large enough that a broad prefix gives up walking the
sorted strings and is answered from the byte positions, while a narrow one
is answered by the walk, so both paths are compared."""

import random

import pytest

from Quillon import Index, Indexable, PyQueryExpr as Q

STEMS = ["", "a", "ab", "abc", "lib", "libreoffice-l10n-", "libreoffice-", "é", "日本", "\U0001f600", "\x00",
         "z" * 30]
TAIL = "abcé本\x7f\x00\U0001f600"
NEEDLES = ["", "a", "ab", "abc", "abca", "l", "lib", "libr", "libreoffice-l10n-", "libreoffice-l10n-a",
           "é", "\xc3", "日", "日本", "\U0001f600", "\x00", "\x00a", "z" * 23, "z" * 24, "nothing"]


def random_string(rng):
    s = rng.choice(STEMS)
    return s + "".join(rng.choice(TAIL) for _ in range(rng.choice([0, 1, 2, 3, 6])))


def check(ix, members, rng):
    strings = [o for o in members if isinstance(o.s, str)]
    needles = NEEDLES + [random_string(rng) for _ in range(10)]
    for needle in needles:
        got = ix.reduced_query(Q.eq("s", needle)).collect()
        assert sorted(map(id, got)) == sorted(id(o) for o in strings if o.s == needle), needle
        got = ix.reduced_query(Q.starts_with("s", needle)).collect()
        assert sorted(map(id, got)) == sorted(id(o) for o in strings if o.s.startswith(needle)), needle


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_equality_and_prefix_follow_every_write(seed):
    rng = random.Random(seed)
    objs = [Indexable(s=random_string(rng)) for _ in range(4000)]
    for o in objs[::97]:
        o.s = 7  # not a string: never matched
    ix = Index()
    ix.add_object_many(objs[:3000])
    for o in objs[3000:]:
        ix.add_object(o)
    members = list(objs)
    check(ix, members, rng)

    for o in rng.sample(members, 800):  # reassignment of indexed objects
        o.s = random_string(rng)
    check(ix, members, rng)

    for o in rng.sample(members, 500):
        ix.remove(o)
        members.remove(o)
    check(ix, members, rng)

    ix.reduce_query(Q.not_(Q.starts_with("s", "ab")))
    members = [o for o in members if not (isinstance(o.s, str) and o.s.startswith("ab"))]
    check(ix, members, rng)

    others = [Indexable(s=random_string(rng)) for _ in range(1500)]
    other = Index()
    other.add_object_many(others)
    ix.union_with(other)
    members += others
    check(ix, members, rng)


def test_one_value_held_by_many_and_prefix_of_everything():
    # Few distinct values, each held by thousands: whole id sets per entry.
    objs = [Indexable(s=s) for s in ["lib", "libx", "li", "", "m"] * 1000]
    ix = Index()
    ix.add_object_many(objs)
    for needle, want in [("lib", 2000), ("li", 3000), ("", 5000), ("m", 1000), ("libxx", 0)]:
        assert len(ix.reduced_query(Q.starts_with("s", needle)).collect()) == want, needle
    for needle, want in [("lib", 1000), ("", 1000), ("l", 0)]:
        assert len(ix.reduced_query(Q.eq("s", needle)).collect()) == want, needle


def test_small_attributes_answer_from_their_strings_then_from_positions():
    # Below a few dozen strings an attribute keeps no byte positions and
    # checks its distinct strings; past that the positions are built from
    # them. Suffixes, substrings and prefixes must agree on both sides, and
    # across the switch made by single adds, a bulk load and replacements.
    rng = random.Random(7)
    ops = [("starts_with", str.startswith), ("ends_with", str.endswith), ("contains", str.__contains__)]

    def agree(ix, members):
        for needle in ["a", "ab", "é", "\x00", "本\x7f", "nothing"] + [random_string(rng) for _ in range(4)]:
            if not needle:
                continue
            for op, test in ops:
                got = ix.reduced_query(getattr(Q, op)("s", needle)).collect()
                want = [o for o in members if isinstance(o.s, str) and test(o.s, needle)]
                assert sorted(map(id, got)) == sorted(map(id, want)), (op, needle, len(members))

    ix, members = Index(), []
    for k in range(90):
        o = Indexable(s=random_string(rng))
        ix.add_object(o)
        members.append(o)
        if k % 7 == 0:
            members[rng.randrange(len(members))].s = random_string(rng)
        if k in (0, 1, 30, 62, 63, 64, 65, 89):
            agree(ix, members)
    bulk = [Indexable(s=random_string(rng)) for _ in range(70)]
    ix2 = Index()
    ix2.add_object_many(bulk)
    agree(ix2, bulk)
