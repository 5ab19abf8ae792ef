"""The type stubs: stubtest against the module that is imported, and mypy on
user programs that use the package.

Against an installed package (`pip install .`) mypy must find the stub
package `Quillon-stubs` in site-packages by itself; against a build
directory the stubs of the source tree are put on MYPYPATH under the
module's name. Skipped without mypy, and under the sanitizers (mypy adds
minutes there and checks nothing of the engine).
"""

import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import Quillon

pytest.importorskip("mypy")
pytestmark = pytest.mark.skipif(bool(os.environ.get("QUILLON_SANITIZED")),
                                reason="type checks do not run under the sanitizers")

MODULE_DIR = Path(Quillon.__file__).resolve().parent
INSTALLED_STUBS = MODULE_DIR / "Quillon-stubs"
SOURCE_STUBS = Path(__file__).resolve().parents[1] / "src" / "Quillon-stubs"


@pytest.fixture(scope="module")
def mypy_run(tmp_path_factory):
    """Runs `python -m MODULE ARGS` (mypy or mypy.stubtest) in a scratch
    directory, as a user would; returns the completed process."""
    work = tmp_path_factory.mktemp("mypy")
    env = dict(os.environ, PYTHONPATH=str(MODULE_DIR))
    env.pop("MYPYPATH", None)
    if not INSTALLED_STUBS.is_dir():
        # mypy looks for `NAME-stubs` only in site-packages; elsewhere a stub
        # package is found under the module's own name.
        shutil.copytree(SOURCE_STUBS, work / "stubs" / "Quillon")
        env["MYPYPATH"] = str(work / "stubs")

    def run(module, *args):
        return subprocess.run([sys.executable, "-m", module, *args], cwd=work, env=env,
                              capture_output=True, text=True, timeout=300)

    run.work = work
    return run


def test_stubtest_finds_no_mismatch(mypy_run):
    # Checks Quillon and Quillon._internal against the imported module:
    # names, signatures, classes, __all__.
    proc = mypy_run("mypy.stubtest", "Quillon")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success" in proc.stdout


USER_PROGRAM = """\
from typing import Any, assert_type

from Quillon import FilteredIndex, Index, Indexable, PyQueryExpr as Q, sum_as_string
from Quillon._internal import InternalFailure

owner = Indexable(name="ann")
pet = Indexable(name="rex", age=3, owner=owner)
pet.age = 4
assert_type(pet.age, Any)
assert_type(dir(pet), list[str])

index = Index()
index.add_object_many([pet])
index.add_object(owner)
query = Q.and_(Q.gt("age", 1), Q.not_(Q.in_("name", ["tom"])), Q.bt("age", 1, 9.5))
view = index.reduced_query(query)
assert_type(view, FilteredIndex)
assert_type(view.reduced(name="rex").collect(), list[Indexable])
assert_type(view.rebase(), Index)
assert_type(index.get_by_attribute(name="rex"), list[Indexable])
index.reduce(age=4)
assert_type(sum_as_string(1, 2), str)

try:
    index.union_with(Index())
except InternalFailure as failure:
    assert_type(failure, InternalFailure)
    assert_type(failure.args, tuple[Any, ...])
"""

# Each line must be reported with the error code after it.
MISUSES = {
    "Index().add_object(5)": "arg-type",
    "Index().add_object_many(Indexable())": "arg-type",
    "Index().reduced_query('age > 1')": "arg-type",
    "Index().union_with(Index().reduced())": "arg-type",
    "Q.eq(1, 2)": "arg-type",
    "Q.bt('age', 1)": "call-arg",
    "Q.and_(Q.eq('a', 1), 'b')": "arg-type",
    "Index().collect().append(1)": "arg-type",
    "Index().select()": "attr-defined",
    "sum_as_string('1', 2)": "arg-type",
    "n: int = Index().reduced().collect()": "assignment",
    "raise InternalFailure.missing": "attr-defined",
}


def test_mypy_reads_the_types_of_a_user_program(mypy_run):
    (mypy_run.work / "user.py").write_text(USER_PROGRAM)
    proc = mypy_run("mypy", "--strict", "--no-incremental", "user.py")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success: no issues found" in proc.stdout


@pytest.fixture(scope="module")
def misuse_report(mypy_run):
    """mypy's errors on a program made of the MISUSES lines: {line number: codes}."""
    lines = ["from Quillon import Index, Indexable, PyQueryExpr as Q, sum_as_string",
             "from Quillon._internal import InternalFailure",
             "", "def misuse() -> None:"]
    lines += [textwrap.indent(code, "    ") for code in MISUSES]
    (mypy_run.work / "misuse.py").write_text("\n".join(lines) + "\n")
    proc = mypy_run("mypy", "--strict", "--no-incremental", "--show-error-codes", "misuse.py")
    errors = {}
    for m in re.finditer(r"^misuse\.py:(\d+): error: .*\[([a-z-]+)\]$", proc.stdout, re.M):
        errors.setdefault(int(m.group(1)), set()).add(m.group(2))
    return errors, proc.stdout, 5


@pytest.mark.parametrize("code", MISUSES)
def test_mypy_reports_a_misuse(misuse_report, code):
    errors, output, first = misuse_report
    line = first + list(MISUSES).index(code)
    assert MISUSES[code] in errors.get(line, set()), output


def test_mypy_reports_only_the_misuses(misuse_report):
    errors, output, first = misuse_report
    assert set(errors) == set(range(first, first + len(MISUSES))), output


# ------------------------------------------------------------ typed records

# Index[T] and FilteredIndex[T]: a dataclass subclass of Indexable types
# collect(), the views, iteration and rebase(); Index() alone holds Indexable.
TYPED_PROGRAM = """\
from dataclasses import dataclass
from datetime import date
from typing import assert_type

from Quillon import FilteredIndex, Index, Indexable, PyQueryExpr as Q


@dataclass
class Pkg(Indexable):
    name: str
    size: int = 0


@dataclass(slots=True)
class Sub(Pkg):
    arch: str = "all"


pkgs: Index[Pkg] = Index()
pkgs.add_object_many([Pkg("a"), Pkg("b", 3), Sub("c")])
found: list[Pkg] = pkgs.collect()
assert_type(pkgs.collect(), list[Pkg])
view = pkgs.reduced_query(Q.gt("size", 1) & Q.in_("name", ["a", "b"]))
assert_type(view, FilteredIndex[Pkg])
assert_type(view.reduced(name="b").reduced_query(Q.bt("size", 0, 2.5)).collect(), list[Pkg])
assert_type(pkgs.get_by_attribute(name="a"), list[Pkg])
assert_type(view.rebase(), Index[Pkg])
assert_type([p.size for p in view], list[int])
assert_type(next(iter(pkgs)), Pkg)

subs = Index[Sub]()
subs.add_object(Sub("d", arch="amd64"))
assert_type(subs.reduced(arch="amd64").collect()[0].arch, str)
assert_type(subs.reduced().rebase(), Index[Sub])
assert_type(subs.order_by("size", reverse=True, limit=1), list[Sub])
assert_type(subs.reduced(arch="amd64").order_by("name.x", offset=1), list[Sub])
assert_type(pkgs.counts("size"), dict[int | float | str | bool | date, int])
assert_type(Index().collect(), list[Indexable])
assert_type(Index().reduced(), FilteredIndex[Indexable])
"""

TYPED_MISUSES = {
    "Index[Pkg]().add_object(Indexable())": "arg-type",
    "Index[Pkg]().add_object_many([Indexable()])": "list-item",
    "Index[int]()": "type-var",
    "s: list[Pkg] = Index().collect()": "assignment",
    # Invariant: an Index[Pkg] takes any Pkg, which an Index[Sub] must not.
    "u: Index[Pkg] = Index[Sub]()": "assignment",
    "Q.in_('name', 'ab')": "arg-type",
    "Q.in_('name', {'a', 'b'})": "arg-type",
    "Q.bt('size', [1], [9])": "arg-type",
    "Q.starts_with('name', 1)": "arg-type",
}


def test_mypy_types_records_through_index_and_views(mypy_run):
    (mypy_run.work / "typed.py").write_text(TYPED_PROGRAM)
    proc = mypy_run("mypy", "--strict", "--no-incremental", "typed.py")
    assert proc.returncode == 0, proc.stdout + proc.stderr
    assert "Success: no issues found" in proc.stdout


def test_mypy_reports_misuses_of_typed_indexes_and_operands(mypy_run):
    # TYPED_MISUSES, one per line of a function after the classes of
    # TYPED_PROGRAM; each line must be reported with its code, and only those.
    head = TYPED_PROGRAM.split("\n\n\npkgs")[0].splitlines() + ["", "", "def misuse() -> None:"]
    lines = head + [textwrap.indent(code, "    ") for code in TYPED_MISUSES]
    (mypy_run.work / "typed_misuse.py").write_text("\n".join(lines) + "\n")
    proc = mypy_run("mypy", "--strict", "--no-incremental", "--show-error-codes", "typed_misuse.py")
    errors = {}
    for m in re.finditer(r"^typed_misuse\.py:(\d+): error: .*\[([a-z-]+)\]$", proc.stdout, re.M):
        errors.setdefault(int(m.group(1)), set()).add(m.group(2))
    expected = {len(head) + 1 + i: code for i, code in enumerate(TYPED_MISUSES.values())}
    assert set(expected) == set(errors), proc.stdout
    for line, code in expected.items():
        assert code in errors[line], (line, proc.stdout)
