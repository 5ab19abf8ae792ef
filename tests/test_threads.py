"""Concurrency stress: Python threads adding objects, reassigning attributes
of shared objects (numbers, strings, lists, nested Indexable objects) and
reading and querying, all at once. A watchdog fails the run on a hang;
afterwards every index must agree with the objects' final attributes.

The run lasts about 3 s, about 1 s when QUILLON_SANITIZED is set (the
sanitizer build is several times slower)."""

import faulthandler
import os
import random
import threading
import time

from Quillon import Index, Indexable, PyQueryExpr as Q

DURATION = 1.0 if os.environ.get("QUILLON_SANITIZED") else 3.0
# A hang shows as a thread that outlives its join; the faulthandler backstop
# dumps every thread's stack and ends the process if even that is stuck.
JOIN_TIMEOUT = 30.0
BACKSTOP = DURATION + 2 * JOIN_TIMEOUT

NUMBERS = [0, 1, 2, -7, 2**40, 1.5, -0.25, 3.0]
TEXTS = ["", "a", "ab", "abc", "x" * 23, "y" * 24, "héllo", "wörld" * 5]
TAGS = [[], ["a"], ["a", "b"], ["c", 1], ("b", 2.5), ["d", ["e"]], {"f", "a"}]
PET_NAMES = ["rex", "tom", "fido", "x" * 30]


def tag_elements(value):
    """The element values a tags value is found by (one level)."""
    return {e for e in value if not isinstance(e, (list, tuple, set, dict))}


class Run:
    def __init__(self, seed):
        self.seed = seed
        self.stop = threading.Event()
        self.errors = []
        self.pets = [Indexable(name=PET_NAMES[i]) for i in range(3)]
        self.shared = [
            Indexable(k=i, num=NUMBERS[0], text=TEXTS[0], tags=list(TAGS[1]), pet=self.pets[0]) for i in range(6)
        ]
        self.index = Index()
        self.index.add_object_many(self.shared)
        self.second = Index()
        for o in self.shared:
            self.second.add_object(o)
        self.added = []  # objects the adders put into `index`
        self.added_lock = threading.Lock()
        self.counts = {"add": 0, "assign": 0, "read": 0}

    def guarded(self, name, body):
        def run():
            rng = random.Random(f"{self.seed}-{name}")
            try:
                while not self.stop.is_set():
                    body(rng)
            except BaseException as e:  # reported by the test
                self.errors.append((name, repr(e)))
                self.stop.set()

        return threading.Thread(target=run, name=name, daemon=True)

    # ---------------------------------------------------------------- workers

    def adder(self, rng):
        serial = rng.getrandbits(48)
        # Now and then a batch large enough for the bulk load's helper thread.
        count = 1000 if rng.random() < 0.02 else rng.randint(1, 8)
        fresh = [Indexable(serial=serial + i, num=rng.choice(NUMBERS), tags=["added"]) for i in range(count)]
        if rng.random() < 0.5:
            self.index.add_object_many(fresh)
        else:
            for o in fresh:
                self.index.add_object(o)
        if rng.random() < 0.2:  # re-adding a held object changes nothing
            self.index.add_object(rng.choice(self.shared))
        with self.added_lock:
            self.added.extend(fresh)
        self.counts["add"] += 1

    def writer(self, rng):
        o = rng.choice(self.shared)
        attr = rng.choice(["num", "text", "tags", "pet", "pet_name"])
        if attr == "num":
            o.num = rng.choice(NUMBERS)
        elif attr == "text":
            o.text = rng.choice(TEXTS)
        elif attr == "tags":
            value = rng.choice(TAGS)
            o.tags = list(value) if isinstance(value, list) else value
        elif attr == "pet":
            o.pet = rng.choice(self.pets)
        else:
            rng.choice(self.pets).name = rng.choice(PET_NAMES)
        self.counts["assign"] += 1

    def reader(self, rng):
        o = rng.choice(self.shared)
        assert o.num in NUMBERS
        assert o.text in TEXTS
        assert o.pet in self.pets
        assert o.pet.name in PET_NAMES
        repr(o)
        o.__dir__()
        choice = rng.random()
        ix = rng.choice([self.index, self.second])
        if choice < 0.3:
            q = rng.choice(
                [
                    Q.eq("num", rng.choice(NUMBERS)),
                    Q.gt("num", 1),
                    Q.eq("text", rng.choice(TEXTS)),
                    Q.starts_with("text", "a"),
                    Q.eq("tags", "a"),
                    Q.eq("pet.name", rng.choice(PET_NAMES)),
                    Q.and_(Q.ge("num", 0), Q.contains("text", "b")),
                    Q.or_(Q.eq("tags", "added"), Q.eq("pet", rng.choice(self.pets))),
                ]
            )
            view = ix.reduced_query(q)
            assert all(isinstance(x, Indexable) for x in view.collect())
            view.reduced(num=1).collect()
        elif choice < 0.5:
            ix.get_by_attribute(num=rng.choice(NUMBERS))
        elif choice < 0.6:
            assert len(ix.collect()) >= len(self.shared)
        elif choice < 0.62:
            other = Index()
            other.union_with(self.second)
            other.reduced_query(Q.eq("num", 1)).rebase().collect()
        elif choice < 0.64:
            scratch = Index()
            scratch.add_object_many(self.shared)
            scratch.reduce(num=rng.choice(NUMBERS))
            scratch.collect()
        self.counts["read"] += 1

    # ---------------------------------------------------------------- checks

    def check_final_state(self):
        for ix in (self.index, self.second):
            self.check_index(ix)
        members = self.index.collect()
        assert len(members) == len(self.shared) + len(self.added)
        assert {id(x) for x in members} == {id(x) for x in self.shared + self.added}
        for o in self.added[:: max(1, len(self.added) // 200)]:
            assert self.index.reduced_query(Q.eq("serial", o.serial)).collect() == [o]

    def check_index(self, ix):
        def holders(query):
            return {id(x) for x in ix.reduced_query(query).collect()}

        for o in self.shared:
            for v in NUMBERS:
                is_final = v == o.num
                assert (id(o) in holders(Q.eq("num", v))) == is_final, ("num", v, o.num)
            for t in TEXTS:
                assert (id(o) in holders(Q.eq("text", t))) == (t == o.text), ("text", t, o.text)
            final_tags = tag_elements(o.tags)
            for e in set().union(*(tag_elements(t) for t in TAGS)):
                assert (id(o) in holders(Q.eq("tags", e))) == (e in final_tags), ("tags", e, o.tags)
            for p in self.pets:
                assert (id(o) in holders(Q.eq("pet", p))) == (p is o.pet), ("pet", p.name)
            for name in PET_NAMES:
                assert (id(o) in holders(Q.eq("pet.name", name))) == (name == o.pet.name), ("pet.name", name)

    def release(self):
        # Indexable objects are not collected by the cyclic GC; nothing here
        # is cyclic, but drop the big containers explicitly.
        self.added.clear()


def test_threads_stress():
    run = Run(seed=20240611)
    threads = (
        [run.guarded(f"adder{i}", run.adder) for i in range(2)]
        + [run.guarded(f"writer{i}", run.writer) for i in range(3)]
        + [run.guarded(f"reader{i}", run.reader) for i in range(3)]
    )
    faulthandler.dump_traceback_later(BACKSTOP, exit=True)
    try:
        for t in threads:
            t.start()
        run.stop.wait(DURATION)
        run.stop.set()
        deadline = time.monotonic() + JOIN_TIMEOUT
        for t in threads:
            t.join(max(0.0, deadline - time.monotonic()))
        hung = [t.name for t in threads if t.is_alive()]
        if hung:
            faulthandler.dump_traceback(all_threads=True)
        assert not hung, f"threads hung: {hung}"
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert run.errors == []
    assert all(run.counts[k] > 0 for k in run.counts), run.counts
    run.check_final_state()
    run.release()


def test_registering_while_other_indexes_die():
    # Objects list their indexes in address order; registering a new index
    # sorts that list while other threads drop the indexes in it. The order
    # must not change under the sort (it did when the comparison read each
    # engine's liveness, and the sort ran off the list).
    shared = [Indexable(k=i, tags=["a"]) for i in range(6)]
    keep = Index()
    keep.add_object_many(shared)
    stop = threading.Event()
    errors = []

    def churn(seed):
        rng = random.Random(seed)
        try:
            while not stop.is_set():
                ix = Index()
                if rng.random() < 0.5:
                    ix.add_object_many(shared)
                else:
                    ix.union_with(keep)
                del ix
        except BaseException as e:  # reported below
            errors.append(repr(e))

    threads = [threading.Thread(target=churn, args=(s,), daemon=True) for s in range(4)]
    faulthandler.dump_traceback_later(BACKSTOP, exit=True)
    try:
        for t in threads:
            t.start()
        stop.wait(DURATION / 2)
        stop.set()
        for t in threads:
            t.join(JOIN_TIMEOUT)
    finally:
        faulthandler.cancel_dump_traceback_later()
    assert errors == []
    assert not any(t.is_alive() for t in threads)
    assert len(keep.reduced_query(Q.eq("tags", "a")).collect()) == len(shared)
