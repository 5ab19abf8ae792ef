"""Long strings (past the 96 bytes a positional row holds) against Python's
in, startswith, endswith and ==, through every write: bulk and single adds,
reassignment between short and long text, removal, reduction. Short and long
strings share each attribute, so every answer unites both structures; the
population is large enough that a broad prefix gives up walking the sorted
strings. Then the memory a long value held comes back when it leaves."""

import random

import pytest

import Quillon._internal as internal
from Quillon import Index, Indexable, PyQueryExpr as Q

# Stems around the 96-byte edge (95, 96, 97 bytes; 49 two-byte characters
# are 98 bytes), texts of a few hundred bytes, repeats of a phrase.
STEMS = ["", "a", "ab", "é", "x" * 95, "x" * 96, "x" * 97, "é" * 49, "License: " * 12,
         "Copyright (c) 2024 The Authors. Permission is hereby granted, free of charge",
         "\x00" * 100, "日本語のテキスト" * 4]
TAIL = "abcé本\x00 .\n"
NEEDLES = ["", "a", "ab", "abc", "é", "\xe9a", "本", "\x00", "\x00\x00\x00\x00", " ", "\n", ".\n", "x" * 3,
           "x" * 96, "x" * 97, "x" * 98, "License", "License: License", "Copyright (c)", "free of charge",
           "charge.", "é" * 49, "日本語", "テキスト日本", "nothing here", "z" * 500]


def random_text(rng):
    s = rng.choice(STEMS)
    tail = "".join(rng.choice(TAIL) for _ in range(rng.choice([0, 1, 2, 5, 40, 200])))
    return s + tail if rng.random() < 0.7 else tail + s


def pieces(rng, texts, k):
    """Needles cut from held texts: heads, tails and middles."""
    out = []
    for t in rng.sample(texts, min(k, len(texts))):
        if not t:
            continue
        a = rng.randrange(len(t))
        n = rng.choice([1, 2, 3, 4, 10, 80])
        out += [t[a:a + n], t[:n], t[-n:]]
    return out


def check(ix, members, rng):
    strings = [(id(o), o.s) for o in members if isinstance(o.s, str)]
    for needle in NEEDLES + pieces(rng, [s for _, s in strings], 8):
        for op, test in (("eq", str.__eq__), ("starts_with", str.startswith), ("ends_with", str.endswith),
                         ("contains", str.__contains__)):
            got = ix.reduced_query(getattr(Q, op)("s", needle)).collect()
            assert sorted(map(id, got)) == sorted(k for k, s in strings if test(s, needle)), (op, needle)


@pytest.mark.parametrize("seed", [1, 2])
def test_substrings_suffixes_and_prefixes_of_long_text_follow_every_write(seed):
    rng = random.Random(seed)
    objs = [Indexable(s=random_text(rng)) for _ in range(2500)]
    for o in objs[::97]:
        o.s = 7  # not a string: never matched
    ix = Index()
    ix.add_object_many(objs[:2000])
    for o in objs[2000:]:
        ix.add_object(o)
    members = list(objs)
    check(ix, members, rng)

    for o in rng.sample(members, 600):  # short <-> long, long -> long, short -> short
        o.s = random_text(rng)
    check(ix, members, rng)

    for o in rng.sample(members, 400):
        ix.remove(o)
        members.remove(o)
    check(ix, members, rng)

    ix.reduce_query(Q.contains("s", "a"))
    members = [o for o in members if isinstance(o.s, str) and "a" in o.s]
    check(ix, members, rng)


def grams_and_positions(ix):
    r = internal.memory_report(ix)
    return r["string_grams"], r["string_positions"]


@pytest.mark.parametrize("leave", ["assign short", "assign number", "remove", "reduce"])
def test_a_long_value_gives_its_memory_back_when_it_leaves(leave):
    small = [Indexable(s=f"short {k}") for k in range(50)]
    rng = random.Random(5)
    big = Indexable(s="".join(chr(rng.randrange(0x20, 0x7f)) for _ in range(300_000)))
    ix = Index()
    ix.add_object_many(small + [big])
    grams_before, positions_before = grams_and_positions(ix)
    assert grams_before > 300_000 and positions_before < 300_000  # the long value sits in the grams only
    if leave == "assign short":
        big.s = "short again"
    elif leave == "assign number":
        big.s = 1
    elif leave == "remove":
        ix.remove(big)
    else:
        ix.reduce_query(Q.starts_with("s", "short"))
    grams_after, positions_after = grams_and_positions(ix)
    assert grams_after < 1024 and positions_after <= positions_before * 2
    assert len(ix.reduced_query(Q.contains("s", "hort"))) == 50 + (leave == "assign short")
