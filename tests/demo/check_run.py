#!/usr/bin/env python3
"""Checks a demo run: its summary and its trace hold measured series only.

usage: check_run.py OUTPUT.txt TRACE.csv
"""
import csv
import math
import re
import sys

COLUMNS = ["t_s", "leader_dx_m", "follower_dx_m", "gap_m", "leader_force_N", "contact_force_N",
           "leader_cmd_vx_m_per_s", "leader_vx_m_per_s", "engaged"]


def fail(text: str) -> int:
    print("check_run.py: " + text, file=sys.stderr)
    return 1


def main() -> int:
    if len(sys.argv) != 3:
        return fail("usage: check_run.py OUTPUT.txt TRACE.csv")
    out = open(sys.argv[1]).read()
    for expected in ("tracking error", "contact force on the follower", "feedback, as the leader received it",
                     "commands the leader received:", "commands the follower received:", "demo finished"):
        if expected not in out:
            return fail(f'the demo did not print "{expected}"')
    # The wait for the released arms is told, however it ended.
    if not re.search(r"the arms (came to rest [0-9.]+ s after the release|did not come to rest within)", out):
        return fail("the demo did not say how the wait for the arms to rest ended")
    if "fed back to the operator" in out:
        return fail("the demo prints a fed-back force it cannot measure")
    # Late commands are always told: a warning exactly when some came late.
    late = [int(n) for n in re.findall(r"received: \d+, interval .* ms, (\d+) later than", out)]
    if len(late) != 2:
        return fail("the command interval lines are not as expected")
    warned = "warning: " in out and "too loaded for a clean 1 ms loop" in out
    if warned != (sum(late) > 0):
        return fail(f"{sum(late)} late commands, but the warning line is {'there' if warned else 'missing'}")

    with open(sys.argv[2], newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        rows = [[float(v) for v in r] for r in reader]
    if header != COLUMNS:
        return fail(f"the trace's columns are {header}, expected {COLUMNS}")
    if len(rows) < 100:
        return fail(f"the trace has only {len(rows)} rows")
    col = {name: [r[i] for r in rows] for i, name in enumerate(COLUMNS)}
    for name, values in col.items():
        if not all(math.isfinite(v) for v in values):
            return fail(f"the column {name} holds a value that is not a number")
    # Each row is a sample of its own: its time comes after the one before.
    t = col["t_s"]
    repeated = sum(1 for a, b in zip(t, t[1:]) if not b > a)
    if repeated:
        return fail(f"{repeated} rows do not come after the row before in time")
    # Each series is a measurement of its own: none is zero throughout or a
    # copy of another.
    series = [c for c in COLUMNS if c not in ("t", "engaged")]
    for i, a in enumerate(series):
        if max(abs(v) for v in col[a]) == 0.0:
            return fail(f"the column {a} is zero throughout")
        for b in series[i + 1:]:
            if all(x == y for x, y in zip(col[a], col[b])):
                return fail(f"the columns {a} and {b} are identical")
    # The push is felt: the operator's push and the contact force have opposite signs at the end of the push.
    pushed = [i for i, v in enumerate(col["leader_force_N"]) if v > 4.0]
    if not pushed:
        return fail("the leader's force sensor never felt the push")
    last = pushed[-1]
    if not col["contact_force_N"][last] < -4.0:
        return fail("the follower's contact force did not oppose the push")
    # The commanded velocity the summary prints is the trace's, not another series'.
    printed = re.search(r"commanded by the loop (-?[0-9.]+) mm/s at its fastest", out)
    if not printed:
        return fail("the fastest commanded velocity is not printed")
    fastest = max(col["leader_cmd_vx_m_per_s"]) * 1000.0
    if abs(float(printed.group(1)) - fastest) > 0.051:
        return fail(f"the printed fastest commanded velocity ({printed.group(1)} mm/s) is not the trace's "
                    f"({fastest:.1f} mm/s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
