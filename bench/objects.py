"""What one object costs before and inside an index: Indexable against the
objects a user would otherwise hold (a dict, a slotted dataclass, a plain
class with a __dict__), with the same values.

Every memory figure is taken in a fresh process (RSS and tracemalloc), so
one kind's freed blocks never serve another's. Times are the median of a few
runs and include the loop; the ratios against the slotted dataclass are what
the targets speak of.

    PYTHONPATH=build python3 bench/objects.py [--n 200000]
"""

import argparse
import dataclasses
import json
import os
import statistics
import subprocess
import sys
import time
import tracemalloc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import rss_kib  # noqa: E402

KINDS = ("Indexable", "dict", "slotted dataclass", "plain class")


@dataclasses.dataclass(slots=True)
class Slotted5:
    name: str
    city: str
    size: int
    price: float
    tags: list


class Plain:
    def __init__(self, **kw):
        self.__dict__.update(kw)


def values(i):
    """The five attributes of object i: two short str, an int, a float, a list of two str."""
    return {
        "name": f"pkg{i % 50_000}",
        "city": ("Lyon", "Oslo", "Pune", "Lima")[i % 4],
        "size": i * 7,
        "price": i * 0.25,
        "tags": [f"t{i % 97}", f"t{i % 89}"],
    }


def wide(i, width):
    return {f"a{k}": i * 31 + k for k in range(width)}


def maker(kind, width):
    """A function from a dict of values to one object of `kind`."""
    if kind == "Indexable":
        from Quillon import Indexable
        return lambda kw: Indexable(**kw)
    if kind == "dict":
        return dict
    if kind == "plain class":
        return lambda kw: Plain(**kw)
    if width == 5:
        return lambda kw: Slotted5(**kw)
    cls = dataclasses.make_dataclass(f"Slotted{width}", [f"a{k}" for k in range(width)], slots=True)
    return lambda kw: cls(**kw)


def rows(n, width):
    if width == 5:
        return [values(i) for i in range(n)]
    return [wide(i, width) for i in range(n)]


def measure_memory(kind, n, width, traced):
    """Bytes per object kept by n objects (not their values: those are built
    first and shared). RSS and tracemalloc come from separate processes:
    tracemalloc's own tables would count in the RSS."""
    data = rows(n, width)
    make = maker(kind, width)
    make(data[0])  # first-use costs (type creation, interning of names) outside the figure
    objs = [None] * n
    import gc
    gc.collect()
    if traced:
        tracemalloc.start()
        for i, kw in enumerate(data):
            objs[i] = make(kw)
        kept, _ = tracemalloc.get_traced_memory()
        tracemalloc.stop()
        return kept / n
    rss0 = rss_kib()
    for i, kw in enumerate(data):
        objs[i] = make(kw)
    return (rss_kib() - rss0) * 1024 / n


def timed(f, runs=5):
    best = []
    for _ in range(runs):
        t = time.perf_counter()
        f()
        best.append(time.perf_counter() - t)
    return statistics.median(best)


def measure_times(kind, n):
    data = rows(n, 5)
    make = maker(kind, 5)
    out = {"construct": timed(lambda: [make(kw) for kw in data], runs=3)}
    objs = [make(kw) for kw in data]
    if kind == "dict":
        def read():
            for o in objs:
                o["size"]

        def write():
            for i, o in enumerate(objs):
                o["size"] = i
    else:
        def read():
            for o in objs:
                o.size

        def write():
            for i, o in enumerate(objs):
                o.size = i
    out["read"] = timed(read) / n
    out["write"] = timed(write) / n
    if kind == "Indexable":
        from Quillon import Index
        index = Index()
        index.add_object_many(objs)
        out["write, one index"] = timed(write) / n
    return out


def child(args):
    if args.what in ("rss", "tracemalloc"):
        result = measure_memory(args.kind, args.n, args.width, args.what == "tracemalloc")
    else:
        result = measure_times(args.kind, args.n)
    print(json.dumps(result))


def run_child(what, kind, n, width=5):
    cmd = [sys.executable, __file__, "--child", what, "--kind", kind, "--n", str(n), "--width", str(width)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=os.environ)
    return json.loads(out.stdout.strip().splitlines()[-1])


def verdict(ratio, target):
    return "met" if ratio <= target else "MISSED"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=200_000)
    parser.add_argument("--child", dest="what")
    parser.add_argument("--kind")
    parser.add_argument("--width", type=int, default=5)
    args = parser.parse_args()
    if args.what:
        child(args)
        return
    n = args.n

    print(f"# One object, {n:,} of them (fresh process per figure)\n")
    print("## Bytes per object, by number of attributes (RSS / tracemalloc; the ratio and targets by RSS)\n")
    print("| attributes | " + " | ".join(KINDS) + " | Indexable / dict | target |")
    print("|---|" + "---|" * (len(KINDS) + 2))
    for width in (0, 1, 5, 20):
        cells, figures = [], {}
        for kind in KINDS:
            if width == 0 and kind == "slotted dataclass":
                cells.append("—")
                continue
            figures[kind] = run_child("rss", kind, n, width)
            traced = run_child("tracemalloc", kind, n, width)
            cells.append(f"{figures[kind]:.0f} / {traced:.0f}")
        got = figures["Indexable"]
        if width == 0:
            ratio = got / figures["dict"]
            target = f"≤ 100 bytes: {'met' if got <= 100 else 'MISSED'}"
        else:
            ratio = got / figures["dict"]
            target = f"≤ 1.0: {verdict(ratio, 1.0)}"
        print(f"| {width} | " + " | ".join(cells) + f" | {ratio:.2f} | {target} |")

    print("\n## Time per object, 5 attributes (the loop included)\n")
    times = {kind: run_child("times", kind, n) for kind in KINDS}
    base = times["slotted dataclass"]
    print("| | " + " | ".join(KINDS) + " | Indexable / slotted | target |")
    print("|---|" + "---|" * (len(KINDS) + 2))
    for what, target in (("construct", 1.5), ("read", 1.5), ("write", 2.0)):
        cells = []
        for kind in KINDS:
            t = times[kind][what]
            cells.append(f"{t:.2f} s" if what == "construct" else f"{t * 1e9:.0f} ns")
        ratio = times["Indexable"][what] / base[what]
        print(f"| {what} | " + " | ".join(cells) + f" | {ratio:.2f} | ≤ {target}: {verdict(ratio, target)} |")
    t = times["Indexable"]["write, one index"]
    print(f"| write, one index | {t * 1e9:.0f} ns | — | — | — | {t / base['write']:.2f} | (no slower than before) |")


if __name__ == "__main__":
    main()
