"""The two example programs of examples/ as the tests run them: the Python
script from the source tree and the C++ program of this build, with the same
arguments. A running one is read line by line, so a test can act at a step
it announces, and it dies with the test process."""

import os
import selectors
import subprocess
import sys
import time

from simulator import _die_with_parent

PYTHON_EXAMPLE = os.path.join(os.environ.get("TAVREL_SOURCE_DIR", ""), "examples", "transparent_lan_teleop.py")
EXAMPLES = {
    "python": [sys.executable, PYTHON_EXAMPLE],
    "cpp": [os.environ.get("TAVREL_CXX_EXAMPLE", "")],
}


def example_command(which, *args):
    program = EXAMPLES[which]
    if which == "cpp" and not os.access(program[0], os.X_OK):
        raise RuntimeError("C++ example not found at %r (set TAVREL_CXX_EXAMPLE)" % program[0])
    return program + list(args)


def slow_connection(stderr):
    """A loaded machine can make the first connection outlast its limits."""
    return "] Failed to connect to [" in stderr or "] Failed to sync " in stderr


def link_outlasted(output):
    """What the library says when a loaded machine made the robot link
    outlast its limits in any step: a connection, a request's answer or the
    states that show its effect came too late, or stopped coming for a while."""
    return slow_connection(output) or any(text in output for text in (
        "No reply from the robot", "Failed to deliver the request", "Failed to switch control mode",
        "robot link is not connected"))


def ready(sim, *serials):
    """Robots enabled, no fault, IDLE, arms bent away from their singular stretched pose."""
    for sn in serials:
        sim.command(sn + " ready")
        sim.command(sn + " joints 0 -0.4 0 1.8 0 0.8 0")


class RunningExample:
    """An example program running with both outputs on pipes; every wait has
    a deadline."""

    def __init__(self, command):
        self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=_die_with_parent)
        self._selector = selectors.DefaultSelector()
        self._selector.register(self.proc.stdout, selectors.EVENT_READ, "out")
        self._selector.register(self.proc.stderr, selectors.EVENT_READ, "err")
        self._raw = {"out": b"", "err": b""}
        self._seen = 0  # complete stdout lines handed to wait_for_line so far

    def _read_some(self, deadline):
        """Reads what is there within the deadline; False once both pipes ended."""
        if not self._selector.get_map():
            return False
        left = max(0.0, deadline - time.monotonic())
        for key, _ in self._selector.select(left):
            chunk = os.read(key.fileobj.fileno(), 65536)
            if chunk:
                self._raw[key.data] += chunk
            else:
                self._selector.unregister(key.fileobj)
        return True

    def stdout_lines(self):
        return self._raw["out"].decode(errors="replace").splitlines()

    def wait_for_line(self, holds, timeout):
        """The first stdout line not looked at before for which holds(line) is
        true; None when the program ended or the time ran out first."""
        deadline = time.monotonic() + timeout
        while True:
            complete = self._raw["out"].decode(errors="replace").split("\n")[:-1]
            for line in complete[self._seen:]:
                self._seen += 1
                if holds(line):
                    return line
            if time.monotonic() >= deadline or not self._read_some(deadline):
                return None

    def send(self, signum):
        if self.proc.poll() is None:
            self.proc.send_signal(signum)

    def finish(self, timeout):
        """Waits for the end; (exit status, stdout, stderr). One still running
        at the deadline is killed and fails the caller's assertions with -9."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self._read_some(deadline):
            pass
        try:
            self.proc.wait(timeout=max(0.0, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.kill()
        self._selector.close()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return (self.proc.returncode, self._raw["out"].decode(errors="replace"),
                self._raw["err"].decode(errors="replace"))

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
