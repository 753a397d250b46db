"""The example script under examples/ runs briefly against the simulator,
and ends with one line and a non-zero status when it cannot go on."""

import os
import subprocess
import sys

from conftest import check_child_end, wait_for
from simulator import Simulator, unique_serial

EXAMPLE = os.path.join(os.environ.get("TAVREL_SOURCE_DIR", ""), "examples", "transparent_lan_teleop.py")


def slow_connection(stderr):
    """A loaded machine can make the first connection outlast its limits."""
    return "] Failed to connect to [" in stderr or "] Failed to sync " in stderr


def run_example(leader, follower, seconds):
    for _ in (1, 2):
        done = subprocess.run(
            [sys.executable, EXAMPLE, "--leader", leader, "--follower", follower, "--interface", "127.0.0.1",
             "--seconds", str(seconds)],
            capture_output=True, text=True, timeout=180)
        check_child_end(done, "the example")
        if done.returncode == 0 or not slow_connection(done.stderr):
            return done
    return done


def ready(sim, *serials):
    for sn in serials:
        sim.command(sn + " ready")
        sim.command(sn + " joints 0 -0.4 0 1.8 0 0.8 0")


def test_transparent_lan_example_runs_and_stops_cleanly():
    leader, follower = unique_serial("L"), unique_serial("F")
    with Simulator([leader, follower]) as sim:
        ready(sim, leader, follower)
        done = run_example(leader, follower, 1.5)
        assert done.returncode == 0, done.stdout + done.stderr
        lines = done.stdout.splitlines()
        assert lines.index("teleoperation engaged") < lines.index("robots holding their pose; done")
        assert any(line.startswith("engaged=True restricted=False ok") for line in lines), done.stdout
        assert done.stderr == ""
        # Both arms were streamed while it ran.
        assert sim.motion_count(leader) > 100 and sim.motion_count(follower) > 100


def test_example_says_why_the_pair_stopped_itself():
    """A robot e-stopped, or its states stopped coming: the pair stops, the
    example says so in one line and exits with 1, with no traceback."""
    cases = [
        ("estop 1", "The follower robot is not operational"),
        ("pause_states", "The follower robot is not operational"),
    ]
    for command, reason in cases:
        leader, follower = unique_serial("L"), unique_serial("F")
        with Simulator([leader, follower]) as sim:
            ready(sim, leader, follower)
            for _ in (1, 2):
                child = subprocess.Popen(
                    [sys.executable, EXAMPLE, "--leader", leader, "--follower", follower, "--interface",
                     "127.0.0.1", "--seconds", "60"],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    streaming = wait_for(lambda: sim.motion_count(follower) > 100 or child.poll() is not None, 120)
                    if streaming and child.poll() is None:
                        sim.command(follower + " " + command)
                    out, err = child.communicate(timeout=60)
                finally:
                    if child.poll() is None:
                        child.kill()
                        child.wait()
                if child.returncode == 0 or not slow_connection(err):
                    break
            assert child.returncode == 1, command + "\n" + out + err
            assert "Traceback" not in out + err, out + err
            lines = err.splitlines()
            assert len(lines) == 1, err
            assert lines[0].startswith("teleoperation stopped by itself: " + reason), err
            assert "robots holding their pose; done" not in out


def test_example_says_when_a_robot_cannot_be_reached():
    leader, follower = unique_serial("L"), unique_serial("F")
    with Simulator([leader]) as sim:  # the follower is nowhere
        ready(sim, leader)
        done = subprocess.run(
            [sys.executable, EXAMPLE, "--leader", leader, "--follower", follower, "--interface", "127.0.0.1",
             "--seconds", "1"],
            capture_output=True, text=True, timeout=180)
        check_child_end(done, "the example")
    assert done.returncode == 1, done.stdout + done.stderr
    assert "Traceback" not in done.stdout + done.stderr, done.stdout + done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 1, done.stderr
    assert lines[0].startswith("teleoperation could not start: [tavrel::qov::TransparentCartesianTeleopLAN] "), lines
    assert follower in lines[0], lines
