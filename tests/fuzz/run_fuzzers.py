"""Runs one fuzzer for a given time and reports what it did (used by `make fuzz`).

    python3 run_fuzzers.py NAME SECONDS FINDINGS_DIR -- COMMAND...

COMMAND is a libFuzzer command line (the structures target, or the Python
harness under atheris) without a time limit. It runs with
-max_total_time set to what is left of SECONDS; after a finding (libFuzzer
stops at the first one and saves the input under FINDINGS_DIR) it starts
again on the remaining time, so a long run goes on past a finding. Prints the
executions per second, the coverage (libFuzzer's "cov" edges and "ft"
features) and every finding with the first lines of its report; exits 1 when
there was a finding. A fuzzer that fails before it starts is not started again.
"""

import os
import re
import subprocess
import sys
import time

STAT = re.compile(r"stat::(\w+):\s+(\d+)")
KEY = re.compile(r"disagreement|Disagreement:|ERROR: |runtime error|Error: |Timeout|timeout after|out-of-memory|"
                 r"Segmentation|deadly signal")
STATUS = re.compile(r"^#(\d+)\s+\w+\s+cov: (\d+) ft: (\d+).*exec/s: (\d+)")


def main():
    name, seconds, findings = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    command = sys.argv[sys.argv.index("--") + 1:]
    os.makedirs(findings, exist_ok=True)
    log_path = os.path.join(findings, f"{name}.log")
    deadline = time.time() + seconds
    runs = execs = 0
    cov = ft = 0
    reports = []
    with open(log_path, "w") as log:
        while True:
            left = int(deadline - time.time())
            if left < 1:
                break
            runs += 1
            proc = subprocess.Popen(command + [f"-max_total_time={left}", "-print_final_stats=1"],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace")
            tail, last_exec, started = [], 0, False
            for line in proc.stdout:
                log.write(line)
                m = STATUS.match(line)
                if m:
                    started = True
                    cov, ft = max(cov, int(m.group(2))), max(ft, int(m.group(3)))
                    last_exec = int(m.group(1))
                s = STAT.search(line)
                if s and s.group(1) == "number_of_executed_units":
                    last_exec = int(s.group(2))
                tail.append(line)
                del tail[:-60]
            proc.wait()
            execs += last_exec
            if proc.returncode != 0:
                reports.append("".join(tail))
                # A fuzzer that dies before its first status line (an import
                # error, a missing library) would die the same way again.
                if not started or time.time() > deadline - 2:
                    break
    elapsed = seconds - max(0, deadline - time.time())
    print(f"== {name}: {elapsed:.0f} s in {runs} run(s), {execs} executions, "
          f"{execs / max(elapsed, 1):.0f} exec/s, coverage cov {cov} ft {ft}, findings {len(reports)}")
    # One line per kind of finding (the first line that says what went
    # wrong), with how often it came and the inputs it was written to.
    kinds = {}
    for report in reports:
        lines = report.splitlines()
        what = next((ln.strip() for ln in lines if KEY.search(ln)), lines[-1].strip() if lines else "?")
        unit = next((ln.split("written to ")[-1].strip() for ln in lines if "written to " in ln), "")
        kinds.setdefault(what[:300], []).append(unit)
    for what, units in kinds.items():
        print(f"   {len(units)}x {what}")
        for unit in units[:3]:
            print(f"      {unit}")
    print(f"   log: {log_path}")
    return 1 if reports else 0


if __name__ == "__main__":
    sys.exit(main())
