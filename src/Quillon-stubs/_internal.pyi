"""Private module of Quillon, created by the extension module when it is
imported and registered in sys.modules (it is not an attribute of Quillon)."""

from typing import Sequence

from Quillon import Index, Indexable


class InternalFailure(BaseException):
    """An internal failure of the Quillon engine; the message names it."""

# The callables that pickle and copy name for Indexable and Index (their
# classes report module "builtins", where pickle could not find them).
def rebuild_indexable(cls: type[Indexable] | None = None, /) -> Indexable: ...
def rebuild_index(objs: Sequence[Indexable], /) -> Index: ...
# Test hook: how many attribute names the process has interned.
def interned_names() -> int: ...
# Heap bytes of the index by structure, nested indexes included (benchmarks).
def memory_report(index: Index, /) -> dict[str, int]: ...
