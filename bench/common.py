"""Shared pieces of the Python benchmarks: data sets, memory probes, timing.

The synthetic set has the seven attributes both benchmarks use: `i` (int 0..999),
`f` (float in [0, 1000)), `s` (8 to 16 random lower-case letters), `b` (bool),
`tags` (two distinct words of a 1,000-word vocabulary), `nums` (two floats in
[0, 1000), for ranges over list elements) and `owner` (an Indexable with a
`name`, each shared by exactly 1,000 holders).

Memory is read from /proc/self/status: tracemalloc sees only Python's own
allocator, not CRoaring, Abseil or SQLite. Writing "5" to /proc/self/clear_refs
resets VmHWM, so a probe can measure the peak of one step on its own.
"""

import gc
import os
import random
import statistics
import string
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT_DIR = os.path.join(HERE, "out")


# --- memory ---------------------------------------------------------------

def _status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} missing from /proc/self/status")


def rss_kib():
    return _status_kib("VmRSS")


def hwm_kib():
    return _status_kib("VmHWM")


def available_kib():
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    raise RuntimeError("MemAvailable missing from /proc/meminfo")


def reset_hwm():
    """Resets VmHWM to the current RSS; returns False where the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class MemoryProbe:
    """RSS before a step, the peak during it and what it kept afterwards (KiB)."""

    def __enter__(self):
        gc.collect()
        self.exact_peak = reset_hwm()
        self.before = rss_kib()
        self.hwm_before = hwm_kib()
        return self

    def __exit__(self, *exc):
        self.peak = hwm_kib() - self.before
        self.retained = rss_kib() - self.before
        return False


# --- timing ---------------------------------------------------------------

class NoGC:
    """The collector off for a timed step, as timeit does: a full collection
    walks every live container (millions here) and would land on whichever
    engine happened to allocate the triggering tuple."""

    def __enter__(self):
        self.was = gc.isenabled()
        gc.disable()

    def __exit__(self, *exc):
        if self.was:
            gc.enable()
        return False


def timed(fn):
    """(wall seconds, CPU seconds of the process, result) of one call, collector off.

    The CPU time is the whole process's: DuckDB and Polars compute on worker
    threads, which the calling thread's clock would not see. On a shared
    2-core machine wall time also counts the slices other processes took,
    which inflates long runs more than short ones and so skews ratios.
    """
    with NoGC():
        c = time.process_time()
        t = time.perf_counter()
        result = fn()
        wall = time.perf_counter() - t
        return wall, time.process_time() - c, result


def median_ms(fn, runs):
    """(median wall milliseconds of one call over `runs` runs, the last result),
    collector off. A call under a millisecond is repeated within each run (to
    about 5 ms) and the run's time divided: one call of a few microseconds is
    below what the clock and the cache noise let a single timing tell."""
    gc.disable()
    try:
        t = time.perf_counter()
        result = fn()
        first = time.perf_counter() - t
        reps = 1 if first >= 1e-3 else min(1000, max(1, int(5e-3 / max(first, 1e-7))))
        times = []
        for _ in range(runs):
            t = time.perf_counter()
            for _ in range(reps):
                result = fn()
            times.append((time.perf_counter() - t) / reps)
    finally:
        gc.enable()
    return statistics.median(times) * 1000.0, result


def per_call_us(fn, clock):
    """Time of one call in µs: the best of 5 batches of at least 20 ms each (as
    timeit advises for short calls: the slower batches measure interruptions).
    Each result is dropped inside the batch, so freeing it counts too."""
    def batch(k):
        for _ in range(k):
            fn()

    k = 1
    while True:
        wall, cpu, _ = timed(lambda: batch(k))
        if max(wall, cpu) > 0.02 or k >= 1 << 16:
            break
        k *= 4
    out = []
    for _ in range(5):
        wall, cpu, _ = timed(lambda: batch(k))
        out.append((wall if clock == "wall" else cpu) / k)
    return 1e6 * min(out)


def release_free_memory():
    """A full collection, then freed C heap back to the system (glibc), so that
    the RSS growth of the next load is that load's own."""
    gc.collect()
    try:
        import ctypes
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def load_average():
    try:
        return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())
    except OSError:
        return "load average unknown"


def median(xs):
    return statistics.median(xs)


# --- data -----------------------------------------------------------------

def _words(rng, count, lo, hi):
    seen, out = set(), []
    while len(out) < count:
        w = "".join(rng.choices(string.ascii_lowercase, k=rng.randint(lo, hi)))
        if w not in seen:
            seen.add(w)
            out.append(w)
    return out


def synthetic_columns(n, seed=20240611):
    """Plain Python columns of the synthetic set (no Quillon objects yet).

    Returns (cols, vocab, owner_names, owner_of): cols maps i, f, s, b, tags,
    nums to lists of length n; owner_of[k] is the owner index of object k.
    """
    import numpy as np

    g = np.random.default_rng(seed)
    rng = random.Random(seed)
    vocab = _words(rng, 1000, 4, 10)
    owner_names = [f"owner-{k:04d}" for k in range(1000)]

    lengths = g.integers(8, 17, size=n)
    ends = np.cumsum(lengths)
    text = g.integers(97, 123, size=int(ends[-1]) if n else 0, dtype=np.uint8).tobytes().decode("ascii")
    starts = (ends - lengths).tolist()
    ends = ends.tolist()
    t1 = g.integers(0, 1000, size=n)
    t2 = (t1 + g.integers(1, 1000, size=n)) % 1000
    cols = {
        "i": g.integers(0, 1000, size=n).tolist(),
        "f": (g.random(n) * 1000.0).tolist(),
        "s": [text[a:e] for a, e in zip(starts, ends)],
        "b": (g.random(n) < 0.5).tolist(),
        "tags": [[vocab[a], vocab[b]] for a, b in zip(t1.tolist(), t2.tolist())],
    }
    owner_of = (g.permutation(n) % 1000).tolist()
    # Drawn last, so the other columns stay those of earlier runs with the same seed.
    cols["nums"] = (g.random((n, 2)) * 1000.0).tolist()
    return cols, vocab, owner_names, owner_of


def synthetic_objects(cols, owner_names, owner_of):
    """The Indexable objects of the synthetic set: (objects, owners)."""
    from Quillon import Indexable

    owners = [Indexable(name=nm) for nm in owner_names]
    objs = [Indexable(i=i, f=f, s=s, b=b, tags=t, nums=u, owner=owners[k])
            for i, f, s, b, t, u, k in zip(cols["i"], cols["f"], cols["s"], cols["b"],
                                           cols["tags"], cols["nums"], owner_of)]
    return objs, owners


def synthetic_bytes_per_object(sample=100_000):
    """RSS growth per object of the synthetic set (objects and columns), from a small sample."""
    release_free_memory()
    before = rss_kib()
    ds = synthetic(sample)
    grown = rss_kib() - before
    del ds
    release_free_memory()
    return grown * 1024 / sample


def synthetic(n, seed=20240611):
    """A `Dataset` of n synthetic objects."""
    cols, vocab, owner_names, owner_of = synthetic_columns(n, seed)
    objs, owners = synthetic_objects(cols, owner_names, owner_of)
    ds = Dataset("synthetic", objs,
                 scalars={k: cols[k] for k in ("i", "f", "s", "b")},
                 lists={"tags": cols["tags"], "nums": cols["nums"]},
                 nested={"owner": (owner_of, {"name": owner_names})})
    ds.vocab, ds.owner_names, ds.owners = vocab, owner_names, owners
    return ds


def debian():
    """A `Dataset` of Debian's package database (raises AptCacheUnavailable)."""
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    from debian_packages import load_packages

    pkgs, maintainers = load_packages()
    scalar_names = ("name", "version", "section", "priority", "installed_size",
                    "size", "essential", "description")
    slot = {id(m): k for k, m in enumerate(maintainers)}
    ds = Dataset("debian", pkgs,
                 scalars={a: [getattr(p, a) for p in pkgs] for a in scalar_names},
                 lists={a: [getattr(p, a) for p in pkgs] for a in ("depends", "tags")},
                 nested={"maintainer": ([slot[id(p.maintainer)] for p in pkgs],
                                        {a: [getattr(m, a) for m in maintainers]
                                         for a in ("name", "email")})})
    ds.owners = maintainers
    return ds


def replicated(ds, times, name=None):
    """ds's records `times` over, as new Indexable objects (the nested objects
    shared, as in ds): the shape of a user's data with every value held by
    `times` objects, its ids `len(ds)` apart."""
    n = len(ds)
    rep = Dataset(name or f"{ds.name}x{times}", [],
                  scalars={a: v * times for a, v in ds.scalars.items()},
                  lists={a: v * times for a, v in ds.lists.items()},
                  nested={a: (row_of * times, cols) for a, (row_of, cols) in ds.nested.items()})
    rep.objs = indexables(rep, n * times)
    return rep


ORDER_STATUSES = ("open", "paid", "shipped", "delivered", "cancelled", "returned")
ORDER_TAGS = tuple(f"tag-{k:02d}" for k in range(40))
ORDER_DAY0 = 738_000  # a date's ordinal (2021-07-30), the first day of the orders


def orders(n, seed=20250101):
    """A `Dataset` of n orders, shaped like a shop's records: `order_no` (a
    distinct int), `customer` (an int held by about 20 orders), `qty` (1..20),
    `amount` (a float with cents), `day` (a date's ordinal: 1,096 days, so
    each held by n/1096 orders) and `ts` (the second of the order: distinct),
    `status` (6 values), `email` (one per customer, 20 domains), `tags` (one
    to three of 40) and `shipping` (an Indexable per order with a `city`, one
    of 2,500, and a `code`, a letter of five and four digits)."""
    import numpy as np

    g = np.random.default_rng(seed)
    customers = max(n // 20, 1)
    rng = random.Random(seed)
    names = _words(rng, customers, 5, 9) if n else []
    emails = [f"{w}.{k}@mail-{k % 20:02d}.example" for k, w in enumerate(names)]
    cities = [f"city-{k:04d}" for k in range(2500)]
    day = (ORDER_DAY0 + g.integers(0, 1096, size=n))
    customer = g.integers(0, customers, size=n)
    tag_count = g.integers(1, 4, size=n).tolist()
    tag_pick = g.integers(0, len(ORDER_TAGS), size=(n, 3)).tolist()
    scalars = {
        "order_no": (g.permutation(n) + 1_000_000).tolist(),
        "customer": customer.tolist(),
        "qty": g.integers(1, 21, size=n).tolist(),
        "amount": np.round(g.gamma(2.0, 40.0, size=n), 2).tolist(),
        "day": day.tolist(),
        "ts": (day * 86_400 + g.integers(0, 86_400, size=n)).tolist(),
        "status": [ORDER_STATUSES[k] for k in g.choice(6, size=n, p=[.1, .2, .3, .3, .05, .05]).tolist()],
        "email": [emails[k] for k in customer.tolist()],
    }
    lists = {"tags": [sorted({ORDER_TAGS[t] for t in picks[:c]}) for picks, c in zip(tag_pick, tag_count)]}
    ship = {"city": [cities[k] for k in g.integers(0, len(cities), size=n).tolist()],
            "code": [f"{'ABCDE'[a]}{b:04d}" for a, b in zip(g.integers(0, 5, size=n).tolist(),
                                                          g.integers(0, 10_000, size=n).tolist())]}
    ds = Dataset("orders", [], scalars=scalars, lists=lists, nested={"shipping": (list(range(n)), ship)})
    ds.objs = indexables(ds, n)
    ds.cities, ds.emails = cities, emails
    return ds


class Dataset:
    """The objects plus the same data as columns, for the engines that need columns.

    scalars: attribute -> list of n values; lists: attribute -> list of n lists;
    nested: attribute -> (row of the nested object for each object,
    {nested attribute -> list of values, one per nested object}).
    """

    def __init__(self, name, objs, scalars, lists, nested):
        self.name, self.objs = name, objs
        self.scalars, self.lists, self.nested = scalars, lists, nested

    def with_objs(self, objs):
        """The same data set (columns shared) holding other objects: the peers' records."""
        import copy
        other = copy.copy(self)
        other.objs = objs
        return other


    def __len__(self):
        return len(self.objs)

    def kind(self, attr):
        head = attr.split(".", 1)[0]
        if head in self.scalars:
            return "scalar"
        if head in self.lists:
            return "list"
        if head in self.nested:
            return "nested"
        raise KeyError(attr)


# --- the peers' objects ---------------------------------------------------

def record_classes(ds):
    """Slotted dataclasses with the data set's attributes: (Record, {nested attribute: class}).
    What a Python user would write for these records without Quillon."""
    import dataclasses

    nested = {attr: dataclasses.make_dataclass(attr.capitalize(), list(cols), slots=True)
              for attr, (_, cols) in ds.nested.items()}
    fields = list(ds.scalars) + list(ds.lists) + list(ds.nested)
    return dataclasses.make_dataclass("Record", fields, slots=True), nested


def records(ds, rows=None):
    """The data set as slotted dataclass objects holding the same values as
    ds.objs (the very value objects of the columns; nested objects shared as
    in ds.objs), for the first `rows` objects (all by default)."""
    Record, nested_cls = record_classes(ds)
    n = len(ds) if rows is None else rows
    columns = [ds.scalars[a][:n] for a in ds.scalars] + [ds.lists[a][:n] for a in ds.lists]
    for attr, (row_of, cols) in ds.nested.items():
        cls = nested_cls[attr]
        inner = [cls(*vals) for vals in zip(*cols.values())]
        columns.append([inner[r] for r in row_of[:n]])
    return [Record(*vals) for vals in zip(*columns)]


def indexables(ds, rows):
    """The first `rows` objects of the data set rebuilt as Indexable objects from
    the columns, the way ds.objs were made (nested objects shared)."""
    from Quillon import Indexable

    names = list(ds.scalars) + list(ds.lists)
    columns = [ds.scalars[a][:rows] for a in ds.scalars] + [ds.lists[a][:rows] for a in ds.lists]
    for attr, (row_of, cols) in ds.nested.items():
        inner = [Indexable(**dict(zip(cols, vals))) for vals in zip(*cols.values())]
        names.append(attr)
        columns.append([inner[r] for r in row_of[:rows]])
    return [Indexable(**dict(zip(names, vals))) for vals in zip(*columns)]


def object_costs(ds, sample=100_000):
    """Bytes (RSS growth) and construction time per object of the data set's
    first `sample` objects as Indexable objects and as slotted dataclasses,
    built from the same column values: {"Indexable": {...}, "dataclass": {...}}
    with "bytes" and "us" per object. The values are shared with the columns,
    so the figures are the objects' own cost."""
    rows = min(sample, len(ds))
    out = {}
    for kind, build in (("Indexable", lambda: indexables(ds, rows)), ("dataclass", lambda: records(ds, rows))):
        release_free_memory()
        with MemoryProbe() as m:
            _, cpu, objs = timed(build)
        out[kind] = {"bytes": m.retained * 1024 / max(rows, 1), "us": 1e6 * cpu / max(rows, 1), "n": rows}
        del objs
    release_free_memory()
    return out

def sql_type(values):
    v = next((x for x in values if x is not None), "")
    if isinstance(v, (bool, int)):
        return "INTEGER"
    if isinstance(v, float):
        return "REAL"
    return "TEXT"


def fmt_mib(kib):
    return f"{kib / 1024:8.1f}"


def require_module(build_hint="make build"):
    try:
        import Quillon  # noqa: F401
    except ImportError as e:
        sys.exit(f"cannot import Quillon ({e}); run `{build_hint}` and set PYTHONPATH to the build directory")
