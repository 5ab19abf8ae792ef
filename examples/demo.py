"""Quillon on real data: Debian's package database, asked a handful of real questions.

Each question is asked twice over the same objects: to Quillon, and as the
list comprehension one would write without an index. Both answers must be
the same objects; the times are CPU times, medians of a few runs. Ends by writing a
chart of the times (`--chart PATH`, needs matplotlib).

Run with `make demo`. Needs apt-cache (Debian) and takes well under a minute.
"""

import argparse
import gc
import math
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from Quillon import Index, PyQueryExpr as Q  # noqa: E402

from debian_packages import AptCacheUnavailable, load_packages  # noqa: E402

RUNS = 5


def timed(run):
    """(result of the last run, median milliseconds over RUNS runs), the
    garbage collector off as timeit does. CPU time of the process: on a
    shared machine wall time also counts the slices other processes took,
    which would stretch the long runs of the list comprehensions most."""
    times = []
    gc.disable()
    try:
        for _ in range(RUNS):
            start = time.process_time()
            found = run()
            times.append((time.process_time() - start) * 1000)
    finally:
        gc.enable()
    return found, statistics.median(times)


def fmt(ms):
    return f"{ms * 1000:.1f} µs" if ms < 1 else f"{ms:,.1f} ms"


def tick_label(ms):
    if ms >= 1000:
        return f"{ms / 1000:g} s"
    return f"{ms:g} ms" if ms >= 1 else f"{ms * 1000:g} µs"


def ratio(quillon_ms, comprehension_ms):
    faster = comprehension_ms >= quillon_ms
    r = comprehension_ms / max(quillon_ms, 1e-9) if faster else quillon_ms / comprehension_ms
    return f"Quillon {r:,.{1 if r < 10 else 0}f}x {'faster' if faster else 'slower'}"


def ask_both(question, label, quillon, comprehension):
    """Asks one question both ways, prints the answer and the two times;
    returns (chart label, Quillon ms, list comprehension ms, same answer)."""
    found, q_ms = timed(quillon)
    expected, c_ms = timed(comprehension)
    same = len(found) == len(expected) and {id(o) for o in found} == {id(o) for o in expected}
    names = ", ".join(sorted(p.name for p in found)[:3])
    print(f"{question}\n    {len(found):5d} hits   Quillon {fmt(q_ms):>9}   list comprehension "
          f"{fmt(c_ms):>9}   {ratio(q_ms, c_ms)}   e.g. {names}")
    if not same:
        print(f"    ANSWERS DIFFER: the list comprehension found {len(expected)}")
    return label, q_ms, c_ms, same


def write_chart(rows, path):
    try:
        import matplotlib
    except ImportError:
        print("no chart: matplotlib is not installed (pip install matplotlib)")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker

    labels = [r[0] for r in rows]
    quillon = [r[1] for r in rows]
    comprehension = [r[2] for r in rows]
    height = 0.38
    fig, ax = plt.subplots(figsize=(11, 0.5 * len(rows) + 1.8))
    ys = range(len(rows))
    ax.barh([y - height / 2 for y in ys], quillon, height, label="Quillon", color="#2b6cb0")
    ax.barh([y + height / 2 for y in ys], comprehension, height, label="list comprehension",
            color="#c05621")
    for y, q, c in zip(ys, quillon, comprehension):
        ax.text(q * 1.1, y - height / 2, fmt(q), va="center", fontsize=8)
        ax.text(c * 1.1, y + height / 2, f"{fmt(c)}   ({ratio(q, c)})", va="center", fontsize=8)
    ax.set_yticks(list(ys))
    ax.set_yticklabels(labels, fontsize=9)
    ax.invert_yaxis()
    ax.set_xscale("log")
    low, high = min(quillon + comprehension), max(quillon + comprehension)
    # Decade ticks named in µs, ms and s; room on the right for the labels.
    decades = range(math.floor(math.log10(low)), math.ceil(math.log10(high)) + 1)
    ax.set_xticks([10.0 ** k for k in decades])
    ax.set_xticklabels([tick_label(10.0 ** k) for k in decades])
    ax.xaxis.set_minor_locator(matplotlib.ticker.NullLocator())
    ax.set_xlim(low / 2, high * 150)
    ax.set_xlabel(f"CPU time, log scale (median of {RUNS} runs)")
    ax.set_title(f"{len(rows)} questions over Debian's package database, "
                 "to Quillon and as list comprehensions", fontsize=11)
    ax.grid(axis="x", which="major", alpha=0.3)
    fig.legend(loc="lower center", ncol=2, frameon=False)
    fig.tight_layout(rect=(0, 0.4 / fig.get_figheight(), 1, 1))
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)
    print(f"chart of these times: {os.path.abspath(path)}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--chart", metavar="PATH", help="write a PNG chart of the times here")
    args = parser.parse_args(argv)
    started = time.perf_counter()

    def progress(done, total):
        print(f"\r  reading packages: {done}/{total}", end="", file=sys.stderr, flush=True)

    try:
        packages, maintainers = load_packages(progress)
    except AptCacheUnavailable as e:
        print(f"\nmake demo: {e}", file=sys.stderr)
        return 1
    print(file=sys.stderr)

    t = time.perf_counter()
    index = Index()
    index.add_object_many(packages)
    print(f"indexed {len(packages)} packages and {len(maintainers)} maintainers "
          f"in {time.perf_counter() - t:.2f} s\n")

    ask = lambda q: index.reduced_query(q).collect()  # noqa: E731
    rows = []

    def both(question, label, quillon, comprehension):
        rows.append(ask_both(question, label, quillon, comprehension))

    both("Packages in section python (equality)", "section == python",
         lambda: ask(Q.eq("section", "python")),
         lambda: [p for p in packages if p.section == "python"])
    both("Installed size between 100 MB and 200 MB (range)", "100 MB ≤ installed size ≤ 200 MB",
         lambda: ask(Q.bt("installed_size", 100_000, 200_000)),
         lambda: [p for p in packages if 100_000 <= p.installed_size <= 200_000])
    both("Names starting with python3-django (prefix)", "name starts with python3-django",
         lambda: ask(Q.starts_with("name", "python3-django")),
         lambda: [p for p in packages if p.name.startswith("python3-django")])
    both("Names ending with -doc and larger than 50 MB (suffix, and, greater than)",
         "name ends with -doc and size > 50 MB",
         lambda: ask(Q.and_(Q.ends_with("name", "-doc"), Q.gt("size", 50_000_000))),
         lambda: [p for p in packages if p.name.endswith("-doc") and p.size > 50_000_000])
    both("Descriptions mentioning SQLite (substring)", "description contains SQLite",
         lambda: ask(Q.contains("description", "SQLite")),
         lambda: [p for p in packages if "SQLite" in p.description])
    both("Packages depending on libsqlite3-0 (list membership)", "depends has libsqlite3-0",
         lambda: ask(Q.eq("depends", "libsqlite3-0")),
         lambda: [p for p in packages if "libsqlite3-0" in p.depends])
    both("Maintained by the Debian Python Team (nested path)",
         "maintainer.name == Debian Python Team",
         lambda: ask(Q.eq("maintainer.name", "Debian Python Team")),
         lambda: [p for p in packages if p.maintainer.name == "Debian Python Team"])
    both("Priority required or important (in)", "priority in (required, important)",
         lambda: ask(Q.in_("priority", ["required", "important"])),
         lambda: [p for p in packages if p.priority in ("required", "important")])
    both("Essential, or tagged role::shared-lib but not in section libs (or, not)",
         "essential, or shared-lib tag outside libs",
         lambda: ask(Q.or_(Q.eq("essential", True),
                           Q.and_(Q.eq("tags", "role::shared-lib"), Q.not_(Q.eq("section", "libs"))))),
         lambda: [p for p in packages
                  if p.essential is True or ("role::shared-lib" in p.tags and p.section != "libs")])
    both("Keyword filter: section=utils, priority=required",
         "keywords section=utils, priority=required",
         lambda: index.get_by_attribute(section="utils", priority="required"),
         lambda: [p for p in packages if p.section == "utils" and p.priority == "required"])

    games = index.reduced(section="games")
    games_list = [p for p in packages if p.section == "games"]
    both("A view narrowed again: games whose description mentions chess",
         "games view: description contains chess",
         lambda: games.reduced_query(Q.contains("description", "chess")).collect(),
         lambda: [p for p in games_list if "chess" in p.description])

    def rebased_optional_games():
        small = games.rebase()
        small.reduce(priority="optional")
        return small.collect()

    both("reduce: the games view rebased into a new index, cut down to priority optional",
         "games rebased, then reduce(priority=optional)",
         rebased_optional_games,
         lambda: [p for p in games_list if p.priority == "optional"])

    a, b = Index(), Index()
    a.add_object_many([p for p in packages if p.name < "m"])
    b.add_object_many([p for p in packages if p.name >= "m"])
    a.union_with(b)
    both("union_with: two halves merged, then the python section asked again",
         "after union_with: section == python",
         lambda: a.reduced_query(Q.eq("section", "python")).collect(),
         lambda: [p for p in packages if p.section == "python"])

    target = ask(Q.eq("name", "sqlite3"))[0]
    target.section = "featured"
    both("After `pkg.section = 'featured'` the index follows the assignment",
         "after an assignment: section == featured",
         lambda: ask(Q.eq("section", "featured")),
         lambda: [p for p in packages if p.section == "featured"])

    quillon_total = sum(r[1] for r in rows)
    comprehension_total = sum(r[2] for r in rows)
    print(f"\nall {len(rows)} questions: Quillon {quillon_total:.1f} ms, "
          f"list comprehensions {comprehension_total:.1f} ms")
    if args.chart:
        write_chart(rows, args.chart)
    print(f"done in {time.perf_counter() - started:.1f} s")
    differ = [r[0] for r in rows if not r[3]]
    if differ:
        print(f"answers differ for {len(differ)} question(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
