#!/usr/bin/env python3
"""Transparent Cartesian teleoperation of one leader/follower pair on the
local network: the operator moves the leader, the follower reproduces the
motion and the contact forces it meets are fed back to the leader.

    PYTHONPATH=build/python python3 examples/transparent_lan_teleop.py \\
        --leader "Kappa2-123456" --follower "Kappa2-654321" --seconds 60

The robots must be powered, their emergency stops released and in automatic
mode, and nothing may touch them while their force-torque sensors are zeroed
at start. Ctrl-C stops the teleoperation early; the robots then hold their
pose.
"""

import argparse
import sys
import time

import tavrelqov as qov


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--leader", required=True, help="serial number of the leader robot")
    parser.add_argument("--follower", required=True, help="serial number of the follower robot")
    parser.add_argument("--interface", action="append", default=[],
                        help="IPv4 address of a network interface to reach the robots on (repeatable; "
                             "default: every interface)")
    parser.add_argument("--seconds", type=float, default=60.0, help="how long to teleoperate")
    parser.add_argument("--feedback", type=float, default=1.0,
                        help="wrench feedback scale, 0 to %g (1: full transparency)" % qov.kMaxWrenchFeedbackScale)
    parser.add_argument("--no-ft-zeroing", action="store_true",
                        help="skip zeroing the force-torque sensors at start")
    return parser.parse_args()


def show(status):
    issue = status.primary
    text = "ok" if issue.code == qov.TeleopIssueCode.NONE else "%s: %s" % (issue.title, issue.suggestion)
    print("engaged=%s restricted=%s %s" % (status.engaged, status.motion_restricted, text), flush=True)


def main():
    args = parse_args()
    print("connecting to %s (leader) and %s (follower)" % (args.leader, args.follower), flush=True)
    teleop = qov.TransparentCartesianTeleopLAN([(args.leader, args.follower)], args.interface)
    zeroing = qov.ZeroFTSensor.Disable if args.no_ft_zeroing else qov.ZeroFTSensor.Enable
    teleop.Init(zero_ft_sensor=zeroing)
    teleop.SetWrenchFeedbackScalingFactor(0, args.feedback)
    teleop.Start()
    teleop.Engage(0, True)
    print("teleoperation engaged", flush=True)

    ok = True
    deadline = time.monotonic() + args.seconds
    next_report = time.monotonic()
    try:
        while time.monotonic() < deadline:
            if teleop.stopped(0) or teleop.any_fault():
                print("teleoperation stopped by itself:", flush=True)
                show(teleop.GetTeleopStatus(0))
                ok = False
                break
            if time.monotonic() >= next_report:
                show(teleop.GetTeleopStatus(0))
                next_report += 1.0
            time.sleep(0.05)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    finally:
        if not teleop.stopped(0):
            teleop.Engage(0, False)
        teleop.Stop()
    print("robots holding their pose; done", flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
