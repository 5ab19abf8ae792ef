"""Type stub of the Quillon extension module: in-memory attribute indexes over Python objects.

The docstrings are the module's own (tests/test_docstrings.py keeps them equal).
"""

from collections.abc import Iterator, Sequence
from datetime import date
from types import GenericAlias
from typing import Any, Generic, NoReturn, final

from typing_extensions import TypeVar, disjoint_base

__all__ = ["sum_as_string", "Index", "Indexable", "FilteredIndex", "PyQueryExpr"]

__version__: str

def sum_as_string(a: int, b: int) -> str:
    """Formats the sum of two numbers as string."""

@disjoint_base
class Indexable:
    """An attribute bag that indexes hold.

    Indexable(**kwargs) makes an object with the keyword arguments as its
    attributes (positional arguments are ignored). Attributes are read and
    assigned as on any object (deleting one raises AttributeError), and
    every assignment updates each index that holds the object. Subclasses (a @dataclass among
    them) keep their attributes in the same bag; a subclass's properties
    and other data descriptors take reads and assignments as in Python,
    class attributes are read when the bag has no attribute of that name,
    and neither is indexed.
    """

    def __init__(self, *_args: Any, **kwargs: Any) -> None: ...
    # Any attribute name reads and writes: the values live in the bag.
    def __getattribute__(self, name: str, /) -> Any: ...
    def __setattr__(self, name: str, value: Any, /) -> None: ...
    def __delattr__(self, name: str, /) -> None: ...
    def __dir__(self) -> list[str]:
        """The names of the object's attributes and of its class's members.

        Returns a list of str.
        """
    def __reduce__(self) -> tuple[Any, ...]:
        """Support for copy, deepcopy and pickle.

        The copy is a new object of the same class with the same attributes,
        held by no index.
        """
    def __setstate__(self, state: dict[str, Any], /) -> None:
        """Assigns each item of the dict state as an attribute (pickle's last step).

        Raises TypeError when state is not a dict.
        """

# The record type of an index or a view: Indexable or a subclass of it
# (Index() alone is Index[Indexable]).
_T = TypeVar("_T", bound=Indexable, default=Indexable)

@final
class PyQueryExpr:
    """An immutable query over attribute values; build it with the static methods.

    attr names an attribute, or a dotted path through nested Indexable
    values ("owner.name"). A list, tuple or set value matches when one of its
    elements does. Queries combine with & (and_), | (or_) and ~ (not_).
    A query is evaluated by Index.reduced_query, FilteredIndex.reduced_query
    and Index.reduce_query.
    """

    @staticmethod
    def eq(attr: str, value: Any) -> PyQueryExpr:
        """Matches objects whose attribute equals value.

        int and float compare by value, bool only with bool, str exactly, a
        date or datetime by value (a date never equals a datetime); an
        Indexable or any other object matches that very object. Raises
        TypeError when attr is not a str.
        """
    @staticmethod
    def ne(attr: str, value: Any) -> PyQueryExpr:
        """Matches objects whose attribute does not equal value (as eq compares).

        Objects without the attribute match too. Raises TypeError when attr
        is not a str.
        """
    @staticmethod
    def gt(attr: str, value: Any) -> PyQueryExpr:
        """Matches objects whose attribute is greater than value.

        Numbers (int and float, never bool) compare with numbers, str with
        str in code-point order, a date with dates and a datetime with
        datetimes (naive with naive, aware with aware); another operand
        matches nothing. Raises TypeError when attr is not a str.
        """
    @staticmethod
    def ge(attr: str, value: Any) -> PyQueryExpr:
        """Matches objects whose attribute is greater than or equal to value.

        Numbers (int and float, never bool) compare with numbers, str with
        str in code-point order, a date with dates and a datetime with
        datetimes (naive with naive, aware with aware); another operand
        matches nothing. Raises TypeError when attr is not a str.
        """
    @staticmethod
    def le(attr: str, value: Any) -> PyQueryExpr:
        """Matches objects whose attribute is less than or equal to value.

        Numbers (int and float, never bool) compare with numbers, str with
        str in code-point order, a date with dates and a datetime with
        datetimes (naive with naive, aware with aware); another operand
        matches nothing. Raises TypeError when attr is not a str.
        """
    @staticmethod
    def bt(attr: str, lower: float | str | date, upper: float | str | date) -> PyQueryExpr:
        """Matches objects whose attribute lies between lower and upper, both included.

        Both bounds numbers (int or float), both str (in code-point order),
        both dates or both datetimes; evaluating the query with bounds of
        another kind raises Quillon._internal.InternalFailure ("not yet
        implemented"). Raises TypeError when attr is not a str.
        """
    @staticmethod
    def lt(attr: str, value: Any) -> PyQueryExpr:
        """Matches objects whose attribute is less than value.

        Numbers (int and float, never bool) compare with numbers, str with
        str in code-point order, a date with dates and a datetime with
        datetimes (naive with naive, aware with aware); another operand
        matches nothing. Raises TypeError when attr is not a str.
        """
    @staticmethod
    def in_(attr: str, values: list[Any] | tuple[Any, ...] | range) -> PyQueryExpr:
        """Matches objects whose attribute equals one of values (as eq does).

        values is a sequence other than str; its items are read once, here.
        Raises TypeError when attr is not a str or values is not such a
        sequence.
        """
    @staticmethod
    def and_(*exprs: PyQueryExpr) -> PyQueryExpr:
        """Matches objects that every query of exprs matches (all objects for none).

        Raises TypeError when an argument is not a PyQueryExpr.
        """
    @staticmethod
    def or_(*exprs: PyQueryExpr) -> PyQueryExpr:
        """Matches objects that at least one query of exprs matches (none for none).

        Raises TypeError when an argument is not a PyQueryExpr.
        """
    @staticmethod
    def not_(exprs: PyQueryExpr) -> PyQueryExpr:
        """Matches the objects that the query exprs does not match.

        Raises TypeError when exprs is not a PyQueryExpr.
        """
    @staticmethod
    def starts_with(attr: str, value: str) -> PyQueryExpr:
        """Matches objects whose str attribute starts with value.

        Strings compare as their UTF-8 bytes, case-sensitively. Raises
        TypeError when attr is not a str.
        """
    @staticmethod
    def ends_with(attr: str, value: str) -> PyQueryExpr:
        """Matches objects whose str attribute ends with value.

        Strings compare as their UTF-8 bytes, case-sensitively. Raises
        TypeError when attr is not a str.
        """
    @staticmethod
    def contains(attr: str, value: str) -> PyQueryExpr:
        """Matches objects whose str attribute contains value.

        Strings compare as their UTF-8 bytes, case-sensitively. Raises
        TypeError when attr is not a str.
        """
    def __and__(self, other: PyQueryExpr, /) -> PyQueryExpr:
        """and_(self, other), flattened: a & b & c is and_(a, b, c)."""
    def __rand__(self, other: PyQueryExpr, /) -> PyQueryExpr: ...
    def __or__(self, other: PyQueryExpr, /) -> PyQueryExpr:
        """or_(self, other), flattened: a | b | c is or_(a, b, c)."""
    def __ror__(self, other: PyQueryExpr, /) -> PyQueryExpr: ...
    def __invert__(self) -> PyQueryExpr:
        """not_(self)."""

@final
class FilteredIndex(Generic[_T]):
    """A view: the objects of an index that a filter selected when the view was made.

    Made by reduced and reduced_query of an Index or of another view. It
    holds the live objects; objects its index drops leave it, objects added
    later never enter it. len, in and iteration work on its objects. Views
    cannot be pickled or copied; rebase() makes an independent Index.
    """

    def reduced(self, **kwargs: Any) -> FilteredIndex[_T]:
        """Narrows the view by keyword equality filters.

        Each keyword name=value keeps the objects whose attribute name
        equals value (as PyQueryExpr.eq). Returns a new FilteredIndex.
        """
    def reduced_query(self, query: PyQueryExpr) -> FilteredIndex[_T]:
        """Narrows the view by a query.

        Returns a new FilteredIndex of the view's objects that query matches,
        evaluated on their current values. Raises TypeError when query is
        not a PyQueryExpr.
        """
    def collect(self) -> list[_T]:
        """The view's objects, in ascending object id.

        Returns a new list of the objects themselves (not copies).
        """
    def rebase(self) -> Index[_T]:
        """Makes a new Index holding the view's objects.

        Returns the new Index; later changes to it and to the view's index
        do not affect each other.
        """
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[_T]:
        """The objects collect() returns, in the same order."""
    def __contains__(self, obj: object, /) -> bool:
        """Whether the view holds that very object."""
    def __bool__(self) -> bool: ...
    def __reduce__(self) -> NoReturn:
        """Refuses pickling and copying.

        Raises TypeError: a view depends on its index; pickle view.rebase()
        or view.collect() instead.
        """
    def __class_getitem__(cls, item: Any, /) -> GenericAlias:
        """FilteredIndex[T]: the type of a view of T objects (for type checkers)."""
    def order_by(
        self, attribute: str, *, reverse: bool = False, limit: int | None = None, offset: int = 0
    ) -> list[_T]:
        """The objects the view holds, ordered by their value at attribute.

        attribute is a name or a dotted path. Numbers (int and float in one
        order) come first, then str in code-point order, then dates, then
        datetimes; ties in ascending object id. Objects whose value is
        missing, None, NaN, a container or any other object come last, in
        ascending id, also with reverse=True, which reverses the others.
        offset and limit cut the ordered list as a slice would. Returns a
        new list; raises ValueError for a negative limit or offset.
        """
    def counts(self, attribute: str) -> dict[int | float | str | bool | date, int]:
        """Each distinct value at attribute among the objects the view holds, with how many hold it.

        Numbers, str, bool, dates and datetimes; each distinct element of a
        list, tuple or set value counts its holder once; a bool and the
        number it equals share one key, as in a Counter. Returns a new dict.
        """

@final
class Index(Generic[_T]):
    """An index over Indexable objects, answering queries on their attributes.

    Index() makes an empty index. An assignment to an attribute of a member
    updates every index that holds it. len, in and iteration work on the
    members; iteration takes a snapshot. Index[T] is the type of an index
    of T objects (T an Indexable subclass), for type checkers.
    """

    def __init__(self) -> None: ...
    def add_object(self, py_ref: _T) -> None:
        """Adds one object and indexes its attributes.

        Adding a member again changes nothing. Raises TypeError when py_ref
        is not an Indexable, InternalFailure when the engine fails.
        """
    def add_object_many(self, objs: Sequence[_T]) -> None:
        """Adds the objects of a sequence, in bulk (faster than one by one).

        Raises TypeError, before adding any, when objs is a str, not a
        sequence, or holds an item that is not an Indexable. Ctrl-C stops the
        load between steps, with the objects of the finished steps added.
        """
    def collect(self) -> list[_T]:
        """The members, in ascending object id.

        Returns a new list of the objects themselves (not copies).
        """
    def get_by_attribute(self, **kwargs: Any) -> list[_T]:
        """The members matching keyword equality filters.

        Each keyword name=value keeps the objects whose attribute name
        equals value (as PyQueryExpr.eq). Returns a new list, as collect()
        orders it.
        """
    def reduced(self, **kwargs: Any) -> FilteredIndex[_T]:
        """A view of the members matching keyword equality filters.

        Each keyword name=value keeps the objects whose attribute name
        equals value (as PyQueryExpr.eq). Returns a new FilteredIndex.
        """
    def reduce(self, **kwargs: Any) -> None:
        """Keeps only the members matching keyword equality filters (in place).

        The others leave this index only. Returns None.
        """
    def reduced_query(self, query: PyQueryExpr) -> FilteredIndex[_T]:
        """A view of the members that query matches.

        Returns a new FilteredIndex. Raises TypeError when query is not a
        PyQueryExpr, InternalFailure when evaluating it fails (bt with a
        bound that is not a number).
        """
    def union_with(self, other: Index[_T]) -> None:
        """Adds the members of another index to this one (in place).

        other is unchanged. Raises TypeError when other is not an Index.
        """
    def remove(self, obj: Indexable) -> None:
        """Removes obj from this index only; KeyError if it is not a member.

        Other indexes holding obj keep it; its later assignments no longer
        update this index. Raises TypeError when obj is not an Indexable.
        """
    def discard(self, obj: Indexable) -> None:
        """Removes obj from this index only, if it is a member.

        Raises TypeError when obj is not an Indexable.
        """
    def reduce_query(self, query: PyQueryExpr) -> None:
        """Keeps only the members matching query (in place).

        The others leave this index only. Raises TypeError when query is
        not a PyQueryExpr.
        """
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[_T]:
        """A snapshot: the objects collect() returns, in the same order."""
    def __contains__(self, obj: object, /) -> bool:
        """Whether that very object is a member."""
    def __bool__(self) -> bool: ...
    def __reduce__(self) -> tuple[Any, ...]:
        """Support for pickle and copy.

        An index is saved as its members and loaded into a new Index.
        """
    def __deepcopy__(self, memo: dict[int, Any], /) -> Index[_T]:
        """A new Index holding deep copies of the members."""
    def __class_getitem__(cls, item: Any, /) -> GenericAlias:
        """Index[T]: the type of an index of T objects (for type checkers)."""
    def order_by(
        self, attribute: str, *, reverse: bool = False, limit: int | None = None, offset: int = 0
    ) -> list[_T]:
        """The members ordered by their value at attribute.

        attribute is a name or a dotted path. Numbers (int and float in one
        order) come first, then str in code-point order, then dates, then
        datetimes; ties in ascending object id. Members whose value is
        missing, None, NaN, a container or any other object come last, in
        ascending id, also with reverse=True, which reverses the others.
        offset and limit cut the ordered list as a slice would. Returns a
        new list; raises ValueError for a negative limit or offset.
        """
    def counts(self, attribute: str) -> dict[int | float | str | bool | date, int]:
        """Each distinct value at attribute among the members, with how many hold it.

        Numbers, str, bool, dates and datetimes; each distinct element of a
        list, tuple or set value counts its holder once; a bool and the
        number it equals share one key, as in a Counter. Returns a new dict.
        """
