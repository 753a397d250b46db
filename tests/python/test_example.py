"""The example script under examples/ runs briefly against the simulator."""

import os
import subprocess
import sys

from conftest import check_child_end
from simulator import Simulator, unique_serial

EXAMPLE = os.path.join(os.environ.get("TAVREL_SOURCE_DIR", ""), "examples", "transparent_lan_teleop.py")


def test_transparent_lan_example_runs_and_stops_cleanly():
    leader, follower = unique_serial("L"), unique_serial("F")
    with Simulator([leader, follower]) as sim:
        for sn in (leader, follower):
            sim.command(sn + " ready")
            sim.command(sn + " joints 0 -0.4 0 1.8 0 0.8 0")
        for attempt in (1, 2):
            done = subprocess.run(
                [sys.executable, EXAMPLE, "--leader", leader, "--follower", follower, "--interface", "127.0.0.1",
                 "--seconds", "1.5"],
                capture_output=True, text=True, timeout=180)
            check_child_end(done, "the example")
            # A loaded machine can make the first connection outlast its limits.
            if done.returncode == 0 or ("] Failed to connect to [" not in done.stderr
                                        and "] Failed to sync " not in done.stderr):
                break
        assert done.returncode == 0, done.stdout + done.stderr
        lines = done.stdout.splitlines()
        assert lines.index("teleoperation engaged") < lines.index("robots holding their pose; done")
        assert any(line.startswith("engaged=True restricted=False ok") for line in lines), done.stdout
        # Both arms were streamed while it ran.
        assert sim.motion_count(leader) > 100 and sim.motion_count(follower) > 100
