"""Asks Quillon one question of compare.py in a loop, for a profiler to attach.

    PYTHONPATH=build-prof python3 bench/hotloop.py "range, narrow" --n 1000000 --seconds 20 &
    # wait for "ready <pid>", then:
    perf record -F 999 -g --call-graph dwarf,32768 -p <pid> -- sleep 8
    perf report --no-children --percent-limit 1

Builds the data set and loads the index first (not what the profile should
show), prints "ready <pid>" and then repeats the question, result list
included, until --seconds have passed; at the end it prints the mean time of
one call. --dataset debian asks the Debian questions.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
import compare  # noqa: E402
from engines import QuillonEngine, used_attrs  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("question", help="a question label of compare.py, e.g. 'range, narrow'")
    ap.add_argument("--dataset", choices=("synthetic", "debian"), default="synthetic")
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--seconds", type=float, default=20.0)
    args = ap.parse_args()
    common.require_module()
    ds = compare.make_dataset(args.dataset, args.n)
    questions = dict(compare.questions_of(ds))
    if args.question not in questions:
        sys.exit(f"unknown question; choose from: {', '.join(questions)}")
    q = questions[args.question]
    engine = QuillonEngine()
    engine.load(ds, used_attrs(q))
    fn = engine.prepare(q)
    hits = len(fn())
    print(f"ready {os.getpid()} ({args.question}: {hits} hits)", flush=True)
    calls, start = 0, time.perf_counter()
    with common.NoGC():
        while time.perf_counter() - start < args.seconds:
            for _ in range(10):
                fn()
            calls += 10
    print(f"{calls} calls, {1e6 * (time.perf_counter() - start) / calls:.1f} µs per call (wall)")


if __name__ == "__main__":
    main()
