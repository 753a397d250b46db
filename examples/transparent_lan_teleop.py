#!/usr/bin/env python3
"""Transparent Cartesian teleoperation of one leader/follower pair on the
local network: the operator moves the leader, the follower reproduces the
motion and the contact forces it meets are fed back to the leader.

    PYTHONPATH=build/python /usr/bin/python3 examples/transparent_lan_teleop.py \\
        --leader Kappa2-123456 --follower Kappa2-654321 --interface 127.0.0.1 --seconds 60

(--interface 127.0.0.1 reaches the simulator on this computer; for robots on
the network give the address of the interface that reaches them, or leave it
out to search every interface.)

The robots must be powered, their emergency stops released and in automatic
mode, and nothing may touch them while their force-torque sensors are zeroed
at start. The arguments are checked before anything connects.

Ctrl-C (SIGINT) or SIGTERM stops the run in any step: nothing more is
enabled, zeroed, started or engaged, robots already prepared are stopped and
hold their pose, and one line says the run was interrupted. Init is stopped
between its steps (its waits for the robots end at once); a connection under
way finishes first.

Exit status: 0 when the time ran out; 1 when the teleoperation could not
start, stopped by itself (a robot e-stopped, faulted or silent) or the robots
could not be stopped, each said in one line; 2 for bad arguments; 128 + the
signal's number when interrupted (130 for SIGINT, 143 for SIGTERM).
"""

import signal

# SIGINT and SIGTERM stay blocked in every thread (the library's threads
# inherit the mask) and are taken between the steps. Handlers would not do:
# Python runs them only once a library call returns, the kernel may hand the
# signal to a library thread that a loaded machine runs late, and a
# KeyboardInterrupt would break a step half-way. Blocked before the slow
# imports and the connection.
STOP_SIGNALS = {signal.SIGINT, signal.SIGTERM}
signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)


class StopRequest:
    """The first SIGINT or SIGTERM; later ones stay pending, unheeded. Taken
    by the main thread, or during Init by the thread that watches for it
    (one at a time)."""

    def __init__(self):
        self.signal = 0
        self._said = False

    def __call__(self, wait=0.0):
        """Whether a stop was asked for, waiting up to `wait` seconds for one."""
        if not self.signal:
            taken = signal.sigtimedwait(STOP_SIGNALS, wait)
            if taken is not None:
                self.signal = taken.si_signo
        return self.signal != 0

    def exit_status(self):
        return 128 + self.signal

    def say(self, what_follows):
        """One line, the first time only."""
        if not self._said:
            self._said = True
            print("interrupted by %s: %s" % (signal.Signals(self.signal).name, what_follows), flush=True)


stop_requested = StopRequest()

import argparse  # noqa: E402
import ipaddress  # noqa: E402
import math  # noqa: E402
import re  # noqa: E402
import sys  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402

import tavrelqov as qov  # noqa: E402

SERIAL_NUMBER = re.compile(r"[A-Za-z0-9]+[-_][A-Za-z0-9]+")


def serial_number(text):
    """<model>-<number> (the robot client also takes "_"), letters and
    digits on both sides: what the robot client can look up at all."""
    if not SERIAL_NUMBER.fullmatch(text):
        raise argparse.ArgumentTypeError(
            "'%s' is not a robot serial number (<model>-<number>, e.g. Kappa2-123456)" % text)
    return text


def interface_address(text):
    """Dotted decimal without leading zeros, as the teleoperation classes take it."""
    try:
        ipaddress.IPv4Address(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            "takes the IPv4 address of a network interface (e.g. 127.0.0.1), not '%s'" % text) from None
    return text


def number_in(low, high, low_open, words):
    def check(text):
        try:
            value = float(text)
        except ValueError:
            raise argparse.ArgumentTypeError("needs a number, not '%s'" % text) from None
        if not (math.isfinite(value) and (value > low if low_open else value >= low) and value <= high):
            raise argparse.ArgumentTypeError("must be %s" % words)
        return value
    return check


def parse_args():
    parser = argparse.ArgumentParser(
        description=" ".join(__doc__.split("\n\n")[0].split()),
        epilog="Ctrl-C or SIGTERM stops the robots at any step. Exit status: 0 when the time ran out, 1 on a "
               "failure, 2 for bad arguments, 128 + the signal's number when interrupted (130, 143).")
    parser.add_argument("--leader", required=True, type=serial_number,
                        help="serial number of the leader robot (<model>-<number>, e.g. Kappa2-123456)")
    parser.add_argument("--follower", required=True, type=serial_number,
                        help="serial number of the follower robot")
    parser.add_argument("--interface", action="append", default=[], type=interface_address,
                        help="IPv4 address of a network interface to reach the robots on (repeatable; "
                             "default: every interface; 127.0.0.1 for the simulator on this computer)")
    parser.add_argument("--seconds", type=number_in(0.0, 86400.0, True, "above 0 and at most 86400"),
                        default=60.0, help="how long to teleoperate, above 0 and at most 86400")
    parser.add_argument("--feedback", default=1.0,
                        type=number_in(0.0, qov.kMaxWrenchFeedbackScale, False,
                                       "from 0 to %g" % qov.kMaxWrenchFeedbackScale),
                        help="wrench feedback scale, 0 to %g (1: full transparency)" % qov.kMaxWrenchFeedbackScale)
    parser.add_argument("--no-ft-zeroing", action="store_true",
                        help="skip zeroing the force-torque sensors at start")
    args = parser.parse_args()
    # The robot client reads "_" as "-": both spellings name one robot.
    if args.leader.replace("_", "-") == args.follower.replace("_", "-"):
        parser.error("--leader and --follower name the same robot")
    return args


def show(status):
    issue = status.primary
    text = "ok" if issue.code == qov.TeleopIssueCode.NONE else "%s: %s" % (issue.title, issue.suggestion)
    print("engaged=%s restricted=%s %s" % (status.engaged, status.motion_restricted, text), flush=True)


def fail(text):
    """What went wrong, in one line, for a run that ends with an exit status of 1."""
    print(text, file=sys.stderr, flush=True)
    return 1


def where_searched(interfaces):
    """Where the robots were looked for, and how to look elsewhere: the
    library's connection checklist cannot know the whitelist came from the
    command line."""
    if not interfaces:
        return ("searched on every interface (no --interface given); to search given ones, name each by its "
                "IPv4 address with --interface (127.0.0.1 for the simulator on this computer)")
    return ("searched on the interfaces %s only (--interface); name the interface that reaches the robots with "
            "--interface, or leave --interface out to search every interface" % ", ".join(interfaces))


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


def init_unless_stopped(teleop, zeroing):
    """Init, while a second thread takes a stop request and hands it to the
    library: its Stop, safe beside Init, ends Init before the next step. An
    Init ended so has failed for the stop, which the caller then carries out
    as for any other step."""
    init_over = threading.Event()

    def watch():
        while not init_over.is_set():
            if stop_requested(0.05):
                stop_requested.say("stopping the robots")
                stop(teleop)  # an error comes again with the caller's own stop, which reports it
                return

    watcher = threading.Thread(target=watch, name="stop-during-init", daemon=True)
    watcher.start()
    failed = None
    try:
        teleop.Init(zero_ft_sensor=zeroing)
    except (RuntimeError, ValueError) as e:
        failed = e
    init_over.set()
    watcher.join()
    # Ended by the stop, Init fails in its own words: the stop is the reason.
    if failed is not None and not stop_requested():
        raise failed


def teleoperate(teleop, seconds):
    """Until the time runs out or a stop is asked for (None), or the pair
    stops by itself (why)."""
    deadline = time.monotonic() + seconds
    next_report = time.monotonic()
    while time.monotonic() < deadline and not stop_requested():
        if teleop.stopped(0) or teleop.any_fault():
            issue = teleop.GetTeleopStatus(0).primary
            return issue.description if issue.code != qov.TeleopIssueCode.NONE else "a robot faulted"
        if time.monotonic() >= next_report:
            show(teleop.GetTeleopStatus(0))
            next_report += 1.0
        if stop_requested(0.05):
            break
    return None


def main():
    args = parse_args()
    print("connecting to %s (leader) and %s (follower)" % (args.leader, args.follower), flush=True)
    try:
        teleop = qov.TransparentCartesianTeleopLAN([(args.leader, args.follower)], args.interface)
    except (RuntimeError, ValueError) as e:
        status = fail("teleoperation could not start: %s" % e)
        if "] Failed to connect to [" in str(e):
            fail(where_searched(args.interface))
        return status
    if stop_requested():
        stop_requested.say("nothing was enabled")
        return stop_requested.exit_status()

    zeroing = qov.ZeroFTSensor.Disable if args.no_ft_zeroing else qov.ZeroFTSensor.Enable

    def engage():
        teleop.Engage(0, True)
        print("teleoperation engaged", flush=True)

    # A stop request is honoured before each step, and within Init.
    steps = [
        lambda: init_unless_stopped(teleop, zeroing),
        lambda: teleop.SetWrenchFeedbackScalingFactor(0, args.feedback),
        teleop.Start,
        engage,
    ]
    try:
        for step in steps:
            if stop_requested():
                break
            step()
    except (RuntimeError, ValueError) as e:
        stop(teleop)
        return fail("teleoperation could not start: %s" % e)
    why = None if stop_requested() else teleoperate(teleop, args.seconds)
    said = why is None and stop_requested()
    if said:
        stop_requested.say("stopping the robots")
    stop_error = stop(teleop)
    if why is not None:
        # The robot that stopped it cannot take a stop request: that is no news.
        return fail("teleoperation stopped by itself: %s" % why)
    if stop_error is not None:
        return fail("the robots could not be stopped: %s" % stop_error)
    print("robots holding their pose; done", flush=True)
    if not stop_requested():
        return 0
    if not said:
        stop_requested.say("the robots were stopping already")
    return stop_requested.exit_status()


if __name__ == "__main__":
    sys.exit(main())
