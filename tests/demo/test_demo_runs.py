"""Runs of the demo against the simulator that must end otherwise than well:
a follower that does not track fails the judgement, and SIGINT or SIGTERM
stops it at every phase."""

import os
import select
import signal
import subprocess
import time

import pytest

DEMO = os.environ.get("TAVREL_DEMO", "")
# The simulator to drive in place of the demo's own (a plain-built one in a
# sanitizer build; see CMakeLists.txt).
SIMULATOR = os.environ.get("TAVREL_DEMO_SIMULATOR", "")
SLOW_BUILD = int(os.environ.get("TAVREL_SLOW_BUILD", "1"))
LIMIT = 180.0 * SLOW_BUILD  # a whole run on a loaded machine, with its connection tries


# Runs of a case at most, when a starved machine ends them by themselves.
TRIES = 3


class EndedFirst(Exception):
    """The demo ended by itself before the line looked for; `seen` holds all
    it said."""

    def __init__(self, seen):
        super().__init__("the demo ended before the line looked for")
        self.seen = seen


class Demo:
    """The demo as a child, its standard output and error read line by line
    as they come (unbuffered, so a line is seen as soon as it is written)."""

    def __init__(self, args, tmp_path):
        simulator = ["--simulator", SIMULATOR] if SIMULATOR else []
        self.proc = subprocess.Popen([DEMO, "--plot", str(tmp_path / "run.png")] + simulator + args,
                                     stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        self.deadline = time.monotonic() + LIMIT
        self.pending = b""

    def lines_until(self, marker):
        """The lines up to and with the first that starts with `marker`, or
        for which `marker` is true if it is a function (all of them, to the
        end, for None). Raises EndedFirst when the output ends before such a
        line."""
        seen = []
        fd = self.proc.stdout.fileno()
        found = marker if callable(marker) else lambda line: line.startswith(marker)
        while True:
            while b"\n" in self.pending:
                line, self.pending = self.pending.split(b"\n", 1)
                seen.append(line.decode(errors="replace"))
                if marker is not None and found(seen[-1]):
                    return seen
            left = self.deadline - time.monotonic()
            ready, _, _ = select.select([fd], [], [], max(left, 0))
            chunk = os.read(fd, 65536) if ready else None
            if chunk == b"":
                if marker is None:
                    return seen
                raise EndedFirst(seen)
            if not chunk:
                self.proc.kill()
                self.proc.wait()
                pytest.fail("the demo did not get to %r in time; it said:\n%s" % (marker, "\n".join(seen)))
            self.pending += chunk

    def wait(self):
        status = self.proc.wait()
        self.proc.stdout.close()
        return status


def test_a_follower_that_does_not_track_fails_the_judgement(tmp_path):
    demo = Demo(["--seconds", "2", "--stuck-follower"], tmp_path)
    out = demo.lines_until(None)
    assert demo.wait() == 1, "\n".join(out)
    text = "\n".join(out)
    assert "  the follower stops following (--stuck-follower)" in out, text
    # It reached the wall and balanced the push before it stopped following:
    # the one judgement that fails is the one about tracking.
    assert out[-1].startswith("tavrel_demo: error: the follower did not settle where the leader is ("), text
    assert ";" not in out[-1], text
    assert "demo finished" not in text


# Lines that start a phase: none may come once the stop has been told.
PHASES = ("connecting and starting", "initialising:", "teleoperating:", "  engaged", "  pushing", "  released",
          "  disengaged", "results", "plot:", "demo finished")

# (phase the signal comes in, signal, seconds of teleoperation, whether the pair had started)
CASES = [
    ("starting the robot-controller simulator", signal.SIGTERM, 2, False),
    ("connecting and starting", signal.SIGINT, 2, False),
    ("initialising:", signal.SIGTERM, 2, False),
    # Engaged at 6 s, pushed at 12 s: the push is far off when the signal comes.
    ("  engaged", signal.SIGINT, 60, True),
    ("results", signal.SIGTERM, 2, False),
]


def ended_by_itself(status, lines):
    """Whether the demo ended on an error of its own, untold by a signal:
    what a starved run does when a robot's states come late (the pair is
    stopped, "not operational") or its results fail their judgement. A
    run killed by a signal, or by a sanitizer report, is no such end."""
    return (status == 1 and bool(lines) and lines[-1].startswith("tavrel_demo: error:")
            and not any(line.startswith("tavrel_demo: stopped by ") for line in lines))


@pytest.mark.parametrize("phase,sig,seconds,started", CASES, ids=[c[0].strip(" :") for c in CASES])
def test_a_signal_stops_the_demo_at_every_phase(tmp_path, capsys, phase, sig, seconds, started):
    # A starved run can end by itself on an error before it reaches its
    # phase (its pair stopped as a robot's states came late) or after, before
    # the signal comes (results are judged at once after their line). Such a
    # run says nothing of signals: it is tried again, and said so, up to
    # TRIES runs. A run that got the signal is judged as it is.
    retried = []
    for attempt in range(1, TRIES + 1):
        demo = Demo(["--seconds", str(seconds)], tmp_path)
        try:
            before = demo.lines_until(phase)
        except EndedFirst as ended:
            before, after, signalled = ended.seen, [], False
        else:
            demo.proc.send_signal(sig)
            after, signalled = demo.lines_until(None), True
        status = demo.wait()
        text = "\n".join(before + after)
        if not ended_by_itself(status, before + after):
            assert signalled, "the demo ended before %r with status %d:\n%s" % (phase, status, text)
            break
        where = "after %r, before the signal" % phase if signalled else "before %r" % phase
        note = "run %d of %d ended by itself %s (%s)" % (attempt, TRIES, where, (before + after)[-1])
        retried.append(note + ":\n" + text)
        if attempt == TRIES:
            pytest.fail("every run ended by itself, none took the signal:\n\n" + "\n\n".join(retried))
        with capsys.disabled():
            print("\n%s: tried again" % note, flush=True)
    assert status == 128 + sig, text
    told = [i for i, line in enumerate(after) if line.startswith("tavrel_demo: stopped by ")]
    assert len(told) == 1, text
    assert after[told[0]] == ("tavrel_demo: stopped by %s: nothing more is started, a started pair is stopped"
                              % signal.Signals(sig).name)
    later = after[told[0] + 1:]
    assert not [line for line in later if line.startswith(PHASES)], text
    assert "simulator ended" in before + after, text
    if started:
        assert "leader stopped (IDLE)" in later and "follower stopped (IDLE)" in later, text


# Init's steps as the library logs them, in the order they come.
ENABLING_LEADER = "[tavrel::qov::TransparentCartesianTeleopLAN::Init] Enabling leader robot "
ZEROING = "[tavrel::qov::TransparentCartesianTeleopLAN::Init] Zeroing force/torque sensors"
ZEROED = " sensor zeroing complete"
INITIALISED = "[tavrel::qov::TransparentCartesianTeleopLAN::Init] Initialization sequence complete"

# (the step of Init the signal comes in, signal, what Init must not log after it)
INIT_CASES = [
    # The wait for the robots to become operational: about a second.
    (ENABLING_LEADER, signal.SIGTERM, (ZEROING, ZEROED, INITIALISED)),
    # The sensor zeroing: more than half a second.
    (ZEROING, signal.SIGINT, (ZEROED, INITIALISED)),
]


@pytest.mark.parametrize("step,sig,not_after", INIT_CASES, ids=["enabling", "zeroing"])
def test_a_signal_during_init_stops_it_before_its_next_step(tmp_path, capsys, step, sig, not_after):
    """The stop is told when the demo takes the signal; nothing of Init comes
    after that: no zeroing begun or finished, and no real-time mode, which
    comes only after the zeroing. A run that a loaded machine let go on past
    the step before the signal came, or that ended by itself on an error
    before it took the signal, is tried again (TRIES runs at most)."""
    ended = []
    for attempt in range(1, TRIES + 1):
        demo = Demo(["--seconds", "2"], tmp_path)
        try:
            before = demo.lines_until(lambda line: step in line)
        except EndedFirst as first:
            lines, signalled = first.seen, False
        else:
            demo.proc.send_signal(sig)
            lines, signalled = before + demo.lines_until(None), True
        status = demo.wait()
        text = "\n".join(lines)
        if ended_by_itself(status, lines):
            where = "after the step, before the signal" if signalled else "before the step"
            note = "run %d of %d ended by itself %s (%s)" % (attempt, TRIES, where, lines[-1])
            ended.append(note + ":\n" + text)
            if attempt == TRIES:
                pytest.fail("every run ended by itself, none took the signal:\n\n" + "\n\n".join(ended))
            with capsys.disabled():
                print("\n%s: tried again" % note, flush=True)
            continue
        assert signalled, "the demo ended before %r with status %d:\n%s" % (step, status, text)
        assert status == 128 + sig, text
        told = [i for i, line in enumerate(lines) if line.startswith("tavrel_demo: stopped by ")]
        assert len(told) == 1, text
        late = [line for line in lines[:told[0]] if any(later in line for later in not_after)]
        if late and attempt < TRIES:
            continue
        assert not late, "signalled only after the step in the last run:\n" + text
        assert not [line for line in lines[told[0]:] if any(later in line for later in not_after)], text
        assert not [line for line in lines[told[0]:] if line.startswith(PHASES)], text
        assert "simulator ended" in lines, text
        return
