"""Substring, suffix and prefix questions over real text: Quillon against a list
comprehension, sqlite3 LIKE, sqlite3 FTS5 (trigram tokenizer) and ducks' FrozenDex.

    PYTHONPATH=build python3 bench/text.py [--runs 7] [--glob '/usr/share/doc/*/copyright']

The corpus is this machine's license files, one object per document (name,
text): about 700 documents, 17 MB of text, 24 KB each on average. Every engine
holds the same documents and returns the Python list of the matching objects;
answers are compared as sets of positions and any disagreement exits with
status 1. Quillon holds Indexable objects; the list comprehension and ducks
hold slotted dataclass records of the same values; sqlite3 holds the text in a
table (LIKE, case-sensitive) and in an FTS5 table with the trigram tokenizer
(case-sensitive; MATCH for needles of 3 characters or more, GLOB below that and
for prefixes and suffixes, which FTS5 answers from its trigrams too).
FrozenDex answers a prefix as a range of the text and a suffix as a range of
the reversed text (a second key); it has no substring search (n/a).

Printed: each engine's memory per byte of text (Quillon's from its memory
report, sqlite's from its page count; the objects and strings themselves are
not counted for anyone), then per question the hits, each engine's median time
and each peer's time divided by Quillon's, and the targets met or missed:
index memory at most 1 byte per byte of text; contains and ends_with at least
5 times faster than the list comprehension for needles hitting under 10% of the
documents; never slower than the list comprehension; at least as fast as FTS5.
"""

import argparse
import dataclasses
import glob
import os
import sqlite3
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from common import median_ms, release_free_memory  # noqa: E402

RARE = 0.10     # needles hitting under 10% of the documents
RARE_TARGET = 5.0
MEMORY_TARGET = 1.0


@dataclasses.dataclass(slots=True)
class Doc:
    name: str
    text: str


def load(pattern):
    docs = []
    for path in sorted(glob.glob(pattern)):
        try:
            with open(path, "rb") as f:
                raw = f.read()
        except OSError:
            continue
        docs.append(Doc(os.path.basename(os.path.dirname(path)), raw.decode("utf-8", "replace")))
    return docs


QUESTIONS = [
    # (label, op, needle)
    ("contains, rare phrase", "contains", "Mozilla Public License"),
    ("contains, phrase", "contains", "Apache License"),
    ("contains, common word", "contains", "Copyright"),
    ("contains, 3 bytes common", "contains", "the"),
    ("contains, 1 byte common", "contains", "@"),
    ("contains, 1 byte rare", "contains", "{"),
    ("contains, 2 bytes common", "contains", "th"),
    ("contains, 2 bytes absent", "contains", "Qz"),
    ("contains, non-ASCII", "contains", "é"),
    ("contains, absent", "contains", "xyzzy plugh"),
    ("contains, common triples", "contains", "of the of the"),
    ("ends_with, rare", "ends_with", "licenses/>.\n"),
    ("ends_with, phrase", "ends_with", "SUCH DAMAGE.\n"),
    ("ends_with, 1 byte", "ends_with", "\n"),
    ("starts_with, common", "starts_with", "Format: https://www."),
    ("starts_with, rare", "starts_with", "This package was deb"),
]


def glob_literal(text):
    return "".join(f"[{c}]" if c in "*?[" else c for c in text)


def like_literal(text):
    return text.replace("\\", "\\\\").replace("%", "\\%").replace("_", "\\_")


class Quillon:
    name = "Quillon"

    def __init__(self, docs):
        from Quillon import Index, Indexable, PyQueryExpr

        self.Q = PyQueryExpr
        self.objs = [Indexable(name=d.name, text=d.text) for d in docs]
        self.index = Index()
        self.index.add_object_many(self.objs)
        self.pos = {id(o): k for k, o in enumerate(self.objs)}

    def memory(self):
        from Quillon._internal import memory_report

        return sum(memory_report(self.index).values())

    def prepare(self, op, needle):
        expr = getattr(self.Q, op)("text", needle)
        index = self.index
        return lambda: index.reduced_query(expr).collect()


class ListComp:
    name = "listcomp"

    def __init__(self, docs):
        self.objs = docs
        self.pos = {id(o): k for k, o in enumerate(docs)}

    def prepare(self, op, needle):
        objs = self.objs
        if op == "contains":
            return lambda: [o for o in objs if needle in o.text]
        if op == "ends_with":
            return lambda: [o for o in objs if o.text.endswith(needle)]
        return lambda: [o for o in objs if o.text.startswith(needle)]


class SqliteLike:
    name = "LIKE"

    def __init__(self, docs):
        self.objs = docs
        self.pos = {id(o): k for k, o in enumerate(docs)}
        self.db = sqlite3.connect(":memory:")
        self.db.execute("PRAGMA case_sensitive_like = ON")
        self.db.execute("CREATE TABLE docs (id INTEGER PRIMARY KEY, text TEXT)")
        self.db.executemany("INSERT INTO docs VALUES (?, ?)", ((k, d.text) for k, d in enumerate(docs)))
        self.db.commit()

    def memory(self):
        return None  # the table is the text itself: no index to count

    def prepare(self, op, needle):
        lit = like_literal(needle)
        pattern = {"contains": f"%{lit}%", "ends_with": f"%{lit}", "starts_with": f"{lit}%"}[op]
        sql = "SELECT id FROM docs WHERE text LIKE ? ESCAPE '\\'"
        db, objs = self.db, self.objs
        return lambda: [objs[k] for (k,) in db.execute(sql, (pattern,))]


class Fts5Trigram:
    name = "FTS5"

    def __init__(self, docs):
        self.objs = docs
        self.pos = {id(o): k for k, o in enumerate(docs)}
        self.db = sqlite3.connect(":memory:")
        self.db.execute("CREATE VIRTUAL TABLE ft USING fts5(text, tokenize='trigram case_sensitive 1')")
        self.db.executemany("INSERT INTO ft (rowid, text) VALUES (?, ?)", ((k, d.text) for k, d in enumerate(docs)))
        self.db.execute("INSERT INTO ft(ft) VALUES ('optimize')")
        self.db.commit()

    def memory(self):
        # The index's own tables (the text itself is the content table's).
        rows = self.db.execute("SELECT SUM(LENGTH(block)) FROM ft_data").fetchone()
        return rows[0] or 0

    def prepare(self, op, needle):
        db, objs = self.db, self.objs
        if op == "contains" and len(needle) >= 3:
            phrase = '"' + needle.replace('"', '""') + '"'
            sql, arg = "SELECT rowid FROM ft WHERE ft MATCH ?", phrase
        else:
            lit = glob_literal(needle)
            arg = {"contains": f"*{lit}*", "ends_with": f"*{lit}", "starts_with": f"{lit}*"}[op]
            sql = "SELECT rowid FROM ft WHERE text GLOB ?"
        return lambda: [objs[k] for (k,) in db.execute(sql, (arg,))]


class FrozenDex:
    name = "FrozenDex"

    def __init__(self, docs):
        from ducks import FrozenDex as Dex  # noqa: N813

        self.objs = docs
        self.pos = {id(o): k for k, o in enumerate(docs)}
        self.reversed = lambda o: o.text[::-1]
        self.dex = Dex(docs, ["text", self.reversed])

    def memory(self):
        return None

    def prepare(self, op, needle):
        if op == "contains":
            return None
        dex = self.dex
        if op == "starts_with":
            key, lo = "text", needle
        else:
            key, lo = self.reversed, needle[::-1]
        hi = lo[:-1] + chr(ord(lo[-1]) + 1)
        return lambda: dex[{key: {">=": lo, "<": hi}}].tolist()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--runs", type=int, default=7)
    ap.add_argument("--glob", default="/usr/share/doc/*/copyright")
    args = ap.parse_args()

    docs = load(args.glob)
    if not docs:
        print(f"no documents match {args.glob}")
        return 0
    text_bytes = sum(len(d.text.encode()) for d in docs)
    print(f"{len(docs)} documents, {text_bytes / 1e6:.1f} MB of text ({args.glob})")

    engines = [Quillon(docs), ListComp(docs), SqliteLike(docs), Fts5Trigram(docs)]
    try:
        engines.append(FrozenDex(docs))
    except ImportError:
        print("ducks is not installed: FrozenDex skipped")
    release_free_memory()

    print("\nindex memory per byte of text (the text itself not counted):")
    missed = []
    for e in engines:
        m = e.memory() if hasattr(e, "memory") else None
        if m is None:
            continue
        per = m / text_bytes
        print(f"  {e.name:<10} {per:6.3f} B/B  ({m / 2**20:.1f} MiB)")
        if e.name == "Quillon" and per > MEMORY_TARGET:
            missed.append(f"Quillon memory {per:.2f} B/B > {MEMORY_TARGET}")

    peers = [e.name for e in engines[1:]]
    head = f"{'question':<28}{'hits':>6}{'Quillon ms':>12}" + "".join(f"{p + ' ms':>13}" for p in peers)
    head += "".join(f"{p + '/Q':>12}" for p in peers)
    print("\n" + head)
    wrong = 0
    for label, op, needle in QUESTIONS:
        times, answers = {}, {}
        for e in engines:
            fn = e.prepare(op, needle)
            if fn is None:
                continue
            ms, result = median_ms(fn, args.runs)
            times[e.name] = ms
            answers[e.name] = sorted(e.pos[id(o)] for o in result)
        truth = answers["listcomp"]
        for name, got in answers.items():
            if got != truth:
                print(f"  WRONG: {name} on {label}: {len(got)} hits, the list comprehension finds {len(truth)}")
                wrong += 1
        q = times["Quillon"]
        row = f"{label:<28}{len(truth):>6}{q:>12.3f}"
        row += "".join(f"{times[p]:>13.3f}" if p in times else f"{'n/a':>13}" for p in peers)
        row += "".join(f"{times[p] / q:>12.1f}" if p in times else f"{'n/a':>12}" for p in peers)
        print(row)
        ratio_lc = times["listcomp"] / q
        if op != "starts_with" and len(truth) < RARE * len(docs) and ratio_lc < RARE_TARGET:
            missed.append(f"{label}: {ratio_lc:.1f}x the list comprehension (target {RARE_TARGET}x)")
        if ratio_lc < 1.0:
            missed.append(f"{label}: slower than the list comprehension ({ratio_lc:.2f}x)")
        if "FTS5" in times and times["FTS5"] / q < 1.0:
            missed.append(f"{label}: slower than FTS5 ({times['FTS5'] / q:.2f}x)")

    print("\ntargets: " + ("all met" if not missed else "missed:"))
    for m in missed:
        print("  " + m)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
