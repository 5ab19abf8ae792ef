// The docstrings of the Python classes and methods, in one place. Each
// method's text starts with its text signature and the "--" line, which the
// interpreter turns into __text_signature__ (inspect.signature, help()'s
// first line); the rest is __doc__. A class without a text signature (not
// constructible) has prose only. The stub package carries the same prose
// (src/Quillon-stubs/__init__.pyi; tests/test_docstrings.py compares them).
#pragma once

namespace quillon::doc {
// Index
inline constexpr char kIndex[] =
    "Index()\n--\n\n"
    "An index over Indexable objects, answering queries on their attributes.\n"
    "\n"
    "Index() makes an empty index. An assignment to an attribute of a member\n"
    "updates every index that holds it. len, in and iteration work on the\n"
    "members; iteration takes a snapshot. Index[T] is the type of an index\n"
    "of T objects (T an Indexable subclass), for type checkers.";
// Reads the member bitmap and then the item table, in lock order, and lists the objects in bitmap
// order. Iteration, pickling and deepcopy of an Index start from this same list.
inline constexpr char kIndexCollect[] =
    "collect($self)\n--\n\n"
    "The members, in ascending object id.\n"
    "\n"
    "Returns a new list of the objects themselves (not copies).";
// Filters are built with the GIL held and run without it. The new view also takes a reference to
// the engine's holder, so it stays usable after the Index is gone.
inline constexpr char kIndexReduced[] =
    "reduced($self, **kwargs)\n--\n\n"
    "A view of the members matching keyword equality filters.\n"
    "\n"
    "Each keyword name=value keeps the objects whose attribute name\n"
    "equals value (as PyQueryExpr.eq). Returns a new FilteredIndex.";
// The engine may return before the trimming is done. The caller then checks for signals and
// resumes with finish_removals, so a handler that raises leaves the members final but some
// trimming undone.
inline constexpr char kIndexReduce[] =
    "reduce($self, **kwargs)\n--\n\n"
    "Keeps only the members matching keyword equality filters (in place).\n"
    "\n"
    "The others leave this index only. Returns None.";
// Runs the same engine call as reduced, but lists the result at once without making a
// FilteredIndex object. An object removed between the two steps is left out.
inline constexpr char kIndexGetByAttribute[] =
    "get_by_attribute($self, **kwargs)\n--\n\n"
    "The members matching keyword equality filters.\n"
    "\n"
    "Each keyword name=value keeps the objects whose attribute name\n"
    "equals value (as PyQueryExpr.eq). Returns a new list, as collect()\n"
    "orders it.";
// All items are checked and referenced before the first insertion. The load then advances by what
// each step handled: if a step takes 4,000 of 10,000 entries, the next starts at entry 4,000. From
// 10,000 objects on, freed heap is handed back on glibc.
inline constexpr char kIndexAddObjectMany[] =
    "add_object_many($self, objs)\n--\n\n"
    "Adds the objects of a sequence, in bulk (faster than one by one).\n"
    "\n"
    "Raises TypeError, before adding any, when objs is a str, not a\n"
    "sequence, or holds an item that is not an Indexable. Ctrl-C stops the\n"
    "load between steps, with the objects of the finished steps added.";
// The parameter name py_ref is part of the interface: the keyword list and the TypeError use it
// too, so a rename has to reach all three.
inline constexpr char kIndexAddObject[] =
    "add_object($self, py_ref)\n--\n\n"
    "Adds one object and indexes its attributes.\n"
    "\n"
    "Adding a member again changes nothing. Raises TypeError when py_ref\n"
    "is not an Indexable, InternalFailure when the engine fails.";
// The query tree is evaluated without the GIL; the shared handle taken from the argument keeps it
// alive if the Python object goes away meanwhile.
inline constexpr char kIndexReducedQuery[] =
    "reduced_query($self, query)\n--\n\n"
    "A view of the members that query matches.\n"
    "\n"
    "Returns a new FilteredIndex. Raises TypeError when query is not a\n"
    "PyQueryExpr, InternalFailure when evaluating it fails (bt with a\n"
    "bound that is not a number).";
// A union with itself returns at once. Otherwise the source's entries are copied out and its locks
// released before this index is touched, so a.union_with(b) and b.union_with(a) can run together
// without deadlock.
inline constexpr char kIndexUnionWith[] =
    "union_with($self, other)\n--\n\n"
    "Adds the members of another index to this one (in place).\n"
    "\n"
    "other is unchanged. Raises TypeError when other is not an Index.";
// The KeyError carries the object itself as its argument, as dict lookups do with a missing key.
inline constexpr char kIndexRemove[] =
    "remove($self, obj)\n--\n\n"
    "Removes obj from this index only; KeyError if it is not a member.\n"
    "\n"
    "Other indexes holding obj keep it; its later assignments no longer\n"
    "update this index. Raises TypeError when obj is not an Indexable.";
// Shares its removal step with remove and ignores the result that says whether obj was a member.
inline constexpr char kIndexDiscard[] =
    "discard($self, obj)\n--\n\n"
    "Removes obj from this index only, if it is a member.\n"
    "\n"
    "Raises TypeError when obj is not an Indexable.";
// Unlike reduce, this makes a single engine call with no signal check between steps, so the method
// itself does not stop partway for Ctrl-C.
inline constexpr char kIndexReduceQuery[] =
    "reduce_query($self, query)\n--\n\n"
    "Keeps only the members matching query (in place).\n"
    "\n"
    "The others leave this index only. Raises TypeError when query is\n"
    "not a PyQueryExpr.";
// Returns the pair (rebuild_index, (members,)). Loading calls rebuild_index, which fills an empty
// Index through add_object_many, so the value tables are built anew and not saved.
inline constexpr char kIndexDunderReduce[] =
    "__reduce__($self, /)\n--\n\n"
    "Support for pickle and copy.\n"
    "\n"
    "An index is saved as its members and loaded into a new Index.";
// The empty copy enters memo under the id of the original before any member is copied. A member
// with o.home = index therefore gets the new index, where the reverse order would recurse into the
// old one.
inline constexpr char kIndexDunderDeepcopy[] =
    "__deepcopy__($self, memo, /)\n--\n\n"
    "A new Index holding deep copies of the members.";
// Bound directly to Py_GenericAlias as a class method, hence $type in the signature. T is
// recorded, not enforced: Index[int] raises nothing.
inline constexpr char kIndexDunderClassGetitem[] =
    "__class_getitem__($type, item, /)\n--\n\n"
    "Index[T]: the type of an index of T objects (for type checkers).";
// For the values 3, "a", None and 1.5 the order is 1.5, 3, "a", None; with reverse=True it is "a",
// 3, 1.5, None. An offset of 2 with a limit of 3 keeps positions 2, 3 and 4.
inline constexpr char kIndexOrderBy[] =
    "order_by($self, attribute, *, reverse=False, limit=None, offset=0)\n--\n\n"
    "The members ordered by their value at attribute.\n"
    "\n"
    "attribute is a name or a dotted path. Numbers (int and float in one\n"
    "order) come first, then str in code-point order, then dates, then\n"
    "datetimes; ties in ascending object id. Members whose value is\n"
    "missing, None, NaN, a container or any other object come last, in\n"
    "ascending id, also with reverse=True, which reverses the others.\n"
    "offset and limit cut the ordered list as a slice would. Returns a\n"
    "new list; raises ValueError for a negative limit or offset.";
// The counts can add up to more than the number of members: one object holding [2, 2, 3] adds one
// to 2 and one to 3.
inline constexpr char kIndexCounts[] =
    "counts($self, attribute)\n--\n\n"
    "Each distinct value at attribute among the members, with how many hold it.\n"
    "\n"
    "Numbers, str, bool, dates and datetimes; each distinct element of a\n"
    "list, tuple or set value counts its holder once; a bool and the\n"
    "number it equals share one key, as in a Counter. Returns a new dict.";

// FilteredIndex
inline constexpr char kFilteredIndex[] =
    "A view: the objects of an index that a filter selected when the view was made.\n"
    "\n"
    "Made by reduced and reduced_query of an Index or of another view. It\n"
    "holds the live objects; objects its index drops leave it, objects added\n"
    "later never enter it. len, in and iteration work on its objects. Views\n"
    "cannot be pickled or copied; rebase() makes an independent Index.";
// The receiver is left as it is. The new view gets the same engine holder, not a reference to this
// view, so chained views do not keep each other alive.
inline constexpr char kFilteredIndexReduced[] =
    "reduced($self, **kwargs)\n--\n\n"
    "Narrows the view by keyword equality filters.\n"
    "\n"
    "Each keyword name=value keeps the objects whose attribute name\n"
    "equals value (as PyQueryExpr.eq). Returns a new FilteredIndex.";
// A local shared pointer to the selection is held during evaluation, because the view may be
// cleared or freed while the GIL is released.
inline constexpr char kFilteredIndexReducedQuery[] =
    "reduced_query($self, query)\n--\n\n"
    "Narrows the view by a query.\n"
    "\n"
    "Returns a new FilteredIndex of the view's objects that query matches,\n"
    "evaluated on their current values. Raises TypeError when query is\n"
    "not a PyQueryExpr.";
// If the table's epoch still equals the view's, the selection is listed directly. Otherwise each
// id is checked, so an id freed and reused by another object does not bring that object into the
// view.
inline constexpr char kFilteredIndexCollect[] =
    "collect($self)\n--\n\n"
    "The view's objects, in ascending object id.\n"
    "\n"
    "Returns a new list of the objects themselves (not copies).";
// The members are the same live objects, not copies, so an assignment to one updates both indexes.
// If a signal handler raises during the load, the partial engine is dropped and no Index is
// returned.
inline constexpr char kFilteredIndexRebase[] =
    "rebase($self)\n--\n\n"
    "Makes a new Index holding the view's objects.\n"
    "\n"
    "Returns the new Index; later changes to it and to the view's index\n"
    "do not affect each other.";
// copy.copy and copy.deepcopy fall back on the pickle protocol, so this one method refuses them as
// well.
inline constexpr char kFilteredIndexDunderReduce[] =
    "__reduce__($self, /)\n--\n\n"
    "Refuses pickling and copying.\n"
    "\n"
    "Raises TypeError: a view depends on its index; pickle view.rebase()\n"
    "or view.collect() instead.";
// Subscription works although the class cannot be instantiated from Python, since it makes only a
// generic alias.
inline constexpr char kFilteredIndexDunderClassGetitem[] =
    "__class_getitem__($type, item, /)\n--\n\n"
    "FilteredIndex[T]: the type of a view of T objects (for type checkers).";
// Same signature and ordering rules as Index.order_by, so a change to one text usually belongs in
// both. Objects dropped from the index after the view was made do not take up offset or limit
// positions.
inline constexpr char kFilteredIndexOrderBy[] =
    "order_by($self, attribute, *, reverse=False, limit=None, offset=0)\n--\n\n"
    "The objects the view holds, ordered by their value at attribute.\n"
    "\n"
    "attribute is a name or a dotted path. Numbers (int and float in one\n"
    "order) come first, then str in code-point order, then dates, then\n"
    "datetimes; ties in ascending object id. Objects whose value is\n"
    "missing, None, NaN, a container or any other object come last, in\n"
    "ascending id, also with reverse=True, which reverses the others.\n"
    "offset and limit cut the ordered list as a slice would. Returns a\n"
    "new list; raises ValueError for a negative limit or offset.";
// Mirrors Index.counts: True in one object and 1 in another give a single key with count 2,
// because Python hashes and compares them as equal.
inline constexpr char kFilteredIndexCounts[] =
    "counts($self, attribute)\n--\n\n"
    "Each distinct value at attribute among the objects the view holds, with how many hold it.\n"
    "\n"
    "Numbers, str, bool, dates and datetimes; each distinct element of a\n"
    "list, tuple or set value counts its holder once; a bool and the\n"
    "number it equals share one key, as in a Counter. Returns a new dict.";

// Indexable
inline constexpr char kIndexable[] =
    "Indexable(*_args, **kwargs)\n--\n\n"
    "An attribute bag that indexes hold.\n"
    "\n"
    "Indexable(**kwargs) makes an object with the keyword arguments as its\n"
    "attributes (positional arguments are ignored). Attributes are read and\n"
    "assigned as on any object (deleting one raises AttributeError), and\n"
    "every assignment updates each index that holds the object. Subclasses (a @dataclass among\n"
    "them) keep their attributes in the same bag; a subclass's properties\n"
    "and other data descriptors take reads and assignments as in Python,\n"
    "class attributes are read when the bag has no attribute of that name,\n"
    "and neither is indexed.";
// The built-in dir() sorts what this returns, so callers of dir() do not depend on the order of
// the list.
inline constexpr char kIndexableDunderDir[] =
    "__dir__($self)\n--\n\n"
    "The names of the object's attributes and of its class's members.\n"
    "\n"
    "Returns a list of str.";
// Membership is not part of an object's saved state. When a whole Index is pickled, its members
// join the new one because rebuild_index adds them.
inline constexpr char kIndexableDunderReduce[] =
    "__reduce__($self, /)\n--\n\n"
    "Support for copy, deepcopy and pickle.\n"
    "\n"
    "The copy is a new object of the same class with the same attributes,\n"
    "held by no index.";
// Pickle applies the state after the new object is in its memo, which lets attributes that refer
// back to the object resolve to it.
inline constexpr char kIndexableDunderSetstate[] =
    "__setstate__($self, state, /)\n--\n\n"
    "Assigns each item of the dict state as an attribute (pickle's last step).\n"
    "\n"
    "Raises TypeError when state is not a dict.";

// PyQueryExpr
inline constexpr char kPyQueryExpr[] =
    "An immutable query over attribute values; build it with the static methods.\n"
    "\n"
    "attr names an attribute, or a dotted path through nested Indexable\n"
    "values (\"owner.name\"). A list, tuple or set value matches when one of its\n"
    "elements does. Queries combine with & (and_), | (or_) and ~ (not_).\n"
    "A query is evaluated by Index.reduced_query, FilteredIndex.reduced_query\n"
    "and Index.reduce_query.";
// The query builders are static methods, so their signatures have no $self. A query for 1 matches
// 1.0 but not True, which differs from Python's own ==.
inline constexpr char kPyQueryExprEq[] =
    "eq(attr, value)\n--\n\n"
    "Matches objects whose attribute equals value.\n"
    "\n"
    "int and float compare by value, bool only with bool, str exactly, a\n"
    "date or datetime by value (a date never equals a datetime); an\n"
    "Indexable or any other object matches that very object. Raises\n"
    "TypeError when attr is not a str.";
// A missing attribute counts as unequal here, while the ordering comparisons need a value to
// compare.
inline constexpr char kPyQueryExprNe[] =
    "ne(attr, value)\n--\n\n"
    "Matches objects whose attribute does not equal value (as eq compares).\n"
    "\n"
    "Objects without the attribute match too. Raises TypeError when attr\n"
    "is not a str.";
// Not the opposite of le: for the bound 5, a str value matches neither, so not_(le("n", 5))
// selects more than gt("n", 5).
inline constexpr char kPyQueryExprGt[] =
    "gt(attr, value)\n--\n\n"
    "Matches objects whose attribute is greater than value.\n"
    "\n"
    "Numbers (int and float, never bool) compare with numbers, str with\n"
    "str in code-point order, a date with dates and a datetime with\n"
    "datetimes (naive with naive, aware with aware); another operand\n"
    "matches nothing. Raises TypeError when attr is not a str.";
// Not simply gt or eq: ge("flag", True) matches nothing, although eq("flag", True) matches True.
inline constexpr char kPyQueryExprGe[] =
    "ge(attr, value)\n--\n\n"
    "Matches objects whose attribute is greater than or equal to value.\n"
    "\n"
    "Numbers (int and float, never bool) compare with numbers, str with\n"
    "str in code-point order, a date with dates and a datetime with\n"
    "datetimes (naive with naive, aware with aware); another operand\n"
    "matches nothing. Raises TypeError when attr is not a str.";
// Code-point order puts capitals first: "Z" is 90 and "a" is 97, so le("name", "Z") leaves out
// "a".
inline constexpr char kPyQueryExprLe[] =
    "le(attr, value)\n--\n\n"
    "Matches objects whose attribute is less than or equal to value.\n"
    "\n"
    "Numbers (int and float, never bool) compare with numbers, str with\n"
    "str in code-point order, a date with dates and a datetime with\n"
    "datetimes (naive with naive, aware with aware); another operand\n"
    "matches nothing. Raises TypeError when attr is not a str.";
// Bounds of a wrong kind are accepted here and fail only on evaluation, so the error surfaces in
// reduced_query or reduce_query. With bounds 2 and 5, the values 2, 3.5 and 5 match.
inline constexpr char kPyQueryExprBt[] =
    "bt(attr, lower, upper)\n--\n\n"
    "Matches objects whose attribute lies between lower and upper, both included.\n"
    "\n"
    "Both bounds numbers (int or float), both str (in code-point order),\n"
    "both dates or both datetimes; evaluating the query with bounds of\n"
    "another kind raises Quillon._internal.InternalFailure (\"not yet\n"
    "implemented\"). Raises TypeError when attr is not a str.";
// A date bound leaves datetimes out even though datetime is a subclass of date in Python.
inline constexpr char kPyQueryExprLt[] =
    "lt(attr, value)\n--\n\n"
    "Matches objects whose attribute is less than value.\n"
    "\n"
    "Numbers (int and float, never bool) compare with numbers, str with\n"
    "str in code-point order, a date with dates and a datetime with\n"
    "datetimes (naive with naive, aware with aware); another operand\n"
    "matches nothing. Raises TypeError when attr is not a str.";
// Changing the list afterwards does not alter the query. The underscore is there because in is a
// Python keyword, as with and_, or_ and not_.
inline constexpr char kPyQueryExprIn[] =
    "in_(attr, values)\n--\n\n"
    "Matches objects whose attribute equals one of values (as eq does).\n"
    "\n"
    "values is a sequence other than str; its items are read once, here.\n"
    "Raises TypeError when attr is not a str or values is not such a\n"
    "sequence.";
// The empty case is the neutral element of "and": adding one more query to no queries gives just
// that query.
inline constexpr char kPyQueryExprAnd[] =
    "and_(*exprs)\n--\n\n"
    "Matches objects that every query of exprs matches (all objects for none).\n"
    "\n"
    "Raises TypeError when an argument is not a PyQueryExpr.";
// The empty case is the opposite of and_, which matters when the arguments come from a list that
// may be empty: or_(*[]) selects nothing.
inline constexpr char kPyQueryExprOr[] =
    "or_(*exprs)\n--\n\n"
    "Matches objects that at least one query of exprs matches (none for none).\n"
    "\n"
    "Raises TypeError when an argument is not a PyQueryExpr.";
// Takes exactly one query despite the plural parameter name. Objects lacking the attribute match
// not_(gt("n", 5)), as gt does not match them.
inline constexpr char kPyQueryExprNot[] =
    "not_(exprs)\n--\n\n"
    "Matches the objects that the query exprs does not match.\n"
    "\n"
    "Raises TypeError when exprs is not a PyQueryExpr.";
// No Unicode normalization follows from a byte comparison: "é" as one code point is C3 A9, but as
// "e" plus a combining accent it is 65 CC 81, so neither is a prefix of the other.
inline constexpr char kPyQueryExprStartsWith[] =
    "starts_with(attr, value)\n--\n\n"
    "Matches objects whose str attribute starts with value.\n"
    "\n"
    "Strings compare as their UTF-8 bytes, case-sensitively. Raises\n"
    "TypeError when attr is not a str.";
// Comparing bytes cannot match from the middle of a character, since UTF-8 continuation bytes are
// distinct from leading bytes.
inline constexpr char kPyQueryExprEndsWith[] =
    "ends_with(attr, value)\n--\n\n"
    "Matches objects whose str attribute ends with value.\n"
    "\n"
    "Strings compare as their UTF-8 bytes, case-sensitively. Raises\n"
    "TypeError when attr is not a str.";
// The value is plain text, not a pattern: "an" is found in "Banana" but not in "BANANA", and "a.a"
// needs a real dot.
inline constexpr char kPyQueryExprContains[] =
    "contains(attr, value)\n--\n\n"
    "Matches objects whose str attribute contains value.\n"
    "\n"
    "Strings compare as their UTF-8 bytes, case-sensitively. Raises\n"
    "TypeError when attr is not a str.";

}  // namespace quillon::doc
