"""The robot-controller simulator (tools/robot_sim), and the tests' other
line-driven programs, as child processes driven through their control
channel: one command per line on standard input, answer lines up to "END",
"ERR <reason>" on failure.

Every read has a deadline, the child runs in its own process group and dies
with the test process, so a broken simulator fails a test quickly and never
outlives it. A child that died of a signal or of a sanitizer report, or did
not leave when asked, fails the test that ends it.
"""

import ctypes
import os
import selectors
import signal
import subprocess
import time

PR_SET_PDEATHSIG = 1
# The exit status of a program of the build after a sanitizer report.
SANITIZER_EXIT_STATUS = int(os.environ.get("TAVREL_SANITIZER_EXIT_STATUS", "66"))
# Sanitizer builds run several times slower: the deadlines below, and a
# caller's own, stretch by this much there (the build sets it, with the tests'
# time limits).
SLOW_BUILD = int(os.environ.get("TAVREL_SLOW_BUILD", "1"))


def abnormal_end(returncode):
    """What was wrong with a child's end, from its return code ("" for a
    normal exit, whatever its status)."""
    if returncode is not None and returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = "an unknown signal"
        return "ended by signal %d (%s)" % (-returncode, name)
    if returncode == SANITIZER_EXIT_STATUS:
        return "ended with a sanitizer report (exit status %d)" % returncode
    return ""


def unique_serial(tag, model="Kappa2"):
    """A serial no other test process uses: letters and digits only."""
    unique_serial.count += 1
    return "%s-%s%dN%d" % (model, tag, os.getpid(), unique_serial.count)


unique_serial.count = 0


def _die_with_parent():
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


class SimulatorError(RuntimeError):
    pass


class LineChild:
    """A child process that speaks one command per line on its standard input
    and answers lines up to "END" ("ERR <reason>" on failure), after a first
    "READY"."""

    def __init__(self, args, start_timeout=30.0 * SLOW_BUILD, answer_timeout=20.0 * SLOW_BUILD, env=None,
                 quit_timeout=20.0 * SLOW_BUILD):
        self.program = args[0]
        self.answer_timeout = answer_timeout
        self.quit_timeout = quit_timeout
        self._buffer = b""
        self._closed = False
        self._proc = subprocess.Popen(
            args,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=env,
            start_new_session=True,
            preexec_fn=_die_with_parent,
        )
        self._selector = selectors.DefaultSelector()
        self._selector.register(self._proc.stdout, selectors.EVENT_READ)
        deadline = time.monotonic() + start_timeout
        try:
            while self._read_line(deadline) != "READY":
                pass
        except SimulatorError:
            self.close()
            raise

    def command(self, line):
        """Sends one command and returns the answer lines before END."""
        try:
            self._proc.stdin.write((line + "\n").encode())
            self._proc.stdin.flush()
        except (BrokenPipeError, OSError) as e:
            raise SimulatorError("simulator has gone (%s) at %r" % (e, line))
        answer = []
        deadline = time.monotonic() + self.answer_timeout
        while True:
            got = self._read_line(deadline)
            if got == "END":
                return answer
            if got.startswith("ERR"):
                raise SimulatorError("%r: %s" % (line, got))
            answer.append(got)

    def _read_line(self, deadline):
        while b"\n" not in self._buffer:
            # The last look comes after the deadline: an answer that came
            # while this process was descheduled still counts.
            left = max(deadline - time.monotonic(), 0)
            if not self._selector.select(left):
                raise SimulatorError("simulator silent past its deadline")
            chunk = os.read(self._proc.stdout.fileno(), 65536)
            if not chunk:
                raise SimulatorError("simulator closed its channel (exit %s)" % self._proc.poll())
            self._buffer += chunk
        line, self._buffer = self._buffer.split(b"\n", 1)
        return line.decode(errors="replace").rstrip("\r")

    def close(self):
        """quit, then end of input; the process group is killed after
        quit_timeout seconds. Raises SimulatorError when the child did not
        end by itself or ended badly (a signal, a sanitizer report)."""
        if self._closed:
            return
        self._closed = True
        how = ""
        try:
            self._proc.stdin.write(b"quit\n")
            self._proc.stdin.flush()
        except OSError:
            pass  # it has gone already: its status tells how
        try:
            self._proc.stdin.close()
        except OSError:
            pass
        try:
            self._proc.wait(timeout=self.quit_timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self._proc.pid, signal.SIGKILL)
            self._proc.wait()
            how = "did not end within %g s of quit and was killed" % self.quit_timeout
        self._selector.close()
        self._proc.stdout.close()
        how = how or abnormal_end(self._proc.returncode)
        if how:
            raise SimulatorError("%s %s" % (self.program, how))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Simulator(LineChild):
    """The simulator with the given robots, reachable on the whitelisted
    interfaces."""

    def __init__(self, serials, whitelist=("lo",), extra_args=(), start_timeout=30.0 * SLOW_BUILD,
                 answer_timeout=20.0 * SLOW_BUILD):
        program = os.environ.get("TAVREL_SIMULATOR")
        if not program or not os.access(program, os.X_OK):
            raise SimulatorError("simulator not found at %r (set TAVREL_SIMULATOR)" % program)
        args = [program]
        for serial in serials:
            args += ["--serial", serial]
        for interface in whitelist:
            args += ["--whitelist", interface]
        args += list(extra_args)
        super().__init__(args, start_timeout, answer_timeout)

    def value(self, serial, command, key):
        """The text after "<key> " in the answer to "<serial> <command>"."""
        for line in self.command(serial + " " + command):
            if line.startswith(key + " "):
                return line[len(key) + 1:]
        return ""

    def numbers(self, serial, command, key):
        """The comma-separated numbers after "<key> " in the answer."""
        text = self.value(serial, command, key)
        return [float(item) for item in text.split(",")] if text else []

    def motion_count(self, serial):
        return sum(1 for line in self.command(serial + " motions") if line.startswith("MOTION "))
