"""TransparentCartesianTeleopLAN from Python against the simulator: one
simulator process and one teleoperation object serve the file."""

import gc
import sys
import threading
import time

import pytest

from conftest import construct, function_doc, function_docs, let_go, shared_by_module, wait_for
from simulator import SLOW_BUILD, Simulator, unique_serial

# A bent arm, far from a stretched elbow, the joint limits and the folded posture.
START_JOINTS = "0 -0.4 0 1.8 0 0.8 0"
IDX_TEXT = "[tavrel::qov::TransparentCartesianTeleopLAN] Input parameter [idx] is outside the valid range"


@pytest.fixture(scope="module")
def lan(qov):
    leader, follower = unique_serial("L"), unique_serial("F")
    with Simulator([leader, follower]) as sim:
        for sn in (leader, follower):
            sim.command(sn + " ready")
            sim.command(sn + " joints " + START_JOINTS)
        shared, owned = shared_by_module(
            sim, construct(lambda: qov.TransparentCartesianTeleopLAN([(leader, follower)], ["127.0.0.1"])), leader,
            follower)
        yield shared
        let_go(shared, owned)


@pytest.fixture
def stopped_pair(lan):
    """The pair stopped again after the test, whatever it left running."""
    yield lan
    lan[1].Stop()


def test_too_many_pairs_refused_before_any_robot(qov):
    pairs = [("Kappa2-A1", "Kappa2-B1"), ("Kappa2-A2", "Kappa2-B2"), ("Kappa2-A3", "Kappa2-B3")]
    with pytest.raises(ValueError) as e:
        qov.TransparentCartesianTeleopLAN(pairs)
    assert str(e.value) == (
        "[tavrel::qov::TransparentCartesianTeleopLAN] size of robot_pairs_sn is: 3, "
        "exceeds the allowed robot pairs: 2")


def test_one_robot_in_two_places_refused_before_any_robot(qov):
    pairs = [("Kappa2-A1", "Kappa2-B1"), ("Kappa2_B1", "Kappa2-C1")]
    with pytest.raises(ValueError) as e:
        qov.TransparentCartesianTeleopLAN(pairs)
    assert str(e.value) == (
        "[tavrel::qov::TransparentCartesianTeleopLAN] Robot [Kappa2-B1] appears more than once in robot_pairs_sn, "
        "one robot cannot take two places")


def test_calls_before_init_and_start_are_refused(lan, qov):
    sim, teleop, _, _ = lan
    teleop.Stop()
    with pytest.raises(RuntimeError) as e:
        teleop.Start()
    assert str(e.value) == (
        "[tavrel::qov::TransparentCartesianTeleopLAN::Start] Initialization sequence has not been triggered yet")
    with pytest.raises(RuntimeError) as e:
        teleop.Engage(0, True)
    assert str(e.value) == "[tavrel::qov::TransparentCartesianTeleopLAN::Engage] Start has not been triggered yet"
    assert teleop.stopped(0)


def test_lifecycle_streams_the_robots_and_reports_status(stopped_pair, qov):
    sim, teleop, leader, follower = stopped_pair
    teleop.Init(zero_ft_sensor=qov.ZeroFTSensor.Disable)
    status = teleop.GetTeleopStatus(0)
    assert (status.initialized, status.started, status.stopped) == (True, False, True)
    sim.command(leader + " clear_records")
    sim.command(follower + " clear_records")
    teleop.Start()
    assert not teleop.stopped(0)
    teleop.Engage(idx=0, engaged=True)
    # Every started cycle commands both robots.
    assert wait_for(lambda: sim.motion_count(leader) > 100 and sim.motion_count(follower) > 100)
    status = teleop.GetTeleopStatus(0)
    assert type(status) is qov.TeleopStatus
    assert (status.initialized, status.started, status.engaged, status.stopped, status.fault) == (
        True, True, True, False, False)
    assert status.primary.code == qov.TeleopIssueCode.NONE and status.issues == []
    with pytest.raises(RuntimeError) as e:
        teleop.HomeAll()
    assert str(e.value) == ("[tavrel::qov::TransparentCartesianTeleopLAN::HomeAll] Cannot home robots while "
                            "teleoperation is running, please call Stop() first")
    teleop.StopWithIdx(0)
    assert teleop.stopped(0)
    # Nothing follows Stop. A starved simulator may still take in commands
    # sent before it, in any number: once nothing has come for a second the
    # stream has ended, and it stays so (a loop still running never gets there).
    seen = [sim.motion_count(follower), time.monotonic()]

    def quiet_for_a_second():
        count = sim.motion_count(follower)
        if count != seen[0]:
            seen[:] = [count, time.monotonic()]
        return time.monotonic() - seen[1] >= 1.0

    # Looked at five times a second: each look has the simulator list every command.
    assert wait_for(quiet_for_a_second, timeout=10.0 * SLOW_BUILD, interval=0.2), "commands kept coming after Stop"
    time.sleep(0.2)
    assert sim.motion_count(follower) == seen[0]


def test_settings_checked_by_the_native_side(stopped_pair, qov):
    sim, teleop, _, _ = stopped_pair
    teleop.InitWithIdx(0, True, qov.ZeroFTSensor.Disable)
    teleop.StartWithIdx(0)
    teleop.SetWrenchFeedbackScalingFactor(0)  # the default, 1.0
    teleop.SetWrenchFeedbackScalingFactor(0, factor=qov.kMaxWrenchFeedbackScale)
    for factor in (3.5, -0.1, float("nan")):
        with pytest.raises(ValueError) as e:
            teleop.SetWrenchFeedbackScalingFactor(0, factor)
        assert str(e.value).startswith("[tavrel::qov::TransparentCartesianTeleopLAN::SetWrenchFeedbackScalingFactor]"
                                       " Input scale outside the valid range (0 ~ ")
    teleop.SetRepulsiveForce(0, (1.0, 2.0, 3.0))  # any sequence of three; World frame by default
    with pytest.raises(ValueError):
        teleop.SetRepulsiveForce(0, [float("inf"), 0, 0], in_world=False)
    # Each overload of SetFollowerCartStiff is told apart by its own range check.
    scale_text = "[tavrel::qov::TransparentCartesianTeleopLAN::SetFollowerCartStiff] Input scale outside"
    k_x_text = "[tavrel::qov::SetFollowerCartStiff] Input parameter [K_x] contains value outside the valid range"
    for call, text in [
        (lambda: teleop.SetFollowerCartStiff(0, 1.5), scale_text),
        (lambda: teleop.SetFollowerCartStiff(0, 2), scale_text),
        (lambda: teleop.SetFollowerCartStiff(0, [1e9] * 6), k_x_text),
        (lambda: teleop.SetFollowerCartStiff(0, K_x=(1e9, 0, 0, 0, 0, 0)), k_x_text),
    ]:
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value).startswith(text)
    teleop.SetFollowerCartStiff(0, 0.5)
    teleop.SetFollowerCartStiff(0, [0.0] * 6)
    teleop.SetLeaderMaxContactWrench(0, [50, 50, 50, 10, 10, 10])
    with pytest.raises(ValueError) as e:
        teleop.SetFollowerMaxContactWrench(0, [-1, 50, 50, 10, 10, 10])
    assert str(e.value).startswith("[tavrel::qov::TransparentCartesianTeleopLAN::SetFollowerMaxContactWrench]")
    with pytest.raises(ValueError) as e:
        teleop.SetFollowerNullSpacePosture(0, [0.0] * 6)
    assert str(e.value).startswith("[tavrel::qov::TransparentCartesianTeleopLAN::SetFollowerNullSpacePosture]")


@pytest.mark.parametrize(
    "call",
    [
        lambda t: t.stopped(-1),
        lambda t: t.stopped(1.0),
        lambda t: t.stopped(2 ** 32),
        lambda t: t.SetRepulsiveForce(0, [1.0, 2.0]),
        lambda t: t.SetLeaderMaxContactWrench(0, [1.0] * 5),
        lambda t: t.SetFollowerCartStiff(0, [1.0] * 5),
        lambda t: t.Init(zero_ft_sensor=1),
        lambda t: t.SetAxisLockCmd(0, None),
        lambda t: t.ClearFault(-1),
    ],
    ids=["negative idx", "float idx", "idx too large", "short force", "short wrench", "short stiffness",
         "int for enum", "None for record", "negative timeout"],
)
def test_unconvertible_arguments(lan, call):
    with pytest.raises(TypeError):
        call(lan[1])


@pytest.mark.parametrize(
    "call",
    [lambda t: t.stopped(2), lambda t: t.fault(1), lambda t: t.digital_inputs(7), lambda t: t.Engage(1, True),
     lambda t: t.GetTeleopStatus(1), lambda t: t.GetAxisLockState(1)],
    ids=["stopped", "fault", "digital_inputs", "Engage", "GetTeleopStatus", "GetAxisLockState"],
)
def test_index_outside_the_pairs(lan, call):
    with pytest.raises(ValueError) as e:
        call(lan[1])
    assert str(e.value) == IDX_TEXT


def test_faults_and_inputs(lan, qov):
    sim, teleop, leader, follower = lan
    assert teleop.fault(0) == (False, False)
    assert teleop.any_fault() is False
    sim.command(follower + " set digital_input 3 1")
    try:
        assert wait_for(lambda: teleop.digital_inputs(0)[1][3])
        leader_inputs, follower_inputs = teleop.digital_inputs(0)
        assert len(leader_inputs) == len(follower_inputs) == qov.kIOPorts
        assert all(type(v) is bool for v in leader_inputs + follower_inputs)
        assert not any(leader_inputs)
        assert [i for i, v in enumerate(follower_inputs) if v] == [3]
    finally:
        sim.command(follower + " set digital_input 3 0")
    assert teleop.ClearFault() == [(True, True)]


def test_axis_lock_state_is_a_copy(lan, qov):
    _, teleop, _, _ = lan
    cmd = qov.AxisLock()
    cmd.coord = qov.CoordType.WORLD
    cmd.lock_trans_axis = [True, False, True]
    teleop.SetAxisLockCmd(0, cmd)
    state = teleop.GetAxisLockState(0)
    assert (state.coord, state.lock_trans_axis, state.lock_ori_axis) == (
        qov.CoordType.WORLD, [True, False, True], [False, False, False])
    state.lock_ori_axis = [True, True, True]
    assert teleop.GetAxisLockState(0).lock_ori_axis == [False, False, False]
    teleop.SetAxisLockCmd(0, qov.AxisLock())
    assert teleop.GetAxisLockState(0).coord == qov.CoordType.UNKNOWN


def test_blocking_call_holds_the_interpreter_lock(stopped_pair):
    """While HomeAll waits for the arms, no other Python thread runs."""
    sim, teleop, leader, follower = stopped_pair
    for sn in (leader, follower):
        sim.command(sn + " joints 0 -0.4 0 1.8 0 0.8 1.5")  # 1.5 rad from home at 1 rad/s
    ticks = [0]
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks[0] += 1
            time.sleep(0.0005)

    # A thread that has waited a switch interval for the interpreter lock
    # makes its holder hand it over at the next step, also in the few steps
    # around the call, and how many ticks it then makes before this thread
    # runs again is up to the scheduler. With an interval longer than the
    # test the lock changes hands only where it is released, so a tick
    # counted below was made while the call had let it go. No collection
    # either: a finalizer may release the lock.
    interval = sys.getswitchinterval()
    collecting = gc.isenabled()
    sys.setswitchinterval(3600.0)
    thread = threading.Thread(target=tick)
    thread.start()
    try:
        assert wait_for(lambda: ticks[0] > 20)
        gc.disable()
        before = ticks[0]
        teleop.HomeAll()
        during = ticks[0] - before
        # The thread was alive through the call, waiting for the lock.
        assert wait_for(lambda: ticks[0] > before + during + 20)
    finally:
        done.set()
        thread.join()
        sys.setswitchinterval(interval)
        if collecting:
            gc.enable()
        for sn in (leader, follower):
            sim.command(sn + " joints " + START_JOINTS)
    assert during == 0


def test_repr_and_docs(lan, qov):
    cls = qov.TransparentCartesianTeleopLAN
    assert repr(lan[1]) == str(lan[1]) == "<tavrel::qov::TransparentCartesianTeleopLAN>"
    assert cls.__doc__ is None
    first_lines = {
        "__init__": "[Blocking] Create an instance of the control interface.",
        "digital_inputs": "[Non-blocking] Current reading from all digital input ports (16 on the control box + 2 "
                          "inside the wrist connector) of the specified robot pair.",
        "fault": "[Non-blocking] Fault state of the specified robot pair.",
        "any_fault": "[Non-blocking] Whether any of the connected robots is in fault state.",
        "stopped": "[Non-blocking] Whether teleop process has stopped.",
        "instances": "[Non-blocking] Pointers to the underlying mox::Robot instances of the robot pair.",
        "Init": "[Blocking] Get all robots ready for teleoperation.",
        "Start": "[Non-blocking] Start the teleoperation control loop for all robot pairs.",
        "Stop": "[Blocking] Stop the teleoperation control loop and make all robots hold their pose.",
        "HomeAll": "[Blocking] Move all connected robots to their home posture simultaneously.",
        "InitWithIdx": "[Blocking] Get connected robot in specified pair ready for teleoperation.",
        "StartWithIdx": "[Non-blocking] Start the teleoperation control loop for the specified robot pair.",
        "StopWithIdx": "[Blocking] Stop the teleoperation control loop and make robot hold their pose for "
                       "specified robot pair.",
        "Engage": "[Non-blocking] Engage/disengage the leader and follower robot.",
        "SetRepulsiveForce": "[Non-blocking] Set the repulsive force in World or Tcp frame of the follower robot.",
        "SetWrenchFeedbackScalingFactor": "[Non-blocking] Set the wrench feedback scaling factor.",
        "SetAxisLockCmd": "[Non-blocking] Set the leader robot axis locking command.",
        "GetTeleopStatus": "[Non-blocking] Query why teleoperation is restricted, paused, or stopped, and what the "
                           "operator should do next.",
        "GetAxisLockState": "[Non-blocking] Get the leader robot axis locking status.",
        "SetLeaderNullSpacePosture": "[Blocking] Set reference joint positions used in the robot's null-space "
                                     "posture control module for the specified leader robot.",
        "SetFollowerNullSpacePosture": "[Blocking] Set reference joint positions used in the robot's null-space "
                                       "posture control module for the specified follower robot.",
        "SetFollowerMaxContactWrench": "[Non-blocking] Set maximum contact wrench for the follower robot of "
                                       "specified robot pair.",
        "SetLeaderMaxContactWrench": "[Non-blocking] Set maximum contact wrench for the leader robot of specified "
                                     "robot pair.",
        "ClearFault": "[Blocking] Try to clear minor or critical fault of the robot without a power cycle.",
    }
    registered = list(first_lines)
    registered.insert(registered.index("ClearFault"), "SetFollowerCartStiff")
    assert [name for name in vars(cls) if not name.startswith("_") or name == "__init__"] == registered
    for name, first in first_lines.items():
        doc = function_doc(getattr(cls, name))
        assert doc.startswith("\n" + first + "\n") and doc.endswith("\n"), name
    # The scale form is registered, and so tried, first.
    scale_doc, k_x_doc = function_docs(cls.SetFollowerCartStiff)
    assert scale_doc.startswith("\n[Blocking] Set stiffness of the Cartesian motion controller of the follower "
                                "robot in specified robot pair.\n")
    assert k_x_doc.startswith("\n[Blocking] Set stiffness of the follower robot's Cartesian motion controller.\n")
    stiff = cls.SetFollowerCartStiff.__doc__
    assert stiff.index("stiff_scale: float") < stiff.index("K_x: ")
    assert "This index is the same as the index of the constructor parameter robot_pairs_sn." in (
        " ".join(function_doc(cls.Engage).split()))
