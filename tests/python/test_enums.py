"""Enumerations, their export to module scope, the constants, the name lists
and the two lookups."""

import pytest


def test_module_scope_exports(qov):
    # Two enumerations share UNKNOWN and two share NONE: the later export wins.
    assert type(qov.UNKNOWN) is qov.CoordType and qov.UNKNOWN == qov.CoordType.UNKNOWN
    assert type(qov.NONE) is qov.TeleopIssueSide
    assert qov.LEADER is qov.TeleopIssueSide.LEADER
    assert qov.Enable is qov.ZeroFTSensor.Enable
    assert qov.HIGH_LATENCY is qov.TeleopIssueCode.HIGH_LATENCY
    assert qov.Role.UNKNOWN.value == 0 and type(qov.Role.UNKNOWN) is qov.Role
    assert type(qov.TeleopIssueCode.NONE) is qov.TeleopIssueCode


@pytest.mark.parametrize(
    "enum,values",
    [
        ("Role", {"UNKNOWN": 0, "LAN_TELEOP": 1, "WAN_TELEOP_LEADER": 2, "WAN_TELEOP_FOLLOWER": 3}),
        ("CoordType", {"UNKNOWN": 0, "TCP": 1, "WORLD": 2}),
        ("ZeroFTSensor", {"Enable": 0, "Disable": 1}),
        ("TeleopIssueLevel", {"INFO": 0, "WARNING": 1, "ERROR": 2}),
        ("TeleopIssueSide", {"NONE": 0, "LEADER": 1, "FOLLOWER": 2, "NETWORK": 3}),
    ],
)
def test_members_in_order(qov, enum, values):
    members = getattr(qov, enum).__members__
    assert list(members) == list(values)
    assert {name: int(member) for name, member in members.items()} == values


def test_plain_enumerations_compare_with_integers(qov):
    assert qov.Role.LAN_TELEOP == 1
    assert qov.CoordType.WORLD == 2
    assert qov.TeleopIssueLevel.ERROR != 2
    assert int(qov.TeleopIssueLevel.ERROR) == 2
    assert qov.TeleopIssueCode.NONE != qov.TeleopIssueSide.NONE
    assert ["a", "b", "c"][qov.TeleopIssueLevel.ERROR] == "c"  # __index__


def test_construction_from_integers(qov):
    with pytest.raises(TypeError):
        qov.Role(-1)
    with pytest.raises(TypeError):
        qov.CoordType(-1)
    for value in (-1, 12):
        code = qov.TeleopIssueCode(value)
        assert int(code) == value
        assert qov.GetTeleopIssueLevel(code) == qov.TeleopIssueLevel.WARNING


def test_enumeration_texts(qov):
    assert repr(qov.Role.LAN_TELEOP) == "<Role.LAN_TELEOP: 1>"
    assert str(qov.TeleopIssueSide.NETWORK) == "TeleopIssueSide.NETWORK"
    assert qov.TeleopIssueSide.NETWORK.name == "NETWORK"
    assert qov.TeleopIssueLevel.__doc__ == (
        "\nHow urgently a teleop issue should be presented to the operator.\n\n\nMembers:\n\n"
        "  INFO : \nAdvisory. Motion is still possible.\n\n\n"
        "  WARNING : \nMotion is restricted.\n\n\n"
        "  ERROR : \nTeleop was disengaged, stopped, or the robot needs recovery.\n"
    )
    # Members without a doc show their name alone.
    assert qov.ZeroFTSensor.__doc__ == "\nSensor calibration options.\n\n\nMembers:\n\n  Enable\n\n  Disable"


@pytest.mark.parametrize(
    "text,expected",
    [("TCP", "TCP"), ("WORLD", "WORLD"), ("tcp", "UNKNOWN"), ("TCP ", "UNKNOWN"), ("", "UNKNOWN"),
     ("UNKNOWN", "UNKNOWN"), ("WORLD\0", "UNKNOWN")],
)
def test_get_coord_type(qov, text, expected):
    assert qov.GetCoordType(text) == getattr(qov.CoordType, expected)


def test_get_coord_type_uses_the_native_table(qov):
    saved = list(qov.CoordTypeStr)
    qov.CoordTypeStr.clear()
    try:
        assert qov.GetCoordType("TCP") == qov.CoordType.TCP
    finally:
        qov.CoordTypeStr.extend(saved)
    found = qov.GetCoordType("TCP")
    assert found == qov.CoordType.TCP and hash(found) == hash(qov.CoordType.TCP)
    assert found is not qov.CoordType.TCP


@pytest.mark.parametrize(
    "code,level",
    [("NONE", "INFO"), ("JOINT_LIMIT", "WARNING"), ("SINGULARITY", "WARNING"),
     ("HIGH_JOINT_VELOCITY", "WARNING"), ("HIGH_LATENCY", "ERROR"), ("NETWORK_DISCONNECTED", "ERROR"),
     ("CLOCK_MISMATCH", "ERROR"), ("ROBOT_FAULT", "ERROR"), ("ROBOT_NOT_OPERATIONAL", "ERROR"),
     ("CONTROL_MODE_MISMATCH", "ERROR")],
)
def test_get_teleop_issue_level(qov, code, level):
    assert qov.GetTeleopIssueLevel(code=getattr(qov.TeleopIssueCode, code)) == getattr(qov.TeleopIssueLevel, level)


def test_constants(qov):
    assert [(type(v), v) for v in (qov.kCartDoF, qov.kPoseSize, qov.kIOPorts, qov.kMaxRobotPairsNum)] == [
        (int, 6), (int, 7), (int, 18), (int, 2)]
    assert type(qov.kMaxWrenchFeedbackScale) is float and qov.kMaxWrenchFeedbackScale == 3.0


def test_name_lists(qov):
    assert qov.RoleTypeStr == ["UNKNOWN", "LAN_TELEOP", "WAN_TELEOP_LEADER", "WAN_TELEOP_FOLLOWER"]
    assert qov.CoordTypeStr == ["UNKNOWN", "TCP", "WORLD"]
    assert qov.TeleopIssueLevelStr == ["INFO", "WARNING", "ERROR"]
    assert qov.TeleopIssueSideStr == ["NONE", "LEADER", "FOLLOWER", "NETWORK"]
    assert len(qov.TeleopIssueCodeStr) == 10
    assert qov.TeleopIssueCodeStr == list(qov.TeleopIssueCode.__members__)
    assert qov.TeleopIssueCodeStr[qov.TeleopIssueCode.ROBOT_FAULT] == "ROBOT_FAULT"
