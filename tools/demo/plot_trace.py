#!/usr/bin/env python3
"""Plots a transparent teleoperation trace of the demo into a PNG.

usage: plot_trace.py TRACE.csv OUT.png
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")  # no display: write the file only
import matplotlib.pyplot as plt  # noqa: E402


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], newline="") as f:
        rows = list(csv.DictReader(f))
    if not rows:
        print("plot_trace.py: the trace is empty", file=sys.stderr)
        return 1
    col = {k: [float(r[k]) for r in rows] for k in rows[0]}
    t = col["t"]

    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(9, 6.5))
    engaged = [e > 0.5 for e in col["engaged"]]
    for ax in (top, bottom):
        ax.fill_between(t, 0, 1, where=engaged, transform=ax.get_xaxis_transform(), color="tab:green",
                        alpha=0.08, label="engaged")
        ax.grid(True, alpha=0.3)
    top.plot(t, [1000 * v for v in col["leader_dx"]], label="leader", color="tab:blue")
    top.plot(t, [1000 * v for v in col["follower_dx"]], label="follower", color="tab:orange", linestyle="--")
    top.set_ylabel("TCP displacement along x (mm)")
    top.legend(loc="upper left")
    top.set_title("Transparent teleoperation: leader pushed, follower meets a wall")
    bottom.plot(t, col["operator_force"], label="operator's push on the leader", color="tab:gray")
    bottom.plot(t, col["contact_force"], label="follower contact force", color="tab:red")
    bottom.plot(t, col["felt_force"], label="force fed back to the operator", color="tab:purple", linestyle="--")
    bottom.set_ylabel("force along x (N)")
    bottom.set_xlabel("time (s)")
    bottom.legend(loc="lower left")
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=110)
    return 0


if __name__ == "__main__":
    sys.exit(main())
