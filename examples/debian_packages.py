"""Debian's package database as Indexable objects (shared by the demo and the benchmarks).

Reads `apt-cache dumpavail` (about 64,000 records on Debian 12) into one
Indexable per package and one Indexable per distinct maintainer.
"""

import re
import shutil
import subprocess
import sys

from Quillon import Indexable

FIELDS = ("Package", "Version", "Section", "Priority", "Installed-Size", "Size",
          "Essential", "Description", "Depends", "Tag", "Maintainer")
_DEP_NAME = re.compile(r"^\s*([A-Za-z0-9][A-Za-z0-9.+\-]*)")
_MAINTAINER = re.compile(r"^(.*?)\s*<([^>]*)>\s*$")


class AptCacheUnavailable(RuntimeError):
    pass


def dumpavail():
    """The text of `apt-cache dumpavail`; AptCacheUnavailable with a clear message otherwise."""
    if shutil.which("apt-cache") is None:
        raise AptCacheUnavailable("apt-cache is not installed: this example needs a Debian system")
    proc = subprocess.run(["apt-cache", "dumpavail"], capture_output=True, text=True)
    if proc.returncode != 0:
        raise AptCacheUnavailable(f"apt-cache dumpavail failed: {proc.stderr.strip()}")
    if not proc.stdout.strip():
        raise AptCacheUnavailable("apt-cache dumpavail returned nothing: run `apt-get update` first")
    return proc.stdout


def parse_records(text):
    """Yields one dict per package record (continuation lines folded in)."""
    record, key = {}, None
    for line in text.splitlines():
        if not line:
            if record:
                yield record
            record, key = {}, None
        elif line[0] in " \t":
            if key in ("Tag", "Depends"):
                record[key] += " " + line.strip()
        else:
            key, _, value = line.partition(":")
            record[key] = value.strip() if key in FIELDS else None
    if record:
        yield record


def dependency_names(depends):
    names = []
    for clause in depends.split(","):
        for alternative in clause.split("|"):
            m = _DEP_NAME.match(alternative)
            if m:
                names.append(m.group(1).split(":")[0])
    return names


def load_packages(progress=None):
    """Returns (packages, maintainers): lists of Indexable.

    Package attributes: name, version, section, priority, installed_size (int,
    KiB), size (int, bytes), essential (bool), description (str), depends (list
    of package names), tags (list of str), maintainer (an Indexable with name
    and email, one per distinct maintainer).
    """
    maintainers = {}
    packages = []
    seen = set()
    records = list(parse_records(dumpavail()))
    for n, r in enumerate(records, 1):
        name = r.get("Package")
        if not name or name in seen:
            continue
        seen.add(name)
        raw = r.get("Maintainer") or ""
        m = _MAINTAINER.match(raw)
        mname, email = (m.group(1), m.group(2)) if m else (raw, "")
        maintainer = maintainers.get(raw)
        if maintainer is None:
            maintainer = maintainers[raw] = Indexable(name=mname, email=email)
        packages.append(Indexable(
            name=name,
            version=r.get("Version", ""),
            section=r.get("Section", ""),
            priority=r.get("Priority", ""),
            installed_size=int(r.get("Installed-Size") or 0),
            size=int(r.get("Size") or 0),
            essential=r.get("Essential") == "yes",
            description=r.get("Description", ""),
            depends=dependency_names(r.get("Depends", "")),
            tags=[t.strip() for t in (r.get("Tag") or "").split(",") if t.strip()],
            maintainer=maintainer,
        ))
        if progress and n % 8000 == 0:
            progress(n, len(records))
    if progress:
        progress(len(records), len(records))
    return packages, list(maintainers.values())


if __name__ == "__main__":
    pkgs, people = load_packages()
    print(len(pkgs), "packages,", len(people), "maintainers", file=sys.stderr)
