"""Robot hand-out: each scenario of the robot-client module tavrelmox (absent,
importable but registering nothing, registering the robot class) runs in an
interpreter of its own, since a module once imported stays for the process."""

import os

import pytest

from conftest import run_python
from simulator import Simulator, unique_serial

START_JOINTS = "0 -0.4 0 1.8 0 0.8 0"
MOX = {
    "absent": [],
    "empty": [os.environ.get("TAVREL_MOX_EMPTY", "")],
    "registering": [os.environ.get("TAVREL_MOX_REGISTERING", "")],
}


@pytest.fixture(scope="module")
def robots():
    serials = [unique_serial(tag) for tag in ("L", "F")]
    with Simulator(serials) as sim:
        for sn in serials:
            sim.command(sn + " ready")
            sim.command(sn + " joints " + START_JOINTS)
        yield serials


LAN = "lan = construct(lambda: qov.TransparentCartesianTeleopLAN([(leader_sn, follower_sn)], ['127.0.0.1']))\n"
DEVICE = "device = construct(lambda: qov.DeviceTeleopLAN([leader_sn, follower_sn], ['127.0.0.1']))\n"


def scenario(mox, serials, body, make=LAN):
    """Runs `body` in a fresh interpreter with the teleoperation object that
    `make` builds on the simulator's two robots (`lan` by default), and
    `pytest`, `gc` and `weakref` at hand."""
    code = (
        "import gc, weakref, pytest, tavrelqov as qov\n"
        "from conftest import construct\n"
        "leader_sn, follower_sn = %r, %r\n" % tuple(serials)
        + make
        + body
        + "\nprint('scenario done')\n"
    )
    done = run_python(code, extra_path=MOX[mox], timeout=180)
    assert done.returncode == 0 and "scenario done" in done.stdout, done.stderr[-4000:]


def test_without_the_robot_module(robots):
    scenario("absent", robots, """
for idx in (0, 7):  # the module is required before the index is looked at
    with pytest.raises(RuntimeError) as e:
        lan.instances(idx)
    text = str(e.value)
    assert text.startswith(
        "instances() requires tavrelmox, the robot-client module, which is not part of this library\\n"), text
    assert "No module named 'tavrelmox'" in text, text
    assert "pip" not in text and "install" not in text
with pytest.raises(TypeError):
    lan.instances(-1)
""")


def test_with_a_robot_module_that_registers_no_robot_class(robots):
    scenario("empty", robots, """
import tavrelmox
with pytest.raises(RuntimeError) as e:
    lan.instances(0)
text = str(e.value)
assert text.startswith("instances() : "), text
assert "argument '0'" in text, text  # the tuple's first item could not be made
""")


def test_with_the_robot_module(robots):
    scenario("registering", robots, """
import tavrelmox
leader, follower = pair = lan.instances(0)
assert type(pair) is tuple and len(pair) == 2
assert type(leader) is tavrelmox.Robot and type(follower) is tavrelmox.Robot
assert (leader.serial_number, follower.serial_number) == (leader_sn, follower_sn)
assert leader.connected() and follower.connected()
# A live robot object is handed out again; once released, a new one is made.
assert lan.instances(0)[0] is leader
gone = weakref.ref(follower)
del follower, pair
gc.collect()
assert gone() is None
assert lan.instances(0)[1].serial_number == follower_sn
with pytest.raises(RuntimeError) as e:
    lan.instances(7)
assert str(e.value) == (
    "instances() : [tavrel::qov::TransparentCartesianTeleopLAN] Input parameter [idx] is outside the valid range")
with pytest.raises(TypeError):
    lan.instances(-1)
# The robot outlives the teleoperation object that handed it out.
del lan
gc.collect()
assert leader.connected() and leader.serial_number == leader_sn
assert len(leader.tcp_pose()) == 7 and len(leader.link_position()) == 7
""")


# The single form, on the device class.
DEVICE_IDX_TEXT = "[tavrel::qov::DeviceTeleopLan::instance] Input parameter [idx] is outside the valid range"


def test_single_form_without_the_robot_module(robots):
    scenario("absent", robots, """
for idx in (0, 7):
    with pytest.raises(RuntimeError) as e:
        device.instance(idx)
    assert str(e.value).startswith(
        "instance() requires tavrelmox, the robot-client module, which is not part of this library\\n"), str(e.value)
""", make=DEVICE)


def test_single_form_with_a_robot_module_that_registers_no_robot_class(robots):
    scenario("empty", robots, """
import tavrelmox
with pytest.raises(TypeError) as e:
    device.instance(0)
assert "Unable to convert function return value" in str(e.value), str(e.value)
assert "Unregistered type : tavrel::mox::Robot" in str(e.value.__cause__), repr(e.value.__cause__)
""", make=DEVICE)


def test_single_form_with_the_robot_module(robots):
    scenario("registering", robots, """
import tavrelmox
robot = device.instance(1)
assert type(robot) is tavrelmox.Robot and robot.serial_number == follower_sn
assert device.instance(1) is robot
with pytest.raises(RuntimeError) as e:
    device.instance(7)
assert str(e.value) == "instance() : %s"
del device
gc.collect()
assert robot.connected() and len(robot.tcp_pose()) == 7
""" % DEVICE_IDX_TEXT, make=DEVICE)
