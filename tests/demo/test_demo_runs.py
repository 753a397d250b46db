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
        end, for None)."""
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
            if chunk == b"" and marker is None:
                return seen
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


@pytest.mark.parametrize("phase,sig,seconds,started", CASES, ids=[c[0].strip(" :") for c in CASES])
def test_a_signal_stops_the_demo_at_every_phase(tmp_path, phase, sig, seconds, started):
    # Results are judged at once after their line: a starved run that fails
    # its judgement can end before the signal comes. Such a run says nothing
    # of signals, and is tried again.
    for attempt in range(3):
        demo = Demo(["--seconds", str(seconds)], tmp_path)
        before = demo.lines_until(phase)
        demo.proc.send_signal(sig)
        after = demo.lines_until(None)
        status = demo.wait()
        text = "\n".join(before + after)
        ended_first = (status == 1 and after and after[-1].startswith("tavrel_demo: error:")
                       and not any(line.startswith("tavrel_demo: stopped by ") for line in after))
        if not ended_first:
            break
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
def test_a_signal_during_init_stops_it_before_its_next_step(tmp_path, step, sig, not_after):
    """The stop is told when the demo takes the signal; nothing of Init comes
    after that: no zeroing begun or finished, and no real-time mode, which
    comes only after the zeroing. A run that a loaded machine let go on past
    the step before the signal came is tried again (three runs at most)."""
    for attempt in range(1, 4):
        demo = Demo(["--seconds", "2"], tmp_path)
        before = demo.lines_until(lambda line: step in line)
        demo.proc.send_signal(sig)
        lines = before + demo.lines_until(None)
        status = demo.wait()
        text = "\n".join(lines)
        assert status == 128 + sig, text
        told = [i for i, line in enumerate(lines) if line.startswith("tavrel_demo: stopped by ")]
        assert len(told) == 1, text
        late = [line for line in lines[:told[0]] if any(later in line for later in not_after)]
        if late and attempt < 3:
            continue
        assert not late, "signalled only after the step three times:\n" + text
        assert not [line for line in lines[told[0]:] if any(later in line for later in not_after)], text
        assert not [line for line in lines[told[0]:] if line.startswith(PHASES)], text
        assert "simulator ended" in lines, text
        return
