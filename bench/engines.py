"""The engines compare.py asks: Quillon and every peer, each used as its users use it.

A question is written once in a small neutral form and each engine translates
it: ("eq"|"lt"|"gt"|"prefix"|"suffix"|"contains", attr, value), ("bt", attr,
lo, hi) (inclusive), ("in", attr, [values]), ("and"|"or", q, ...), ("not", q),
("kw", {attr: value}). attr is a scalar, a list attribute (eq is membership,
bt is "some element in the range") or a dotted path into the nested object.

Every engine has load(ds, used) and prepare(q) -> a callable returning the
Python list of the matching objects, or None where the engine has no native
way to ask the question (the table prints "n/a"; a slow emulation in Python
would measure the emulation, not the engine).
"""

from operator import attrgetter

import common

# The peers in the order of the tables and the chart: the databases, the
# column engines, the in-memory object indexes, then plain Python.
PEERS = ("sqlite3", "duckdb", "polars", "pandas", "ducks.Dex", "ducks.FrozenDex",
         "littletable", "listcomp")
ENGINE_NAMES = ("Quillon",) + PEERS


def kw_as_and(q):
    return ("and",) + tuple(("eq", a, v) for a, v in q[1].items())


def used_attrs(q, out=None):
    """Attribute paths a question reads."""
    out = set() if out is None else out
    op = q[0]
    if op == "kw":
        out.update(q[1])
    elif op in ("and", "or"):
        for x in q[1:]:
            used_attrs(x, out)
    elif op == "not":
        used_attrs(q[1], out)
    else:
        out.add(q[1])
    return out


def suffix_paths(q):
    """The attribute paths a question asks a suffix of."""
    if q[0] in ("and", "or"):
        return {p for x in q[1:] for p in suffix_paths(x)}
    if q[0] == "not":
        return suffix_paths(q[1])
    return {q[1]} if q[0] == "suffix" else set()


def prefix_successor(p):
    """The smallest string above every string that starts with p: [p, successor) is the prefix."""
    return p[:-1] + chr(ord(p[-1]) + 1)


def _object_array(objs):
    import numpy as np
    arr = np.empty(len(objs), dtype=object)
    arr[:] = objs
    return arr


# --- Quillon --------------------------------------------------------------

class QuillonEngine:
    name = "Quillon"
    requires = ()

    def load(self, ds, used):
        from Quillon import Index
        self.index = Index()
        self.index.add_object_many(ds.objs)

    def expr(self, q):
        from Quillon import PyQueryExpr as Q
        op = q[0]
        if op == "kw":
            return self.expr(kw_as_and(q))
        if op == "and":
            return Q.and_(*map(self.expr, q[1:]))
        if op == "or":
            return Q.or_(*map(self.expr, q[1:]))
        if op == "not":
            return Q.not_(self.expr(q[1]))
        if op == "bt":
            return Q.bt(q[1], q[2], q[3])
        if op == "in":
            return Q.in_(q[1], q[2])
        fn = {"eq": Q.eq, "lt": Q.lt, "gt": Q.gt, "prefix": Q.starts_with,
              "suffix": Q.ends_with, "contains": Q.contains}[op]
        return fn(q[1], q[2])

    def prepare(self, q):
        if q[0] == "kw":
            kw, get = dict(q[1]), self.index.get_by_attribute
            return lambda: get(**kw)
        expr, index = self.expr(q), self.index
        return lambda: index.reduced_query(expr).collect()


# --- sqlite3 --------------------------------------------------------------

def _glob_literal(text):
    return "".join(f"[{c}]" if c in "*?[" else c for c in text)


class SqlWhere:
    """A WHERE clause over table obj (pos, scalars, <nested>_id), list side tables
    obj_<attr> (pos, value) and nested tables <attr> (id, ...); the dialect
    supplies the string predicates and the list membership."""

    def where(self, q):
        op = q[0]
        if op == "kw":
            return self.where(kw_as_and(q))
        if op in ("and", "or"):
            parts = [self.where(x) for x in q[1:]]
            return ("(" + f" {op.upper()} ".join(p for p, _ in parts) + ")",
                    [v for _, ps in parts for v in ps])
        if op == "not":
            cond, ps = self.where(q[1])
            return f"(NOT {cond})", ps
        head, _, rest = q[1].partition(".")
        if head in self.ds.scalars:
            return self.predicate(q, head)
        if head in self.ds.lists:
            return self.list_predicate(q, head)
        cond, ps = self.predicate(q, rest)
        return f"{head}_id IN (SELECT id FROM {head} WHERE {cond})", ps

    def list_predicate(self, q, head):
        cond, ps = self.predicate(q, "value")
        return f"pos IN (SELECT pos FROM obj_{head} WHERE {cond})", ps

    def predicate(self, q, col):
        op = q[0]
        if op == "eq":
            return f"{col} = ?", [q[2]]
        if op == "lt":
            return f"{col} < ?", [q[2]]
        if op == "gt":
            return f"{col} > ?", [q[2]]
        if op == "bt":
            return f"{col} BETWEEN ? AND ?", [q[2], q[3]]
        if op == "in":
            return f"{col} IN ({','.join('?' * len(q[2]))})", list(q[2])
        return self.string_predicate(op, col, q[2])

    def sql(self, q):
        cond, params = self.where(q)
        return f"SELECT pos FROM obj WHERE {cond}", params


class SqliteEngine(SqlWhere):
    name = "sqlite3"
    requires = ("sqlite3",)

    def load(self, ds, used):
        import sqlite3
        self.ds, self.objs = ds, ds.objs
        con = self.con = sqlite3.connect(":memory:")
        scal = list(ds.scalars)
        nested_cols = [f"{a}_id" for a in ds.nested]
        defs = ", ".join([f"{c} {common.sql_type(ds.scalars[c])}" for c in scal]
                         + [f"{c} INTEGER" for c in nested_cols])
        con.execute(f"CREATE TABLE obj (pos INTEGER PRIMARY KEY, {defs})")
        marks = ",".join("?" * (1 + len(scal) + len(nested_cols)))
        con.executemany(f"INSERT INTO obj VALUES ({marks})",
                        zip(range(len(ds)), *(ds.scalars[c] for c in scal),
                            *(ds.nested[a][0] for a in ds.nested)))
        for a, lists in ds.lists.items():
            vt = common.sql_type(x for lst in lists for x in lst)
            con.execute(f"CREATE TABLE obj_{a} (pos INTEGER, value {vt})")
            con.executemany(f"INSERT INTO obj_{a} VALUES (?,?)",
                            ((p, x) for p, lst in enumerate(lists) for x in lst))
        for a, (_, ncols) in ds.nested.items():
            ndefs = ", ".join(f"{c} {common.sql_type(v)}" for c, v in ncols.items())
            con.execute(f"CREATE TABLE {a} (id INTEGER PRIMARY KEY, {ndefs})")
            con.executemany(f"INSERT INTO {a} VALUES ({','.join('?' * (1 + len(ncols)))})",
                            zip(range(len(next(iter(ncols.values())))), *ncols.values()))
        for path in sorted(used):
            head, _, rest = path.partition(".")
            if head in ds.scalars:
                con.execute(f"CREATE INDEX obj_{head}_ix ON obj ({head})")
            elif head in ds.lists:
                con.execute(f"CREATE INDEX obj_{head}_ix ON obj_{head} (value, pos)")
            else:
                con.execute(f"CREATE INDEX IF NOT EXISTS obj_{head}_id_ix ON obj ({head}_id)")
                con.execute(f"CREATE INDEX IF NOT EXISTS {head}_{rest}_ix ON {head} ({rest})")
        con.commit()

    @staticmethod
    def string_predicate(op, col, text):
        # GLOB is case-sensitive like the other engines and, for a prefix, served by the index.
        if op == "prefix":
            return f"{col} GLOB ?", [_glob_literal(text) + "*"]
        if op == "suffix":
            return f"{col} GLOB ?", ["*" + _glob_literal(text)]
        if op == "contains":
            return f"instr({col}, ?) > 0", [text]
        raise ValueError(op)

    def plan(self, q):
        sql, params = self.sql(q)
        return "; ".join(r[-1] for r in self.con.execute("EXPLAIN QUERY PLAN " + sql, params))

    def prepare(self, q):
        sql, params = self.sql(q)
        con, get = self.con, self.objs.__getitem__
        return lambda: [get(p) for (p,) in con.execute(sql, params)]


# --- duckdb ---------------------------------------------------------------

def _arrow_table(columns):
    import pyarrow as pa
    return pa.table({k: pa.array(v) for k, v in columns.items()})


class DuckdbEngine(SqlWhere):
    """In memory, one table built from an Arrow table (lists as LIST columns), an
    ART index on every scalar column a question compares for equality, the
    nested object in its own table. DuckDB picks its own plans: the index for
    point lookups, zone maps and vectorised scans otherwise."""
    name = "duckdb"
    requires = ("duckdb", "pyarrow", "numpy")

    def load(self, ds, used):
        import duckdb
        self.ds = ds
        self.objarr = _object_array(ds.objs)
        con = self.con = duckdb.connect(":memory:")
        cols = {"pos": list(range(len(ds)))}
        cols.update(ds.scalars)
        cols.update(ds.lists)
        for a, (rows, _) in ds.nested.items():
            cols[f"{a}_id"] = rows
        con.register("obj_src", _arrow_table(cols))
        con.execute("CREATE TABLE obj AS SELECT * FROM obj_src")
        con.unregister("obj_src")
        for a, (_, ncols) in ds.nested.items():
            src = _arrow_table({"id": list(range(len(next(iter(ncols.values()))))), **ncols})
            con.register("nested_src", src)
            con.execute(f"CREATE TABLE {a} AS SELECT * FROM nested_src")
            con.unregister("nested_src")
        for path in sorted(used):
            head, _, rest = path.partition(".")
            if head in ds.scalars:
                con.execute(f"CREATE INDEX obj_{head}_ix ON obj ({head})")
            elif head in ds.nested:
                con.execute(f"CREATE INDEX {head}_{rest}_ix ON {head} ({rest})")

    def list_predicate(self, q, head):
        op = q[0]
        if op == "eq":
            return f"list_contains({head}, ?)", [q[2]]
        cond, ps = self.predicate(q, "x")
        return f"list_bool_or(list_transform({head}, lambda x: {cond}))", ps

    @staticmethod
    def string_predicate(op, col, text):
        fn = {"prefix": "starts_with", "suffix": "ends_with", "contains": "contains"}[op]
        return f"{fn}({col}, ?)", [text]

    def prepare(self, q):
        sql, params = self.sql(q)
        con, objarr = self.con, self.objarr
        return lambda: objarr[con.execute(sql, params).fetchnumpy()["pos"]].tolist()


# --- polars ---------------------------------------------------------------

class PolarsEngine:
    """One DataFrame of the scalar columns and the lists (List columns), the
    nested object in its own frame reached through is_in; the row numbers of
    the matches (arg_where) index a NumPy array of the objects."""
    name = "polars"
    requires = ("polars", "numpy")

    def load(self, ds, used):
        import polars as pl
        self.pl, self.ds = pl, ds
        self.objarr = _object_array(ds.objs)
        cols = dict(ds.scalars)
        cols.update(ds.lists)
        for a, (rows, _) in ds.nested.items():
            cols[f"{a}_id"] = rows
        self.df = pl.DataFrame(cols)
        self.nested = {a: pl.DataFrame({"id": list(range(len(next(iter(ncols.values()))))), **ncols})
                       for a, (_, ncols) in ds.nested.items()}

    def expr(self, q):
        """A polars expression, or a callable making one at query time (nested paths)."""
        pl = self.pl
        op = q[0]
        if op == "kw":
            return self.expr(kw_as_and(q))
        if op in ("and", "or"):
            parts = [self.expr(x) for x in q[1:]]
            out = parts[0]
            for p in parts[1:]:
                out = (out & p) if op == "and" else (out | p)
            return out
        if op == "not":
            return ~self.expr(q[1])
        head, _, rest = q[1].partition(".")
        if head in self.ds.lists:
            if op == "eq":
                return pl.col(head).list.contains(q[2])
            return pl.col(head).list.eval(self.leaf(q, pl.element())).list.any()
        if head in self.ds.nested:
            frame = self.nested[head]
            return pl.col(f"{head}_id").is_in(frame.filter(self.leaf(q, pl.col(rest)))["id"].implode())
        return self.leaf(q, pl.col(head))

    @staticmethod
    def leaf(q, c):
        op = q[0]
        if op == "eq":
            return c == q[2]
        if op == "lt":
            return c < q[2]
        if op == "gt":
            return c > q[2]
        if op == "bt":
            return c.is_between(q[2], q[3], closed="both")
        if op == "in":
            return c.is_in(q[2])
        if op == "prefix":
            return c.str.starts_with(q[2])
        if op == "suffix":
            return c.str.ends_with(q[2])
        if op == "contains":
            return c.str.contains(q[2], literal=True)
        raise ValueError(op)

    def prepare(self, q):
        pl, df, objarr = self.pl, self.df, self.objarr
        # Nested paths filter the nested frame, so the expression is rebuilt per call.
        build = (lambda: self.expr(q)) if any("." in a for a in used_attrs(q)) else None
        fixed = None if build else self.expr(q)

        def run():
            e = build() if build else fixed
            return objarr[df.select(pl.arg_where(e)).to_series().to_numpy()].tolist()
        return run


# --- pandas ---------------------------------------------------------------

class PandasEngine:
    """Boolean masks over a DataFrame of scalar columns; list attributes through
    an exploded Series (row position -> element) built once at load time; the
    nested object through its own DataFrame and isin()."""
    name = "pandas"
    requires = ("pandas", "numpy")

    def load(self, ds, used):
        import numpy as np
        import pandas as pd
        self.ds, self.np = ds, np
        self.objarr = _object_array(ds.objs)
        cols = dict(ds.scalars)
        for a, (rows, _) in ds.nested.items():
            cols[f"{a}_id"] = np.asarray(rows, dtype=np.int64)
        self.df = pd.DataFrame(cols)
        self.exploded = {}
        for a, lists in ds.lists.items():
            ex = pd.Series(lists).explode().dropna()
            if isinstance(ex.iloc[0], (int, float)) and not isinstance(ex.iloc[0], bool):
                ex = ex.astype(float)
            self.exploded[a] = ex
        self.nested = {a: pd.DataFrame(ncols) for a, (_, ncols) in ds.nested.items()}

    def mask_fn(self, q):
        np = self.np
        op = q[0]
        if op == "kw":
            return self.mask_fn(kw_as_and(q))
        if op in ("and", "or"):
            fns = [self.mask_fn(x) for x in q[1:]]
            combine = np.logical_and if op == "and" else np.logical_or

            def both():
                m = fns[0]()
                for f in fns[1:]:
                    m = combine(m, f())
                return m
            return both
        if op == "not":
            f = self.mask_fn(q[1])
            return lambda: ~f()
        head, _, rest = q[1].partition(".")
        if head in self.ds.scalars:
            col = self.df[head]
            return lambda: self.series_mask(q, col)
        if head in self.ds.lists:
            ex, n = self.exploded[head], len(self.df)
            rows = ex.index.to_numpy()

            def member():
                m = np.zeros(n, dtype=bool)
                m[rows[self.series_mask(q, ex)]] = True
                return m
            return member
        inner, holder = self.nested[head][rest], self.df[f"{head}_id"]
        return lambda: holder.isin(np.flatnonzero(self.series_mask(q, inner))).to_numpy()

    @staticmethod
    def series_mask(q, s):
        op = q[0]
        if op == "eq":
            m = s == q[2]
        elif op == "lt":
            m = s < q[2]
        elif op == "gt":
            m = s > q[2]
        elif op == "bt":
            m = s.between(q[2], q[3])
        elif op == "in":
            m = s.isin(q[2])
        elif op == "prefix":
            m = s.str.startswith(q[2])
        elif op == "suffix":
            m = s.str.endswith(q[2])
        elif op == "contains":
            m = s.str.contains(q[2], regex=False)
        else:
            raise ValueError(op)
        return m.to_numpy(dtype=bool)

    def prepare(self, q):
        f, objarr = self.mask_fn(q), self.objarr
        return lambda: objarr[f()].tolist()


# --- ducks ----------------------------------------------------------------

class DucksEngine:
    """ducks' Dex (B-trees of Python values, mutable) or FrozenDex (sorted NumPy
    arrays), indexed on every scalar attribute the questions use and on a
    function for each nested path (the way ducks indexes derived values).

    A ducks query is a dict {attribute: {operator: value}}: a conjunction of
    ==, in, <, <=, >, >= per attribute, and != / not in to exclude. Prefixes are
    asked as the string range [p, successor of p), which the sorted index
    answers like any range, and a suffix as the prefix range of a key
    function that reverses the string (one such key per attribute a suffix
    question asks, as a ducks user would add it). It has no disjunction, no
    substring search and no multi-valued attributes: those questions are n/a.
    """
    name = "ducks.Dex"
    requires = ("ducks",)
    frozen = False

    def load(self, ds, used):
        if self.frozen:
            from ducks import FrozenDex as Dex
        else:
            from ducks import Dex
        self.ds = ds
        self.keys = {}
        for path in sorted(used):
            head, _, rest = path.partition(".")
            if head in ds.scalars:
                self.keys[path] = path
            elif head in ds.nested:
                self.keys[path] = attrgetter(path)
        for q in getattr(self, "questions", ()):
            for path in suffix_paths(q):
                if path.partition(".")[0] in ds.scalars or path.partition(".")[0] in ds.nested:
                    self.keys[("suffix", path)] = (lambda get: lambda o: get(o)[::-1])(attrgetter(path))
        self.dex = Dex(ds.objs, list(self.keys.values()))

    def leaf(self, q):
        """(attribute key, {operator: value}) or None."""
        op, attr = q[0], q[1]
        key = self.keys.get(attr)
        if key is None:
            return None
        if op == "eq":
            return key, {"==": q[2]}
        if op == "lt":
            return key, {"<": q[2]}
        if op == "gt":
            return key, {">": q[2]}
        if op == "bt":
            return key, {">=": q[2], "<=": q[3]}
        if op == "in":
            return key, {"in": list(q[2])}
        if op == "prefix":
            return key, {">=": q[2], "<": prefix_successor(q[2])}
        if op == "suffix":
            key = self.keys.get(("suffix", attr))
            rev = q[2][::-1]
            return None if key is None else (key, {">=": rev, "<": prefix_successor(rev)})
        return None

    def query(self, q):
        op = q[0]
        if op == "kw":
            q = kw_as_and(q)
            op = "and"
        terms = list(q[1:]) if op == "and" else [q]
        out = {}
        for t in terms:
            if t[0] == "not":
                inner = self.leaf(t[1])
                if inner is None or set(inner[1]) - {"==", "in"}:
                    return None
                key, ops = inner
                part = {"!=": ops["=="]} if "==" in ops else {"not in": ops["in"]}
            else:
                inner = self.leaf(t)
                if inner is None:
                    return None
                key, part = inner
            merged = out.setdefault(key, {})
            if set(merged) & set(part):
                return None
            merged.update(part)
        return out

    def prepare(self, q):
        query = self.query(q)
        if query is None:
            return None
        dex = self.dex
        if self.frozen:
            return lambda: dex[dict(query)].tolist()
        return lambda: dex[dict(query)]


class FrozenDucksEngine(DucksEngine):
    name = "ducks.FrozenDex"
    frozen = True


# --- littletable ----------------------------------------------------------

class LittletableEngine:
    """A littletable Table of the objects with an index on every scalar
    attribute a question compares for equality; where(attr=value) reads the
    index, where(attr=Table.within(lo, hi)) and the other comparators scan.
    Its keyword queries are conjunctions over attributes of the objects: no
    disjunction, no substring comparator, no list membership and no dotted
    paths (n/a)."""
    name = "littletable"
    requires = ("littletable",)

    def load(self, ds, used):
        import littletable as lt
        self.lt, self.ds = lt, ds
        self.table = lt.Table("objs")
        for attr in sorted(a for a in used if a in ds.scalars):
            self.table.create_index(attr)
        self.table.insert_many(ds.objs)

    def leaf(self, q):
        T = self.lt.Table
        op, attr = q[0], q[1]
        if attr not in self.ds.scalars:
            return None
        if op == "eq":
            return attr, q[2]
        if op == "lt":
            return attr, T.lt(q[2])
        if op == "gt":
            return attr, T.gt(q[2])
        if op == "bt":
            return attr, T.within(q[2], q[3])
        if op == "in":
            return attr, T.is_in(list(q[2]))
        if op == "prefix":
            return attr, T.startswith(q[2])
        if op == "suffix":
            return attr, T.endswith(q[2])
        return None

    def prepare(self, q):
        op = q[0]
        if op == "kw":
            q = kw_as_and(q)
        terms = list(q[1:]) if q[0] == "and" else [q]
        kw = {}
        for t in terms:
            leaf = self.leaf(t)
            if leaf is None or leaf[0] in kw:
                return None
            kw[leaf[0]] = leaf[1]
        where = self.table.where
        return lambda: list(where(**kw))


# --- list comprehension ---------------------------------------------------

class ListCompEngine:
    name = "listcomp"
    requires = ()

    def load(self, ds, used):
        self.ds = ds

    def expr(self, q):
        op = q[0]
        if op == "kw":
            return self.expr(kw_as_and(q))
        if op in ("and", "or"):
            return "(" + f" {op} ".join(self.expr(x) for x in q[1:]) + ")"
        if op == "not":
            return f"(not {self.expr(q[1])})"
        attr = q[1]
        path = "o." + attr
        if attr.partition(".")[0] in self.ds.lists:
            if op == "eq":
                return f"({q[2]!r} in {path})"
            if op == "bt":
                return f"any({q[2]!r} <= x <= {q[3]!r} for x in {path})"
            raise ValueError(f"{op} on a list attribute")
        if op == "eq":
            return f"({path} is {q[2]!r})" if isinstance(q[2], bool) else f"({path} == {q[2]!r})"
        if op == "lt":
            return f"({path} < {q[2]!r})"
        if op == "gt":
            return f"({path} > {q[2]!r})"
        if op == "bt":
            return f"({q[2]!r} <= {path} <= {q[3]!r})"
        if op == "in":
            return f"({path} in {tuple(q[2])!r})"
        if op == "prefix":
            return f"{path}.startswith({q[2]!r})"
        if op == "suffix":
            return f"{path}.endswith({q[2]!r})"
        if op == "contains":
            return f"({q[2]!r} in {path})"
        raise ValueError(op)

    def prepare(self, q):
        fn = eval(f"lambda objs: [o for o in objs if {self.expr(q)}]")
        objs = self.ds.objs
        return lambda: fn(objs)


def missing_modules(name):
    """The modules an engine needs that are not installed."""
    import importlib.util
    return [m for m in ENGINES[name].requires if importlib.util.find_spec(m) is None]


ENGINES = {e.name: e for e in (QuillonEngine, SqliteEngine, DuckdbEngine, PolarsEngine,
                                PandasEngine, DucksEngine, FrozenDucksEngine,
                                LittletableEngine, ListCompEngine)}
