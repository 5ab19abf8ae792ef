"""Quillon on real data: Debian's package database, asked a handful of real questions.

Run with `make demo`. Needs apt-cache (Debian) and takes well under a minute.
"""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from Quillon import Index, PyQueryExpr as Q  # noqa: E402

from debian_packages import AptCacheUnavailable, load_packages  # noqa: E402


def show(question, run):
    start = time.perf_counter()
    found = run()
    ms = (time.perf_counter() - start) * 1000
    names = ", ".join(sorted(p.name for p in found)[:4])
    print(f"{question}\n    {len(found):6d} hits in {ms:7.2f} ms   e.g. {names}")
    return found


def main():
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
    show("Packages in section python (equality)", lambda: ask(Q.eq("section", "python")))
    show("Installed size between 100 MB and 200 MB (range)",
         lambda: ask(Q.bt("installed_size", 100_000, 200_000)))
    show("Names starting with python3-django (prefix)", lambda: ask(Q.starts_with("name", "python3-django")))
    show("Names ending with -doc and larger than 50 MB (suffix, and, greater than)",
         lambda: ask(Q.and_(Q.ends_with("name", "-doc"), Q.gt("size", 50_000_000))))
    show("Descriptions mentioning SQLite (substring)", lambda: ask(Q.contains("description", "SQLite")))
    show("Packages depending on libsqlite3-0 (list membership)", lambda: ask(Q.eq("depends", "libsqlite3-0")))
    show("Maintained by the Debian Python Team (nested path)",
         lambda: ask(Q.eq("maintainer.name", "Debian Python Team")))
    show("Priority required or important (in)", lambda: ask(Q.in_("priority", ["required", "important"])))
    show("Essential, or tagged role::shared-lib but not in section libs (or, not)",
         lambda: ask(Q.or_(Q.eq("essential", True),
                           Q.and_(Q.eq("tags", "role::shared-lib"), Q.not_(Q.eq("section", "libs"))))))
    show("Keyword filter: section=utils, priority=required",
         lambda: index.get_by_attribute(section="utils", priority="required"))
    games = index.reduced(section="games")
    show("A view narrowed again: games whose description mentions chess",
         lambda: games.reduced_query(Q.contains("description", "chess")).collect())

    small = games.rebase()
    small.reduce(priority="optional")
    show("reduce: a rebased copy of the games view cut down to priority optional", small.collect)

    a, b = Index(), Index()
    a.add_object_many([p for p in packages if p.name < "m"])
    b.add_object_many([p for p in packages if p.name >= "m"])
    a.union_with(b)
    show("union_with: two halves merged, then the python section asked again",
         lambda: a.reduced_query(Q.eq("section", "python")).collect())

    target = ask(Q.eq("name", "sqlite3"))[0]
    target.section = "featured"
    show("After `pkg.section = 'featured'` the index follows the assignment",
         lambda: ask(Q.eq("section", "featured")))

    print(f"\ndone in {time.perf_counter() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
