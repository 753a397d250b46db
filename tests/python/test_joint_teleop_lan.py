"""JointTeleopLAN from Python against the simulator."""

import pytest

from conftest import construct, function_doc, let_go, shared_by_module, wait_for
from simulator import Simulator, unique_serial

START = [0.0, -0.4, 0.0, 1.2, 0.0, 0.8, 0.0]
START_TEXT = " ".join(str(v) for v in START)


@pytest.fixture(scope="module")
def joint(qov):
    leader, follower = unique_serial("JL"), unique_serial("JF")
    with Simulator([leader, follower]) as sim:
        for sn in (leader, follower):
            sim.command(sn + " ready")
            sim.command(sn + " joints " + START_TEXT)
        shared, owned = shared_by_module(
            sim, construct(lambda: qov.JointTeleopLAN([(leader, follower)], ["127.0.0.1"])), leader, follower)
        yield shared
        let_go(shared, owned)


def impedance(sim, sn, part):
    """"K" (stiffness) or "Z" (damping ratios) of the joint impedance the robot was given."""
    for item in sim.value(sn, "joint_impedance", "IMPEDANCE").split():
        if item.startswith(part + "="):
            return [float(v) for v in item[len(part) + 1:].split(",") if v]
    return []


def test_start_needs_init_and_synced_pairs(joint):
    sim, teleop, _, _ = joint
    teleop.Stop()
    with pytest.raises(RuntimeError) as e:
        teleop.Start()
    assert str(e.value) == "[tavrel::qov::JointTeleopLAN::Start] Initialization sequence has not been triggered yet"
    with pytest.raises(RuntimeError) as e:
        teleop.SyncPose(0)
    assert str(e.value) == ("[tavrel::qov::JointTeleopLAN::SyncPose] Initialization sequence has not been "
                            "triggered yet")
    teleop.Init()
    with pytest.raises(RuntimeError) as e:
        teleop.Start()
    assert str(e.value) == "[tavrel::qov::JointTeleopLAN::Start] Pose of robot pair [0] has not been synced yet"
    with pytest.raises(ValueError) as e:
        teleop.SyncPose(0, [0.0] * 6)
    assert str(e.value) == ("[tavrel::qov::JointTeleopLAN::SyncPose] Size of input vector [sync_positions] does "
                            "not match robot DoF")
    with pytest.raises(RuntimeError) as e:
        teleop.SetJointImpedance(0, [0.5] * 7)
    assert str(e.value) == ("[tavrel::qov::JointTeleopLAN::SetJointImpedance] Teleoperation control loop is not "
                            "started yet")


def test_pair_runs_with_settings_from_python(joint):
    sim, teleop, leader, follower = joint
    teleop.Init()
    teleop.SyncPose(0)  # the follower moves to the leader's joints
    teleop.Start()
    try:
        with pytest.raises(RuntimeError) as e:
            teleop.HomeAll()
        assert str(e.value) == ("[tavrel::qov::JointTeleopLAN::HomeAll] Cannot home robots while teleoperation is "
                                "running, please call Stop() first")
        teleop.Activate(0, True)
        teleop.SetSoftLimit(0, zone_degrees=5)
        teleop.SetInertiaShaping(0, [(True, 0.5)] * 7)
        teleop.SetJointImpedance(0, [0.5] * 7)  # the seven default damping ratios of 0.7
        assert wait_for(lambda: impedance(sim, follower, "Z") == pytest.approx([0.7] * 7))
        with pytest.raises(ValueError) as e:
            teleop.SetJointImpedance(0, [1.5] * 7)
        assert str(e.value) == ("[tavrel::qov::JointTeleopLAN::SetJointImpedance] Input parameter [K_q_ratio] "
                                "contains value outside the valid range")
        with pytest.raises(ValueError) as e:
            teleop.SetInertiaShaping(0, [(True, 0.0)] * 7)
        assert str(e.value) == ("[tavrel::qov::JointTeleopLAN::SetInertiaShaping] Input parameter "
                                "[shaped_joint_inertia] contains value outside the valid range")
        with pytest.raises(TypeError):
            teleop.SetInertiaShaping(0, [0.5] * 7)
        count = sim.motion_count(follower)
        assert wait_for(lambda: sim.motion_count(follower) > count + 100)
    finally:
        teleop.Stop()
    with pytest.raises(RuntimeError):  # Init and SyncPose are needed again
        teleop.Start()


def test_queries(joint, qov):
    sim, teleop, leader, follower = joint
    assert teleop.DoF(0) == 7 and type(teleop.DoF(0)) is int
    assert teleop.fault(0) == (False, False) and teleop.any_fault() is False
    leader_inputs, follower_inputs = teleop.digital_inputs(0)
    assert len(leader_inputs) == len(follower_inputs) == qov.kIOPorts
    assert teleop.ClearFault() == [(True, True)]
    for call, name in [(lambda: teleop.DoF(9), "DoF"), (lambda: teleop.fault(1), "fault"),
                       (lambda: teleop.Activate(1, True), "Activate")]:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == "[tavrel::qov::JointTeleopLAN::%s] Input parameter [idx] is outside the valid range" % name
    with pytest.raises(TypeError):
        teleop.SetSoftLimit(0, "5")


def test_repr_and_docs(joint, qov):
    cls = qov.JointTeleopLAN
    assert repr(joint[1]) == "<tavrel::qov::JointTeleopLAN>"
    first_lines = {
        "__init__": "[Blocking] Create an instance of the control interface.",
        "Init": "[Blocking] Get all robots ready for teleoperation.",
        "SyncPose": "[Blocking] Sync pose of the specified robot pair.",
        "Start": "[Blocking] Start the teleoperation control loop.",
        "Stop": "[Blocking] Stop the teleoperation control loop and make all robots hold their pose.",
        "HomeAll": "[Blocking] Move all connected robots to their home posture simultaneously.",
        "Activate": "[Non-blocking] Activate/deactivate teleoperation for the specified robot pair.",
        "SetSoftLimit": "[Non-blocking] Set the size of soft limit zone on both sides of all joints for the "
                        "specified robot pair.",
        "SetJointImpedance": "[Blocking] Set joint impedance properties for the specified robot pair.",
        "SetInertiaShaping": "[Non-blocking] Set joint inertia shaping for the specified robot pair.",
        "DoF": "Joint-space degrees of freedom of both robots in the specified robot pair.",
        "fault": "[Non-blocking] Fault state of the specified robot pair.",
        "any_fault": "[Non-blocking] Whether any of the connected robots is in fault state.",
        "ClearFault": "[Blocking] Try to clear minor or critical fault of the robot without a power cycle.",
        "digital_inputs": "[Non-blocking] Current reading from all digital input ports (16 on the control box + 2 "
                          "inside the wrist connector) of the specified robot pair.",
        "instances": "[Non-blocking] Pointers to the underlying mox::Robot instances of the robot pair.",
    }
    assert [name for name in vars(cls) if not name.startswith("_") or name == "__init__"] == list(first_lines)
    for name, first in first_lines.items():
        assert function_doc(getattr(cls, name)).startswith("\n" + first + "\n"), name
    # The default damping ratios: seven, whatever the pair's joint count.
    assert "Z_q: " in cls.SetJointImpedance.__doc__
    assert "= [0.7, 0.7, 0.7, 0.7, 0.7, 0.7, 0.7]" in cls.SetJointImpedance.__doc__
