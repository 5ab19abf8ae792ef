"""String equality, prefixes and suffixes against Python's ==, startswith and
endswith, through every write (bulk and single adds, reassignment, removal,
reduction, union). The populations are large enough that a broad prefix or
suffix gives up walking the sorted (or reversed) strings and is answered from
the byte positions, while a narrow one is answered by the walk, so both paths
are compared. The reversed order is made by the first suffix asked, so it
follows every later write."""

import random
import threading

import pytest

import Quillon._internal as internal
from Quillon import Index, Indexable, PyQueryExpr as Q

STEMS = ["", "a", "ab", "abc", "lib", "libreoffice-l10n-", "libreoffice-", "é", "日本", "\U0001f600", "\x00",
         "z" * 30]
TAIL = "abcé本\x7f\x00\U0001f600"
NEEDLES = ["", "a", "ab", "abc", "abca", "l", "lib", "libr", "libreoffice-l10n-", "libreoffice-l10n-a",
           "é", "\xc3", "日", "日本", "\U0001f600", "\x00", "\x00a", "z" * 23, "z" * 24, "nothing",
           "c", "bc", "本\x7f", "\U0001f600\x00", "éa", "z" * 30 + "a"]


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
        got = ix.reduced_query(Q.ends_with("s", needle)).collect()
        assert sorted(map(id, got)) == sorted(id(o) for o in strings if o.s.endswith(needle)), needle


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


def test_first_suffixes_asked_by_threads_together_agree_with_endswith():
    # Queries run without the GIL under the strings' read lock; the first
    # suffixes asked make the reversed order there, one thread building while
    # the others answer from the positions, and an assignment waits for them.
    # Each assignment keeps the string's end, so every answer is known.
    rng = random.Random(11)
    objs = [Indexable(s=random_string(rng)) for _ in range(20_000)]
    ix = Index()
    ix.add_object_many(objs)
    needles = ["a", "bc", "本\x7f", "é", "\x00", "z" * 30 + "a"]
    errors = []
    start = threading.Barrier(5)

    def ask():
        try:
            start.wait()
            for needle in needles:
                got = {id(o) for o in ix.reduced_query(Q.ends_with("s", needle)).collect()}
                # The writer keeps every string's end (and moves each in one step).
                assert got == {id(o) for o in objs if o.s.endswith(needle)}, needle
        except BaseException as e:
            errors.append(e)

    def write():
        start.wait()
        for o in objs[:100]:
            o.s = "written" + o.s

    threads = [threading.Thread(target=ask) for _ in range(4)] + [threading.Thread(target=write)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    check(ix, objs, rng)


def test_the_reversed_order_is_made_by_the_first_suffix_and_counted():
    objs = [Indexable(s=f"name-{k}") for k in range(5000)]
    ix = Index()
    ix.add_object_many(objs)
    before = internal.memory_report(ix)["string_dictionary"]
    assert len(ix.reduced_query(Q.starts_with("s", "name-7"))) == 111
    assert internal.memory_report(ix)["string_dictionary"] == before  # prefixes use the byte order alone
    assert len(ix.reduced_query(Q.ends_with("s", "7"))) == 500
    assert internal.memory_report(ix)["string_dictionary"] > before + 5000 * 32
