#!/usr/bin/env python3
"""Transparent Cartesian teleoperation of one leader/follower pair on the
local network: the operator moves the leader, the follower reproduces the
motion and the contact forces it meets are fed back to the leader.

    PYTHONPATH=build/python python3 examples/transparent_lan_teleop.py \\
        --leader "Kappa2-123456" --follower "Kappa2-654321" --seconds 60

The robots must be powered, their emergency stops released and in automatic
mode, and nothing may touch them while their force-torque sensors are zeroed
at start. Ctrl-C stops the teleoperation early; the robots then hold their
pose. When the robots cannot be reached or prepared, or the pair stops by
itself (a robot e-stopped, faulted or silent), it says why in one line and
exits with status 1.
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


def fail(text):
    """What went wrong, in one line, for a run that ends with an exit status of 1."""
    print(text, file=sys.stderr, flush=True)
    return 1


def stop(teleop):
    """Stops the pair; the error text when a robot could not be told to stop
    (one that is e-stopped or no longer reachable is not moving anyway)."""
    try:
        if not teleop.stopped(0):
            teleop.Engage(0, False)
        teleop.Stop()
    except (RuntimeError, ValueError) as e:
        return str(e)
    return None


def main():
    args = parse_args()
    print("connecting to %s (leader) and %s (follower)" % (args.leader, args.follower), flush=True)
    try:
        teleop = qov.TransparentCartesianTeleopLAN([(args.leader, args.follower)], args.interface)
    except (RuntimeError, ValueError) as e:
        return fail("teleoperation could not start: %s" % e)
    try:
        zeroing = qov.ZeroFTSensor.Disable if args.no_ft_zeroing else qov.ZeroFTSensor.Enable
        teleop.Init(zero_ft_sensor=zeroing)
        teleop.SetWrenchFeedbackScalingFactor(0, args.feedback)
        teleop.Start()
        teleop.Engage(0, True)
    except (RuntimeError, ValueError) as e:
        stop(teleop)
        return fail("teleoperation could not start: %s" % e)
    print("teleoperation engaged", flush=True)

    stopped_by_itself = None
    deadline = time.monotonic() + args.seconds
    next_report = time.monotonic()
    try:
        while time.monotonic() < deadline:
            if teleop.stopped(0) or teleop.any_fault():
                issue = teleop.GetTeleopStatus(0).primary
                stopped_by_itself = issue.description if issue.code != qov.TeleopIssueCode.NONE else "a robot faulted"
                break
            if time.monotonic() >= next_report:
                show(teleop.GetTeleopStatus(0))
                next_report += 1.0
            time.sleep(0.05)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    stop_error = stop(teleop)
    if stopped_by_itself is not None:
        # The robot that stopped it cannot take a stop request: that is no news.
        return fail("teleoperation stopped by itself: %s" % stopped_by_itself)
    if stop_error is not None:
        return fail("the robots could not be stopped: %s" % stop_error)
    print("robots holding their pose; done", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
