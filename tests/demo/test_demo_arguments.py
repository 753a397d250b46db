"""The demo checks every argument before it starts anything: a bad one is
refused at once, with what is wrong and status 2."""

import os
import stat
import subprocess

import pytest

DEMO = os.environ.get("TAVREL_DEMO", "")
SLOW_BUILD = int(os.environ.get("TAVREL_SLOW_BUILD", "1"))


def run(args):
    # Bounded: a demo that went on to connect would take seconds, not end here.
    return subprocess.run([DEMO] + args, capture_output=True, text=True, timeout=30 * SLOW_BUILD)


@pytest.fixture(scope="module")
def folders(tmp_path_factory):
    base = tmp_path_factory.mktemp("demo_arguments")
    not_a_program = base / "not_a_program"
    not_a_program.write_text("#!/bin/sh\n")
    not_a_program.chmod(stat.S_IRUSR | stat.S_IWUSR)
    (base / "a_file").write_text("")
    return str(base)


# (what it shows, arguments with {tmp} for a writable folder, the line it says)
CASES = [
    ("plot into a missing folder", ["--plot", "{tmp}/missing/run.png"],
     "tavrel_demo: --plot: no folder {tmp}/missing (No such file or directory)"),
    ("plot into a folder nothing can be written to", ["--plot", "/proc/run.png"],
     "tavrel_demo: --plot: cannot write into /proc ("),
    ("plot under a file", ["--plot", "{tmp}/a_file/run.png"], "tavrel_demo: --plot: {tmp}/a_file is not a folder"),
    ("plot that is a folder", ["--plot", "{tmp}"], "tavrel_demo: --plot: {tmp} is a folder"),
    ("plot the trace would overwrite", ["--plot", "{tmp}/run.csv"],
     "tavrel_demo: --plot: {tmp}/run.csv would be overwritten by the trace ({tmp}/run.csv)"),
    ("empty plot", ["--plot", ""], "tavrel_demo: --plot needs a file name"),
    ("plot without a value", ["--plot"], "tavrel_demo: --plot needs a value"),
    ("missing simulator", ["--simulator", "{tmp}/nothing"], "tavrel_demo: --simulator: no program at {tmp}/nothing"),
    ("simulator that is a folder", ["--simulator", "{tmp}"], "tavrel_demo: --simulator: no program at {tmp}"),
    ("simulator that cannot run", ["--simulator", "{tmp}/not_a_program"],
     "tavrel_demo: --simulator: no program at {tmp}/not_a_program"),
    ("empty simulator", ["--simulator", ""], "tavrel_demo: --simulator needs a path"),
    ("seconds too few", ["--seconds", "1"], "tavrel_demo: --seconds needs a whole number from 2 to 600"),
    ("seconds too many", ["--seconds", "601"], "tavrel_demo: --seconds needs a whole number from 2 to 600"),
    ("seconds not a number", ["--seconds", "5s"], "tavrel_demo: --seconds needs a whole number from 2 to 600"),
    ("seconds without a value", ["--seconds"], "tavrel_demo: --seconds needs a value"),
    ("unknown option", ["--fast"], "tavrel_demo: unknown argument --fast"),
    # The bad one is found wherever it stands among good ones.
    ("bad plot after good options", ["--seconds", "3", "--stuck-follower", "--plot", "{tmp}/missing/run.png"],
     "tavrel_demo: --plot: no folder {tmp}/missing (No such file or directory)"),
]


@pytest.mark.parametrize("what,args,says", CASES, ids=[c[0] for c in CASES])
def test_a_bad_argument_is_refused_before_anything_starts(folders, what, args, says):
    result = run([a.replace("{tmp}", folders) for a in args])
    assert result.returncode == 2, what
    lines = result.stderr.splitlines()
    assert lines[0].startswith(says.replace("{tmp}", folders)), result.stderr
    assert lines[1].startswith("usage: tavrel_demo "), result.stderr
    assert result.stdout == "", "it started: " + result.stdout


def test_help_tells_the_options_and_the_trace_columns():
    result = run(["--help"])
    assert result.returncode == 0
    assert result.stdout.startswith("usage: tavrel_demo ")
    for column in ("t_s", "leader_dx_m", "follower_dx_m", "gap_m", "leader_force_N", "contact_force_N",
                   "leader_cmd_vx_m_per_s", "leader_vx_m_per_s", "engaged"):
        assert "\n  " + column + " " in result.stdout, column
    assert "--stuck-follower" in result.stdout
