"""DeviceTeleopLAN from Python against the simulator: records written from
Python reach the robots' command streams."""

import gc
import struct

import pytest

from conftest import construct, function_doc, let_go, shared_by_module, wait_for
from simulator import Simulator, unique_serial

START_JOINTS = "0 -0.4 0 1.2 0 0.8 0"
CMDS_TEXT = "Each element in cmds must be MotionControlCmds or shared_ptr thereof: "


def as_float32(values):
    return [struct.unpack("f", struct.pack("f", v))[0] for v in values]


def streamed(sim, sn, part):
    """What the robot was last commanded, as the 32-bit floats the wire
    carries (the simulator prints them with 9 digits)."""
    return as_float32(sim.numbers(sn, "last_motion", part))


@pytest.fixture(scope="module")
def device(qov):
    serials = [unique_serial("DA"), unique_serial("DB")]
    with Simulator(serials) as sim:
        for sn in serials:
            sim.command(sn + " ready")
            sim.command(sn + " joints " + START_JOINTS)
        shared, owned = shared_by_module(sim, construct(lambda: qov.DeviceTeleopLAN(serials, ["127.0.0.1"])), serials)
        yield shared
        let_go(shared, owned)


def mode(sim, sn):
    return sim.value(sn, "status", "MODE").split()[0]


def test_calls_in_the_wrong_state(device, qov):
    sim, teleop, _ = device
    teleop.Stop()
    init_text = "[tavrel::qov::DeviceTeleopLan::Start] Initialization sequence has not been triggered yet"
    for cmds in ([qov.MotionControlCmds(), qov.MotionControlCmds()], []):
        with pytest.raises(RuntimeError) as e:
            teleop.Start(cmds)
        assert str(e.value) == init_text
    # The length of max_wrench is checked first, whatever the state or idx.
    for idx in (0, 9):
        with pytest.raises(RuntimeError) as e:
            teleop.SetRobotMaxContactWrench(idx, [10, 10, 10])
        assert str(e.value) == "max_wrench must have size kCartDoF"
    with pytest.raises(RuntimeError) as e:
        teleop.SetRobotMaxContactWrench(0, [10] * 6)
    assert str(e.value) == ("[tavrel::qov::DeviceTeleopLan::SetRobotMaxContactWrench] "
                            "Teleoperation control loop is not started yet")
    with pytest.raises(RuntimeError) as e:
        teleop.SetNullSpacePostures(0, [0.0] * 7)
    assert str(e.value) == ("[tavrel::qov::DeviceTeleopLan::SetNullSpacePostures] "
                            "Teleoperation control loop is not started yet")
    with pytest.raises(TypeError):
        teleop.Start(5)  # not iterable


def test_bad_command_lists_change_nothing(device, qov):
    sim, teleop, serials = device
    teleop.Init(qov.ZeroFTSensor.Disable)
    modes = [mode(sim, sn) for sn in serials]
    good = qov.MotionControlCmds()
    for bad, shown in ((None, "element 1 is None"), (5, "int")):
        with pytest.raises(ValueError) as e:
            teleop.Start([good, bad])
        assert str(e.value).startswith(CMDS_TEXT) and shown in str(e.value), str(e.value)
    with pytest.raises(RuntimeError) as e:
        teleop.Start([])
    assert str(e.value) == ("[tavrel::qov::DeviceTeleopLan::Start] Number of MotionControlCmds does not match "
                            "number of connected robots")

    def broken():
        yield good
        raise KeyError("from the iterator")

    with pytest.raises(KeyError):  # the iterator's own error, unchanged
        teleop.Start(broken())
    assert [mode(sim, sn) for sn in serials] == modes
    teleop.Stop()


def test_records_written_from_python_reach_the_robots(device, qov):
    sim, teleop, serials = device
    teleop.Init(zero_ft_sensor=qov.ZeroFTSensor.Enable)
    first, second = qov.MotionControlCmds(), qov.MotionControlCmds()
    teleop.Start(c for c in (first, second))  # any iterable
    try:
        pose = list(first.read()[0])
        pose[0] += 0.01
        pose[2] -= 0.123456789
        velocity = [0.01, -0.02, 0.03, 0.1, -0.2, 0.3]
        acceleration = [0.5, 0.25, -0.125, 1.0, 2.0, -3.0]
        first.write(pose, velocity, acceleration)
        assert wait_for(lambda: streamed(sim, serials[0], "C_POSE") == as_float32(pose))
        assert streamed(sim, serials[0], "C_VELOCITY") == as_float32(velocity)
        assert streamed(sim, serials[0], "C_ACCELERATION") == as_float32(acceleration)
        # The object holds its share of the records: dropping the names
        # stops neither the streaming nor what robot 1 follows.
        second_pose = second.read()[0]
        del second
        gc.collect()
        count = sim.motion_count(serials[1])
        assert wait_for(lambda: sim.motion_count(serials[1]) > count + 50)
        assert streamed(sim, serials[1], "C_POSE") == as_float32(second_pose)

        teleop.SetRobotMaxContactWrench(0, (50, 50, 50, 10, 10, 10))
        with pytest.raises(ValueError) as e:
            teleop.SetRobotMaxContactWrench(1, [-1, 50, 50, 10, 10, 10])
        assert str(e.value).startswith("[tavrel::qov::DeviceTeleopLan::SetRobotMaxContactWrench]")
        with pytest.raises(ValueError) as e:
            teleop.SetNullSpacePostures(idx=1, ref_positions=[0.0] * 3)
        assert str(e.value).startswith("[tavrel::qov::DeviceTeleopLan::SetNullSpacePostures]")
        with pytest.raises(ValueError):
            first.write(pose, [float("nan")] * 6, acceleration)
    finally:
        teleop.Stop()


def test_faults_inputs_and_indices(device, qov):
    sim, teleop, serials = device
    assert teleop.fault(0) is False and teleop.any_fault() is False
    sim.command(serials[1] + " set digital_input 17 1")
    try:
        assert wait_for(lambda: teleop.digital_inputs(1)[17])
        inputs = teleop.digital_inputs(1)
        assert type(inputs) is list and len(inputs) == qov.kIOPorts
        assert [i for i, v in enumerate(inputs) if v] == [17]
    finally:
        sim.command(serials[1] + " set digital_input 17 0")
    assert teleop.ClearFault() == [True, True]
    for call, name in [(lambda: teleop.fault(2), "fault"), (lambda: teleop.digital_inputs(2), "digital_inputs")]:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "[tavrel::qov::DeviceTeleopLan::%s] Input parameter [idx] is outside the valid range" % name
    with pytest.raises(TypeError):
        teleop.fault(-1)


def test_repr_and_docs(device, qov):
    cls = qov.DeviceTeleopLAN
    assert repr(device[1]) == "<tavrel::qov::DeviceTeleopLAN>"
    first_lines = {
        "__init__": "[Blocking] Create an instance of the control interface.",
        "Init": "[Blocking] Get all robots ready for teleoperation.",
        "Start": "[Blocking] Start the teleoperation control loop.",
        "Stop": "[Blocking] Stop the teleoperation control loop and make all robots hold their pose.",
        "SetRobotMaxContactWrench": "[Non-blocking] Set maximum contact wrench for the specified robot.",
        "SetNullSpacePostures": "[Blocking] Set reference joint positions used in the robot's null-space posture "
                                "control module for the specified robot.",
        "fault": "[Non-blocking] Fault state of the specified robot.",
        "any_fault": "[Non-blocking] Whether any of the connected robots is in fault state.",
        "ClearFault": "[Blocking] Try to clear minor or critical fault of the robot without a power cycle.",
        "digital_inputs": "[Non-blocking] Current reading from all digital input ports (16 on the control box + 2 "
                          "inside the wrist connector) of the specified robot.",
        "instance": "[Non-blocking] Pointer to the underlying mox::Robot instances of the robot.",
    }
    assert [name for name in vars(cls) if not name.startswith("_") or name == "__init__"] == list(first_lines)
    for name, first in first_lines.items():
        assert function_doc(getattr(cls, name)).startswith("\n" + first + "\n"), name
