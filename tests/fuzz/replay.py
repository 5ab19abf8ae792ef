"""Replays saved inputs of the Python fuzzer (no atheris needed).

    python3 tests/fuzz/replay.py [--trace] [--timeout S] PATH...

Each PATH is an input file or a directory of them (files ending in .note or
.md are skipped). Every input runs in this process, as the fuzzer runs them;
an input that finds a fault fails with its program trace. A watchdog ends
the process with a traceback of every thread when one input runs longer than
the timeout (a hang is a finding too). Prints "N passed, N failed".

With --random N SEED it runs N pseudo-random inputs instead (a quick search
without atheris).
"""

import argparse
import faulthandler
import os
import random
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import quillon_fuzz  # noqa: E402


def inputs(paths):
    for path in paths:
        if os.path.isdir(path):
            for name in sorted(os.listdir(path)):
                full = os.path.join(path, name)
                if os.path.isfile(full) and not name.endswith((".note", ".md")):
                    yield full
        else:
            yield path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("paths", nargs="*")
    ap.add_argument("--trace", action="store_true", help="print the program of every input")
    ap.add_argument("--timeout", type=float, default=20.0)
    ap.add_argument("--random", nargs=2, type=int, metavar=("N", "SEED"))
    ap.add_argument("--keep", metavar="DIR", help="write each input to DIR/current before running it, "
                    "and every failing one to DIR/failure-N")
    args = ap.parse_args()
    faulthandler.enable()
    if args.random:
        n, seed = args.random
        rng = random.Random(seed)
        cases = ((f"random#{i}", bytes(rng.randrange(256) for _ in range(rng.randrange(8, 600)))) for i in range(n))
    else:
        cases = ((p, open(p, "rb").read()) for p in inputs(args.paths))
    passed = failed = 0
    start = time.time()
    for name, data in cases:
        trace = []
        if args.keep:
            with open(os.path.join(args.keep, "current"), "wb") as f:
                f.write(data)
        faulthandler.dump_traceback_later(args.timeout, exit=True)
        try:
            quillon_fuzz.run(data, trace)
        except BaseException as e:  # noqa: BLE001 - every failure is reported
            failed += 1
            if args.keep:
                with open(os.path.join(args.keep, f"failure-{failed}"), "wb") as f:
                    f.write(data)
            print(f"FAIL {name}: {type(e).__name__}: {e}", file=sys.stderr)
            if not isinstance(e, quillon_fuzz.Disagreement):
                traceback.print_exc()
        else:
            passed += 1
            if args.trace:
                print(f"--- {name}\n  " + "\n  ".join(trace))
        finally:
            faulthandler.cancel_dump_traceback_later()
    print(f"replay: {time.time() - start:.1f} s")
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
