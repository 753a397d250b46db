"""TransparentCartesianTeleopWAN from Python: two sites as two processes over
loopback TCP. The leader's site is this process and listens; the follower's
site is a child process (wan_site.py) and connects. Both drive arms of one
simulator."""

import os
import socket
import sys

import pytest

from conftest import HERE, construct, function_doc, let_go, reading_when, shared_by_module, wait_for
from simulator import SLOW_BUILD, LineChild, Simulator, unique_serial

START_JOINTS = "0 -0.4 0 1.2 0 0.8 0"
TAG = "[tavrel::qov::TransparentCartesianTeleopWAN]"
IDX_TEXT = TAG + " Input parameter [idx] is outside the valid range"


# Ports handed out by free_port, held until the process ends.
_held_ports = []


def free_port():
    """A port for the leader site's listener. The site listens on the
    wildcard address, where a port free on loopback may still be taken on
    another, and parallel tests bind and connect all the time: a port picked
    and let go can be gone before the site listens on it. So the pick is made
    on the wildcard address and stays bound, with address reuse but never
    listening. The site's listener, which asks for reuse too, still gets it;
    no other bind, pick or outgoing connection can."""
    s = socket.socket()
    s.bind(("0.0.0.0", 0))
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    _held_ports.append(s)
    return s.getsockname()[1]


def site_config(qov, server, port):
    cfg = qov.NetworkCfgStd()
    cfg.is_tcp_server = server
    cfg.public_ipv4_address = "127.0.0.1"
    cfg.listening_port = port
    cfg.lan_interface_whitelist = ["127.0.0.1"]
    return cfg


class FollowerSite(LineChild):
    def __init__(self, leader_sn, follower_sn, port):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join([HERE, env.get("PYTHONPATH", "")])
        super().__init__([sys.executable, os.path.join(HERE, "wan_site.py"), "--leader", leader_sn, "--follower",
                          follower_sn, "--role", "follower", "--server", "0", "--port", str(port)],
                         start_timeout=120.0 * SLOW_BUILD, answer_timeout=60.0 * SLOW_BUILD, env=env,
                         quit_timeout=20.0 * SLOW_BUILD)

    def status(self):
        lines = self.command("status")
        fields = dict(item.split("=", 1) for item in lines[0].split()[1:])
        return fields, [tuple(line.split()[1:]) for line in lines[1:]]


@pytest.fixture(scope="module")
def sites(qov):
    leader_sn, follower_sn = unique_serial("WL"), unique_serial("WF")
    with Simulator([leader_sn, follower_sn]) as sim:
        for sn in (leader_sn, follower_sn):
            sim.command(sn + " ready")
            sim.command(sn + " joints " + START_JOINTS)
        port = free_port()
        leader = construct(lambda: qov.TransparentCartesianTeleopWAN(
            [(leader_sn, follower_sn)], qov.Role.WAN_TELEOP_LEADER, site_config(qov, True, port), verbose=False))
        follower = FollowerSite(leader_sn, follower_sn, port)
        shared, owned = shared_by_module(sim, leader, follower, leader_sn, follower_sn)
        del leader
        try:
            assert wait_for(lambda: shared[1].CheckTeleopConnectionLatency(0)[0], timeout=60), "the sites never linked"
            yield shared
        finally:
            follower.close()
            let_go(shared, owned)


def test_arguments_refused_before_any_session_or_robot(qov):
    pairs = [("Kappa2-A1", "Kappa2-B1")]
    with pytest.raises(ValueError) as e:
        qov.TransparentCartesianTeleopWAN(pairs * 3, qov.Role.WAN_TELEOP_LEADER)
    assert str(e.value) == TAG + " size of robot_pairs_sn is: 3, exceeds the allowed robot pairs: 2"
    # The default settings name no peer: refused, so a site never connects by default.
    with pytest.raises(ValueError) as e:
        qov.TransparentCartesianTeleopWAN(pairs, qov.Role.WAN_TELEOP_LEADER)
    assert str(e.value).startswith(TAG)
    with pytest.raises(TypeError):
        qov.TransparentCartesianTeleopWAN(pairs, 2)  # a plain integer is no Role


def test_two_sites_teleoperate(sites, qov):
    sim, leader, follower, leader_sn, follower_sn = sites
    with pytest.raises(RuntimeError) as e:
        leader.Start()
    assert str(e.value) == ("[tavrel::qov::TransparentCartesianTeleopWAN::Start] Initialization sequence has not "
                            "been triggered yet")
    leader.Init(zero_ft_sensor=qov.ZeroFTSensor.Disable)
    leader.Start()
    assert follower.command("init") == [] and follower.command("start") == []
    try:
        leader.Engage(0, True)
        for sn in (leader_sn, follower_sn):
            sim.command(sn + " clear_records")
        # Each site streams its own arm.
        assert wait_for(lambda: sim.motion_count(leader_sn) > 100 and sim.motion_count(follower_sn) > 100,
                        timeout=30)
        # A loaded machine can hold one record back past the link's limits for
        # a moment: each side's state is waited for, not sampled once.
        status = reading_when(lambda: leader.GetTeleopStatus(0), lambda s: s.engaged)
        assert (status.initialized, status.started, status.engaged, status.stopped) == (True, True, True, False)
        assert status.latency_threshold_ms == 200.0 and status.latency_ms >= 0.0
        connected, latency_ms = reading_when(lambda: leader.CheckTeleopConnectionLatency(0),
                                             lambda r: r[0] is True and 0.0 <= r[1] <= 200.0)
        assert connected is True and 0.0 <= latency_ms <= 200.0
        fields, _ = reading_when(follower.status, lambda r: r[0]["connected"] == "1")
        assert (fields["started"], fields["connected"]) == ("1", "1")

        # Leader-only operations refused on the follower's site.
        assert follower.command("engage") == [
            "RAISED RuntimeError: [tavrel::qov::TransparentCartesianTeleopWAN::Engage] Current role is not 'leader' !"]
        assert follower.command("lock_axes") == [
            "RAISED RuntimeError: [tavrel::qov::TransparentCartesianTeleopWAN::SetAxisLockCmd] Current role: "
            "WAN_TELEOP_FOLLOWER, expected role: WAN_TELEOP_LEADER"]
        assert follower.command("role") == ["ROLE WAN_TELEOP_FOLLOWER"]

        # Settings, checked by the native side.
        # The status takes the limit over at the pair's next cycle.
        leader.SetTeleopLatencyLimit(0, threshold_ms=150)
        assert wait_for(lambda: leader.GetTeleopStatus(0).latency_threshold_ms == 150.0)
        leader.SetTeleopLatencyLimit(0)
        assert wait_for(lambda: leader.GetTeleopStatus(0).latency_threshold_ms == 200.0)
        for threshold in (400.0, -1.0, float("nan")):
            with pytest.raises(ValueError):
                leader.SetTeleopLatencyLimit(0, threshold)
        leader.SetMaxContactWrench(0, (50, 50, 50, 10, 10, 10))
        with pytest.raises(ValueError):
            leader.SetMaxContactWrench(0, [-1, 50, 50, 10, 10, 10])
        with pytest.raises(ValueError) as e:
            leader.SetNullSpacePosture(0, [0.0] * 3)
        assert str(e.value).startswith("[tavrel::qov::TransparentCartesianTeleopWAN::SetNullSpacePosture]")
    finally:
        leader.Engage(0, False)
        leader.Stop()
        follower.command("stop")
    assert leader.stopped(0)
    with pytest.raises(RuntimeError):
        leader.Engage(0, True)


def test_queries_and_conversions(sites, qov):
    _, leader, _, leader_sn, follower_sn = sites
    role = leader.role()
    assert role == qov.Role.WAN_TELEOP_LEADER and role is not qov.Role.WAN_TELEOP_LEADER
    assert leader.robot_pair_sn(0) == (leader_sn, follower_sn)
    inputs = leader.digital_inputs(0)
    assert type(inputs) is list and len(inputs) == qov.kIOPorts and not any(inputs)
    assert leader.fault(0) is False
    assert leader.ClearFault() == [True]
    for call in (lambda: leader.stopped(5), lambda: leader.fault(1), lambda: leader.GetTeleopStatus(1),
                 lambda: leader.CheckTeleopConnectionLatency(1)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == IDX_TEXT
    for call in (lambda: leader.stopped(-1), lambda: leader.SetMaxContactWrench(0, [1.0, 2.0, 3.0]),
                 lambda: leader.Init(zero_ft_sensor=1), lambda: leader.SetAxisLockCmd(0, None)):
        with pytest.raises(TypeError):
            call()
    # The lock state read back is a copy.
    cmd = qov.AxisLock()
    cmd.coord = qov.CoordType.TCP
    cmd.lock_ori_axis = [False, True, False]
    leader.SetAxisLockCmd(0, cmd)
    state = leader.GetAxisLockState(0)
    assert (state.coord, state.lock_trans_axis, state.lock_ori_axis) == (
        qov.CoordType.TCP, [False, False, False], [False, True, False])
    state.lock_trans_axis = [True, True, True]
    assert leader.GetAxisLockState(0).lock_trans_axis == [False, False, False]
    leader.SetAxisLockCmd(0, qov.AxisLock())


def test_repr_and_docs(sites, qov):
    cls = qov.TransparentCartesianTeleopWAN
    assert repr(sites[1]) == "<tavrel::qov::TransparentCartesianTeleopWAN>"
    assert cls.__doc__ is None
    assert "network_cfg: tavrelqov.NetworkCfgStd = <tavrel::qov::NetworkCfgStd>" in cls.__init__.__doc__
    first_lines = {
        "__init__": "[Blocking] Create an instance of the control interface over a TCP peer-to-peer connection.",
        "CheckTeleopConnectionLatency": "[Non-blocking] Non-blocking check of TCP connection status and average "
                                        "message latency.",
        "fault": "[Non-blocking] Whether the current role is in fault state.",
        "digital_inputs": "[Non-blocking] Current reading from all digital input ports (16 on the control box + 2 "
                          "inside the wrist connector) of the current role in specified robot pair.",
        "role": "[Non-blocking] Role of this teleop instance.",
        "robot_pair_sn": "[Non-blocking] Serial number pair (leader_sn, follower_sn) of the specified robot pair.",
        "stopped": "[Non-blocking] Whether teleop process has stopped.",
        "instance": "[Non-blocking] Pointer to the underlying mox::Robot instance of the current role.",
        "Init": "[Blocking] Get current role ready for teleoperation.",
        "Start": "[Non-blocking] Start the teleoperation control loop for current roles (leaders or followers) "
                 "specified with 'role' in constructor.",
        "Stop": "[Blocking] Stop the teleoperation control loop and make all robots hold their pose.",
        "HomeAll": "[Blocking] Move all connected robots of the current role to their home posture simultaneously.",
        "InitWithIdx": "[Blocking] Get current role in specified pair ready for teleoperation.",
        "StartWithIdx": "[Non-blocking] Start the teleoperation control loop for the specified robot pair.",
        "StopWithIdx": "[Blocking] Stop the teleoperation control loop and make robot hold its pose for current "
                       "role in the specified robot pair.",
        "Engage": "[Non-blocking] Engage/disengage the leader and follower robot in the specified robot pair.",
        "SetNullSpacePosture": "[Blocking] Set reference joint positions used in the robot's null-space posture "
                               "control module for the current role in the robot pairs.",
        "SetMaxContactWrench": "[Non-blocking] Set maximum contact wrench for the current role in the robot pairs.",
        "SetTeleopLatencyLimit": "[Non-blocking] Set the maximum acceptable TCP message latency for teleoperation.",
        "SetAxisLockCmd": "[Non-blocking] Set the leader robot axis locking command.",
        "GetTeleopStatus": "[Non-blocking] Query why teleoperation is restricted, paused, or stopped, and what the "
                           "operator should do next.",
        "GetAxisLockState": "[Non-blocking] Get the leader robot axis locking status.",
        "ClearFault": "[Blocking] Try to clear minor or critical fault for current role (leaders or followers) "
                      "without a power cycle.",
    }
    assert [name for name in vars(cls) if not name.startswith("_") or name == "__init__"] == list(first_lines)
    for name, first in first_lines.items():
        assert function_doc(getattr(cls, name)).startswith("\n" + first + "\n"), name


def test_a_vanished_peer_is_reported(sites, qov):
    """Runs last: it ends the follower's site."""
    _, leader, follower, _, _ = sites
    follower.close()

    def network_issues():
        return [(issue.code, issue.side) for issue in leader.GetTeleopStatus(0).issues]

    # The records stop: first a growing latency, then, after a silence, a lost link.
    assert wait_for(lambda: (qov.TeleopIssueCode.NETWORK_DISCONNECTED, qov.TeleopIssueSide.NETWORK)
                    in network_issues(), timeout=30), network_issues()
    assert leader.CheckTeleopConnectionLatency(0)[0] is False
