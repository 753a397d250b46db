"""Both examples check every argument before anything connects: a bad one is
refused with a message naming it and exit status 2 (the robots, served by a
simulator, hear nothing at all), and --help exits 0."""

import subprocess

import pytest

from conftest import check_child_end
from example_programs import example_command
from simulator import Simulator, unique_serial

LEADER, FOLLOWER = unique_serial("L"), unique_serial("F")
GOOD = ["--leader", LEADER, "--follower", FOLLOWER, "--interface", "127.0.0.1"]


def with_option(option, value):
    return GOOD + [option, value]


# (what is wrong, arguments, a text the refusal contains)
BAD = [
    ("feedback above the largest scale", with_option("--feedback", "7"), "--feedback"),
    ("feedback negative", with_option("--feedback", "-0.5"), "--feedback"),
    ("feedback not a number", with_option("--feedback", "nan"), "--feedback"),
    ("feedback not numeric", with_option("--feedback", "full"), "--feedback"),
    ("seconds negative", with_option("--seconds", "-5"), "--seconds"),
    ("seconds zero", with_option("--seconds", "0"), "--seconds"),
    ("seconds infinite", with_option("--seconds", "inf"), "--seconds"),
    ("seconds above a day", with_option("--seconds", "86401"), "--seconds"),
    ("interface by name", with_option("--interface", "lo"), "--interface"),
    ("interface with a leading zero", with_option("--interface", "127.0.0.01"), "--interface"),
    ("interface with three parts", with_option("--interface", "127.0.1"), "--interface"),
    ("leader empty", ["--leader", "", "--follower", FOLLOWER], "--leader"),
    ("leader without a number", ["--leader", "Kappa2", "--follower", FOLLOWER], "--leader"),
    ("follower with two separators", ["--leader", LEADER, "--follower", "Kappa2-12-34"], "--follower"),
    ("follower with a blank", ["--leader", LEADER, "--follower", "Kappa2-12 34"], "--follower"),
    ("one robot twice", ["--leader", LEADER, "--follower", LEADER.replace("-", "_")], "same robot"),
    ("follower missing", ["--leader", LEADER], "--follower"),
    ("value missing", GOOD + ["--seconds"], "--seconds"),
    ("unknown option", GOOD + ["--speed", "2"], "--speed"),
]


def run(which, args):
    done = subprocess.run(example_command(which, *args), capture_output=True, text=True, timeout=120)
    check_child_end(done, "the example")
    return done


@pytest.mark.parametrize("which", ["cpp", "python"])
def test_bad_arguments_are_refused_before_anything_connects(which):
    with Simulator([LEADER, FOLLOWER]) as sim:
        for what, args, named in BAD:
            done = run(which, args)
            assert done.returncode == 2, (what, done.stdout, done.stderr)
            # Nothing printed on the way to a connection: no banner, no "connecting to".
            assert done.stdout == "", (what, done.stdout)
            # One line says what is wrong (the rest is the usage).
            said = [line for line in done.stderr.splitlines() if line.startswith("transparent_lan_teleop")]
            assert len(said) == 1 and named in said[0], (what, done.stderr)
            assert "usage: " in done.stderr, (what, done.stderr)
            assert "Traceback" not in done.stderr, (what, done.stderr)
        for sn in (LEADER, FOLLOWER):
            assert sim.command(sn + " requests") == [], sn
            assert sim.command(sn + " heartbeats") == ["HEARTBEATS 0"], sn


@pytest.mark.parametrize("which", ["cpp", "python"])
def test_help_exits_zero_and_names_every_option(which):
    done = run(which, ["--help"])
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr == ""
    for option in ("--leader", "--follower", "--seconds", "--interface", "--feedback", "--no-ft-zeroing"):
        assert option in done.stdout, option
