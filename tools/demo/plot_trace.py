#!/usr/bin/env python3
"""Plots a transparent teleoperation trace of the demo into a PNG.

usage: plot_trace.py TRACE.csv OUT.png WALL_MM

WALL_MM: where the follower's wall stands, in mm along x from its start.
"""
import csv
import math
import sys

import matplotlib

matplotlib.use("Agg")  # no display: write the file only
import matplotlib.pyplot as plt  # noqa: E402

# The demo's trace: each column's unit ends its name (tavrel_demo --help).
COLUMNS = ("t_s", "leader_dx_m", "follower_dx_m", "gap_m", "leader_force_N", "contact_force_N",
           "leader_cmd_vx_m_per_s", "leader_vx_m_per_s", "engaged")


def main() -> int:
    if len(sys.argv) != 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        wall_mm = float(sys.argv[3])
    except ValueError:
        wall_mm = math.nan
    if not math.isfinite(wall_mm):
        print("plot_trace.py: WALL_MM must be a number", file=sys.stderr)
        return 2
    with open(sys.argv[1], newline="") as f:
        rows = list(csv.DictReader(f))
    if not rows:
        print("plot_trace.py: the trace is empty", file=sys.stderr)
        return 1
    missing = [c for c in COLUMNS if c not in rows[0]]
    if missing:
        print("plot_trace.py: the trace lacks the columns " + ", ".join(missing), file=sys.stderr)
        return 1
    col = {k: [float(r[k]) for r in rows] for k in COLUMNS}
    t = col["t_s"]

    fig, (top, middle, bottom) = plt.subplots(3, 1, sharex=True, figsize=(11, 8.5))
    engaged = [e > 0.5 for e in col["engaged"]]
    for ax in (top, middle, bottom):
        ax.fill_between(t, 0, 1, where=engaged, transform=ax.get_xaxis_transform(), color="tab:green",
                        alpha=0.08, label="engaged")
        ax.grid(True, alpha=0.3)
    top.plot(t, [1000 * v for v in col["leader_dx_m"]], label="leader", color="tab:blue")
    top.plot(t, [1000 * v for v in col["follower_dx_m"]], label="follower", color="tab:orange", linestyle="--")
    top.axhline(wall_mm, color="black", linewidth=1.2, linestyle=":", label=f"follower's wall ({wall_mm:g} mm)")
    top.set_ylabel("TCP displacement\nalong x (mm)")
    top.set_title("Transparent teleoperation: leader pushed, follower meets a wall")

    middle.plot(t, col["leader_force_N"], label="leader's force sensor\n(the operator's push)", color="tab:gray")
    middle.plot(t, col["contact_force_N"], label="follower's force sensor\n(contact with the wall)", color="tab:red")
    middle.set_ylabel("force along x (N)")

    # The feedback shows in what the loop commands the leader: it moves under
    # the push until the follower's contact force balances it.
    bottom.plot(t, [1000 * v for v in col["leader_cmd_vx_m_per_s"]],
                label="commanded by the loop\n(as the leader received it)", color="tab:purple")
    bottom.set_ylabel("leader velocity\nalong x (mm/s)")
    bottom.set_xlabel("time since the loop started (s)")

    # Legends beside the axes, so none covers a curve.
    for ax in (top, middle, bottom):
        ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), borderaxespad=0.0, fontsize="small")
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=110)
    return 0


if __name__ == "__main__":
    sys.exit(main())
