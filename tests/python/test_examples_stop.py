"""A stop asked for (SIGINT or SIGTERM) at any step of either example stops
the robots: from that moment nothing more is enabled, zeroed, started or
engaged, whatever was prepared is stopped so both robots end IDLE, one line
says the run was interrupted and the exit status is 128 + the signal.

Each phase is caught from the program's own output, and the simulator holds
the program in it (a late reply, a slow enable, a long zeroing) far longer
than the test needs to send the signal."""

import re
import signal
from dataclasses import dataclass
from typing import Callable, Dict, List, Tuple

import pytest

from conftest import wait_for
from example_programs import RunningExample, example_command, link_outlasted, ready
from simulator import Simulator, unique_serial

IDLE = 1
RT_CARTESIAN = 9
ENABLE, SWITCH_MODE, PRIMITIVE = 1, 7, 21
LATE_MS = 700  # well inside the link's 2 s request time-out
CONNECTING, INIT, RUNNING = "connecting", "Init", "running"  # the example's steps a signal can land in


@dataclass
class Request:
    operation: int
    ints: Tuple[int, ...]
    text: str

    def is_stop(self):
        return self.operation == SWITCH_MODE and self.ints == (IDLE,)


def requests(sim, serial):
    """The operation requests the robot received, in order."""
    out = []
    for line in sim.command(serial + " requests"):
        fields = line.split("\t")
        if fields[1] == "op":
            ints = tuple(int(v) for v in fields[3].split(",") if v)
            out.append(Request(int(fields[2]), ints, fields[8]))
    return out


def mode(sim, serial):
    return int(sim.value(serial, "status", "MODE").split()[0])


def make_enabling_slow(sim, leader, follower):
    # Drives off after an emergency stop that is released again: Init must enable.
    for sn in (leader, follower):
        sim.command(sn + " estop 1")
        sim.command(sn + " estop 0")
        sim.command(sn + " enable_time 1500")


@dataclass
class Phase:
    name: str
    signals: Tuple[int, ...]  # the first at the phase; a second one once the program says it is stopping
    prepare: Callable  # (sim, leader, follower), before the program starts
    reached: Callable  # (running example, sim, leader, follower): True once in the phase
    step: str  # the example's step the signal lands in: CONNECTING, INIT or RUNNING
    at_phase: Callable = None  # (sim, leader, follower), just before the first signal
    # (sim, leader, follower), asked once the signal was sent: whether the
    # program was still in the phase then (the robots hear of each step, so
    # what they had not heard of yet had not happened)
    still_in_phase: Callable = None
    zeroings: int = 0  # in Init: the sensor zeroings a robot may have been asked for before the signal


def line_seen(text):
    return lambda run, sim, leader, follower: run.wait_for_line(lambda line: text in line, 120) is not None


def streaming(run, sim, leader, follower):
    return (run.wait_for_line(lambda line: line == "teleoperation engaged", 120) is not None
            and wait_for(lambda: sim.motion_count(follower) > 100 or run.proc.poll() is not None, 60)
            and run.proc.poll() is None)


def late_leader_reply(sim, leader, follower):
    sim.command("%s fault late_reply 1 %d" % (leader, LATE_MS))


def make_zeroing_slow(sim, leader, follower):
    for sn in (leader, follower):
        sim.command(sn + " primitive ZeroFTSensor 2000 ok")


def nothing(sim, leader, follower):
    pass


def follower_not_asked_yet(sim, leader, follower):
    # Construction connects the leader, then the follower.
    return requests(sim, follower) == []


def is_zeroing(r):
    return r.operation == PRIMITIVE and r.text.startswith("ZeroFTSensor")


def is_teleoperation_mode(r):
    return r.operation == SWITCH_MODE and r.ints == (RT_CARTESIAN,)


def not_zeroing_yet(sim, leader, follower):
    return not [r for sn in (leader, follower) for r in requests(sim, sn) if is_zeroing(r)]


def not_in_teleoperation_mode_yet(sim, leader, follower):
    return not [r for sn in (leader, follower) for r in requests(sim, sn) if is_teleoperation_mode(r)]


PHASES = [
    # Construction: the leader's first request is answered late.
    Phase("connecting", (signal.SIGINT,), late_leader_reply, line_seen("connecting to "), CONNECTING,
          still_in_phase=follower_not_asked_yet),
    # Init, waiting for the robots' brakes to release.
    Phase("enabling", (signal.SIGTERM,), make_enabling_slow, line_seen("] Enabling leader robot "), INIT,
          still_in_phase=not_zeroing_yet),
    # Init, while the sensors are zeroed.
    Phase("zeroing", (signal.SIGINT,), make_zeroing_slow, line_seen("] Zeroing force/torque sensors"), INIT,
          still_in_phase=not_in_teleoperation_mode_yet, zeroings=1),
    Phase("engaged", (signal.SIGTERM,), nothing, streaming, RUNNING),
    # A second signal while Stop waits for the leader's late answer.
    Phase("stopping", (signal.SIGINT, signal.SIGTERM), nothing, streaming, RUNNING, at_phase=late_leader_reply),
]


@dataclass
class Outcome:
    status: int
    out: str
    err: str
    requests_before: Dict[str, int]  # per robot, how many it had received when the signal was sent
    requests: Dict[str, List[Request]]  # per robot, all it received
    motions: Dict[str, int]
    modes: Dict[str, int]  # at the end


def run_into_phase(which, phase):
    """Runs the example against a fresh simulator and signals it in the phase.
    Tried again (three runs at most) when a loaded machine kept the program
    from the phase, made the test signal it only after the phase, or made the
    robot link outlast its limits: none of that is what is judged here."""
    for attempt in range(1, 4):
        last = attempt == 3
        leader, follower = unique_serial("L"), unique_serial("F")
        with Simulator([leader, follower]) as sim:
            ready(sim, leader, follower)
            phase.prepare(sim, leader, follower)
            run = RunningExample(example_command(
                which, "--leader", leader, "--follower", follower, "--interface", "127.0.0.1", "--seconds", "120"))
            in_phase = False
            try:
                reached = phase.reached(run, sim, leader, follower)
                before = {sn: len(requests(sim, sn)) for sn in (leader, follower)}
                if reached:
                    if phase.at_phase:
                        phase.at_phase(sim, leader, follower)
                    run.send(phase.signals[0])
                    in_phase = phase.still_in_phase is None or phase.still_in_phase(sim, leader, follower)
                    if len(phase.signals) > 1:
                        assert run.wait_for_line(lambda line: line.startswith("interrupted by "), 60), which
                        run.send(phase.signals[1])
                else:
                    run.kill()
                status, out, err = run.finish(120)
            finally:
                run.kill()
            why = "%s (run %d):\n%s%s" % (which, attempt, out, err)
            if not reached and not last and status is not None and status >= 0:
                continue
            assert reached, "never reached %s: %s" % (phase.name, why)
            if not in_phase and not last:
                continue
            assert in_phase, "signalled only after %s three times: %s" % (phase.name, why)
            if status == 1 and not last and link_outlasted(out + err):
                continue
            serials = (leader, follower)
            return Outcome(status, out, err, before, {sn: requests(sim, sn) for sn in serials},
                           {sn: sim.motion_count(sn) for sn in serials}, {sn: mode(sim, sn) for sn in serials})


@pytest.mark.parametrize("phase", PHASES, ids=[p.name for p in PHASES])
@pytest.mark.parametrize("which", ["cpp", "python"])
def test_stop_request_in_each_phase_stops_the_robots(which, phase):
    got = run_into_phase(which, phase)
    out, err = got.out, got.err
    both = out + err
    first = phase.signals[0]
    assert got.status == 128 + first, both
    assert "Traceback" not in both, both
    assert err == "", err
    said = [line for line in both.splitlines() if re.search(r"\binterrupted\b", line, re.IGNORECASE)]
    assert len(said) == 1, both
    assert said[0].startswith("interrupted by %s: " % signal.Signals(first).name), said
    # Both robots hold: IDLE, not a real-time mode.
    assert got.modes == {sn: IDLE for sn in got.modes}, got.modes

    for sn, received in got.requests.items():
        if phase.step == CONNECTING:
            # Nothing but connecting: not enabled, no mode, no primitive.
            assert not [r for r in received if r.operation in (ENABLE, PRIMITIVE) or
                        (r.operation == SWITCH_MODE and not r.is_stop())], (sn, received)
        elif phase.step == INIT:
            # Init is stopped between its steps: no zeroing begun after the
            # signal, no real-time mode at all, and a mode switch only to stop.
            assert sum(r.operation == ENABLE for r in received) <= 1, (sn, received)
            assert sum(is_zeroing(r) for r in received) <= phase.zeroings, (sn, received)
            assert not [r for r in received if is_teleoperation_mode(r)], (sn, received)
            switches = [r for r in received if r.operation == SWITCH_MODE]
            assert not switches or switches[-1].is_stop(), (sn, received)
        else:
            # After the signal: the robots are told to stop, and nothing else.
            after = received[got.requests_before[sn]:]
            assert after and all(r.is_stop() for r in after), (sn, after)
    if phase.step != RUNNING:
        assert got.motions == {sn: 0 for sn in got.motions}, "the pair streamed after the signal: %s" % got.motions
        assert "teleoperation engaged" not in out, out
    if phase.step == CONNECTING:
        assert "] Enabling all connected robots" not in out, out
    else:
        lines = out.splitlines()
        assert lines.index(said[0]) < lines.index("robots holding their pose; done"), out
