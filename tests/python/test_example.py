"""The example script under examples/ runs briefly against the simulator,
and ends with one line and a non-zero status when it cannot go on."""

import subprocess

import pytest

from conftest import check_child_end, wait_for
from example_programs import example_command, link_outlasted, ready
from simulator import Simulator, unique_serial


def run_example(leader, follower, seconds):
    # The link's waits on the simulator (discovery, each request's answer)
    # are short and fixed: a starved simulator can outlast one, and such a
    # run is tried once more.
    for _ in (1, 2):
        done = subprocess.run(
            example_command("python", "--leader", leader, "--follower", follower, "--interface", "127.0.0.1",
                            "--seconds", str(seconds)),
            capture_output=True, text=True, timeout=180)
        check_child_end(done, "the example")
        if done.returncode == 0 or not link_outlasted(done.stderr):
            return done
    return done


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
                    example_command("python", "--leader", leader, "--follower", follower, "--interface",
                                    "127.0.0.1", "--seconds", "60"),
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
                # A start that outlasted one of the link's short fixed waits
                # on a starved simulator is tried once more; the stop is
                # what is judged.
                could_not_start = "teleoperation stopped by itself" not in err and link_outlasted(err)
                if child.returncode == 0 or not could_not_start:
                    break
            assert child.returncode == 1, command + "\n" + out + err
            assert "Traceback" not in out + err, out + err
            lines = err.splitlines()
            assert len(lines) == 1, err
            assert lines[0].startswith("teleoperation stopped by itself: " + reason), err
            assert "robots holding their pose; done" not in out


@pytest.mark.parametrize("which, failure", [
    ("python", "teleoperation could not start: [tavrel::qov::TransparentCartesianTeleopLAN] "),
    ("cpp", "transparent_lan_teleop: [tavrel::qov::TransparentCartesianTeleopLAN] "),
])
def test_example_says_when_a_robot_cannot_be_reached(which, failure):
    """The library's text, and one line naming where the robots were looked
    for and how to look elsewhere."""
    leader, follower = unique_serial("L"), unique_serial("F")
    with Simulator([leader]) as sim:  # the follower is nowhere
        ready(sim, leader)
        done = subprocess.run(
            example_command(which, "--leader", leader, "--follower", follower, "--interface", "127.0.0.1",
                            "--seconds", "1"),
            capture_output=True, text=True, timeout=180)
        check_child_end(done, "the example")
    assert done.returncode == 1, done.stdout + done.stderr
    assert "Traceback" not in done.stdout + done.stderr, done.stdout + done.stderr
    lines = done.stderr.splitlines()
    assert len(lines) == 2, done.stderr
    assert lines[0].startswith(failure), lines
    assert follower in lines[0], lines
    assert "searched on the interfaces 127.0.0.1 only (--interface)" in lines[1], lines
    assert "leave --interface out to search every interface" in lines[1], lines
