"""Shared helpers of the Python tests. ctest runs each test file with
PYTHONPATH naming the build's python folder (the module tavrelqov) and with
TAVREL_SIMULATOR naming the simulator program."""

import gc
import os
import re
import subprocess
import sys
import textwrap
import time
import weakref

import pytest

from simulator import SLOW_BUILD, abnormal_end

HERE = os.path.dirname(os.path.abspath(__file__))


def run_python(code, extra_path=(), timeout=120):
    """Runs `code` in an interpreter of its own, with the module's folder and
    `extra_path` on its path. Returns the finished process (text output);
    one that died of a signal or of a sanitizer report fails the test.
    `timeout` is seconds for a plain build; a sanitizer build stretches it by
    SLOW_BUILD. A child still running ten seconds before its time is up
    writes the stack of each of its threads, so a test that fails on its
    time shows where the child stood: a hang, or work going slowly."""
    env = dict(os.environ)
    paths = list(extra_path) + [HERE] + env.get("PYTHONPATH", "").split(os.pathsep)
    env["PYTHONPATH"] = os.pathsep.join(p for p in paths if p)
    limit = timeout * SLOW_BUILD
    # One line before the code: the child's line numbers count one more.
    prologue = "import faulthandler; faulthandler.dump_traceback_later(%d)\n" % max(limit - 10, 1)
    said = None
    try:
        done = subprocess.run(
            [sys.executable, "-c", prologue + textwrap.dedent(code)],
            env=env,
            capture_output=True,
            text=True,
            timeout=limit,
        )
    except subprocess.TimeoutExpired as e:
        said = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
    if said is not None:
        pytest.fail("the interpreter did not end within %d s; it said:\n%s" % (limit, said[-8000:]), pytrace=False)
    check_child_end(done, "the interpreter")
    return done


def check_child_end(done, what):
    """Fails the test when the finished process `done` died of a signal or of
    a sanitizer report."""
    how = abnormal_end(done.returncode)
    if how:
        pytest.fail("%s %s\n%s" % (what, how, done.stderr[-4000:] if done.stderr else ""), pytrace=False)


def python_result(code, extra_path=(), timeout=120):
    """Runs `code` in its own interpreter; its last printed line, evaluated."""
    done = run_python(code, extra_path, timeout)
    assert done.returncode == 0, done.stderr
    return eval(done.stdout.strip().splitlines()[-1])


def function_doc(function):
    """A bound function's own doc: the binding library puts the generated
    signature and an empty line before it and one line break after it."""
    signature, _, rest = function.__doc__.partition("\n\n")
    assert signature.startswith(function.__name__ + "("), function.__doc__
    assert rest.endswith("\n"), function.__doc__
    return rest[:-1]


def function_docs(function):
    """The own doc of each overload of a bound function, in registration
    order (one entry for a function without overloads)."""
    if "\nOverloaded function.\n" not in function.__doc__:
        return [function_doc(function)]
    parts = re.split(r"\n\d+\. (?=%s\()" % re.escape(function.__name__), function.__doc__)[1:]
    docs = []
    for part in parts:
        # signature, empty line, doc, line break
        rest = part.partition("\n\n")[2]
        assert rest.endswith("\n"), function.__doc__
        docs.append(rest[:-1])
    return docs


def construct(factory, attempts=3):
    """Discovery and the first requests of a connection can outlast their
    limits on a loaded machine: such a construction is tried again."""
    for attempt in range(1, attempts + 1):
        try:
            return factory()
        except RuntimeError as e:
            slow = any(text in str(e) for text in ("] Failed to connect to [", "] Failed to sync ",
                                                    "] Failed to obtain robot information"))
            if not slow or attempt == attempts:
                raise


def shared_by_module(*values):
    """What a module fixture yields: a list of `values`, and weak references
    to its teleoperation objects (the values of this module's classes), for
    let_go() in the fixture's teardown."""
    return list(values), [weakref.ref(v) for v in values if type(v).__module__ == "tavrelqov"]


def let_go(shared, owned):
    """Empties `shared` and fails when an object of `owned` outlives it.
    pytest keeps what a fixture yields until its teardown is over, and a
    test's frame kept by what it caught (or by pytest, after a failure)
    holds its locals in a cycle: either would keep a teleoperation object,
    its robots connected and its loop running, past the simulator it drives."""
    shared.clear()
    sys.last_type = sys.last_value = sys.last_traceback = None
    if hasattr(sys, "last_exc"):
        sys.last_exc = None
    gc.collect()
    alive = [ref() for ref in owned if ref() is not None]
    assert not alive, "still referenced after its fixture: %r" % alive


def wait_for(predicate, timeout=10.0, interval=0.02):
    """True as soon as predicate() is; False when the time is up."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(interval)


def reading_when(read, holds, timeout=10.0):
    """Reads with read() until holds(reading) is true or the time is up; the
    last reading. For states a loaded machine may reach a moment late."""
    last = [read()]

    def check():
        last[0] = read()
        return holds(last[0])

    if not holds(last[0]):
        wait_for(check, timeout)
    return last[0]


@pytest.fixture(scope="session")
def qov():
    import tavrelqov

    return tavrelqov
