"""Asks Quillon questions of compare.py in a loop, for a profiler to attach.

    PYTHONPATH=build-prof python3 bench/hotloop.py "range, narrow" "prefix" --seconds 20 > log &
    # when log shows "start <pid> range, narrow":
    perf record -F 999 -g --call-graph dwarf,32768 -p <pid> -- sleep 15
    perf report --no-children --percent-limit 1

Builds the data set and loads the index first (not what the profile should
show), then for each question prints "start <pid> <question>" and repeats
it, result list included, for --seconds, and prints the mean time of one
call. --dataset debian asks the Debian questions.
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
import compare  # noqa: E402
from engines import QuillonEngine  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("questions", nargs="+", help="question labels of compare.py, e.g. 'range, narrow'")
    ap.add_argument("--dataset", choices=("synthetic", "debian", "orders"), default="synthetic")
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--seconds", type=float, default=20.0, help="per question")
    args = ap.parse_args()
    common.require_module()
    ds = compare.make_dataset(args.dataset, args.n)
    questions = dict(compare.questions_of(ds))
    unknown = [x for x in args.questions if x not in questions]
    if unknown:
        sys.exit(f"unknown questions {unknown}; choose from: {', '.join(questions)}")
    engine = QuillonEngine()
    engine.load(ds, compare.used_by(questions.items()))
    for label in args.questions:
        fn = engine.prepare(questions[label])
        hits = len(fn())
        print(f"start {os.getpid()} {label}", flush=True)
        calls, start = 0, time.perf_counter()
        with common.NoGC():
            while time.perf_counter() - start < args.seconds:
                for _ in range(10):
                    fn()
                calls += 10
        print(f"done {label}: {hits} hits, {calls} calls, "
              f"{1e6 * (time.perf_counter() - start) / calls:.1f} µs per call (wall)", flush=True)


if __name__ == "__main__":
    main()
