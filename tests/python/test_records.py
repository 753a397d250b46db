"""The teleoperation records: defaults, field access and its copy/view rules,
MotionControlCmds' read/write/zero, refused assignments, repr texts."""

import gc
import math

import pytest

from conftest import function_doc

DEFAULTS = [
    ("NetworkCfgStd", {"is_tcp_server": False, "public_ipv4_address": "", "listening_port": 0,
                       "lan_interface_whitelist": [], "wan_interface_whitelist": []}),
    ("NetworkCfgPro", {"client_config_file": "", "lan_interface_whitelist": []}),
    ("AxisLock", {"lock_trans_axis": [False] * 3, "lock_ori_axis": [False] * 3}),
    ("TeleopIssue", {"joint_index": 0, "active": False, "motion_locked": False, "forced_disengage": False,
                     "value": 0.0, "threshold": 0.0, "title": "", "description": "", "suggestion": ""}),
    ("TeleopStatus", {"initialized": False, "started": False, "engaged": False, "stopped": True,
                      "fault": False, "motion_restricted": False, "latency_ms": 0.0,
                      "latency_threshold_ms": 0.0, "issues": []}),
]


@pytest.mark.parametrize("name,fields", DEFAULTS, ids=[d[0] for d in DEFAULTS])
def test_defaults(qov, name, fields):
    obj = getattr(qov, name)()
    got = {field: getattr(obj, field) for field in fields}
    assert got == fields
    for field, value in fields.items():
        assert type(got[field]) is type(value), field


def test_enumeration_and_record_defaults(qov):
    assert qov.AxisLock().coord == qov.CoordType.UNKNOWN
    issue = qov.TeleopIssue()
    assert (issue.code, issue.level, issue.side) == (
        qov.TeleopIssueCode.NONE, qov.TeleopIssueLevel.INFO, qov.TeleopIssueSide.NONE)
    assert qov.TeleopStatus().primary.code == qov.TeleopIssueCode.NONE


@pytest.mark.parametrize(
    "name,field,value",
    [
        ("NetworkCfgStd", "is_tcp_server", True),
        ("NetworkCfgStd", "public_ipv4_address", "203.0.113.7"),
        ("NetworkCfgStd", "listening_port", 4294967295),
        ("NetworkCfgStd", "wan_interface_whitelist", ["enp3s0", "wlo1"]),
        ("NetworkCfgPro", "client_config_file", "/opt/creds/client.conf"),
        ("AxisLock", "lock_ori_axis", [False, True, False]),
        ("TeleopIssue", "joint_index", -3),
        ("TeleopIssue", "value", 12.5),
        ("TeleopIssue", "suggestion", "Move the arm ✓"),
        ("TeleopStatus", "latency_ms", -1.0),
    ],
)
def test_fields_read_back_what_was_assigned(qov, name, field, value):
    obj = getattr(qov, name)()
    setattr(obj, field, value)
    assert getattr(obj, field) == value


@pytest.mark.parametrize(
    "name,field,value",
    [
        ("NetworkCfgStd", "listening_port", 1.0),
        ("NetworkCfgStd", "listening_port", -1),
        ("NetworkCfgStd", "listening_port", 4294967296),
        ("NetworkCfgStd", "lan_interface_whitelist", "10.42.0.1"),
        ("AxisLock", "coord", 1),
        ("AxisLock", "lock_trans_axis", [True, False]),
        ("AxisLock", "lock_trans_axis", [True, False, False, True]),
        ("TeleopIssue", "code", 4),
        ("TeleopStatus", "issues", [None]),
        ("TeleopStatus", "primary", None),
    ],
)
def test_refused_assignment_keeps_the_field(qov, name, field, value):
    obj = getattr(qov, name)()
    before = getattr(obj, field)
    with pytest.raises(TypeError):
        setattr(obj, field, value)
    assert repr(getattr(obj, field)) == repr(before)


def test_fields_cannot_be_deleted(qov):
    with pytest.raises(AttributeError):
        del qov.NetworkCfgStd().listening_port


def test_plain_fields_read_as_copies(qov):
    lock = qov.AxisLock()
    trans = lock.lock_trans_axis
    trans[0] = True
    assert lock.lock_trans_axis == [False, False, False]
    lock.lock_trans_axis = [True, False, False]
    assert lock.lock_trans_axis == [True, False, False]
    lock.lock_ori_axis = (False, False, True)  # any sequence of three
    assert lock.lock_ori_axis == [False, False, True]


def test_record_fields_read_as_views_that_keep_the_record(qov):
    status = qov.TeleopStatus()
    primary = status.primary
    primary.title = "Joint limit"
    primary.code = qov.TeleopIssueCode.JOINT_LIMIT
    assert status.primary.title == "Joint limit"
    coord = qov.AxisLock().coord  # the record itself is gone at once
    del status
    gc.collect()
    assert primary.title == "Joint limit"
    assert coord == qov.CoordType.UNKNOWN


def test_issues_read_as_a_new_list_of_copies(qov):
    status = qov.TeleopStatus()
    first, second = qov.TeleopIssue(), qov.TeleopIssue()
    first.title, second.title = "first", "second"
    status.issues = (first, second)
    issues = status.issues
    assert [i.title for i in issues] == ["first", "second"]
    issues.append(qov.TeleopIssue())
    assert len(status.issues) == 2
    # An element read earlier outlives a new assignment of the list.
    status.issues = []
    gc.collect()
    assert issues[1].title == "second"
    first.title = "changed"
    assert status.issues == []


def test_primary_assignment_copies(qov):
    status = qov.TeleopStatus()
    issue = qov.TeleopIssue()
    issue.code = qov.TeleopIssueCode.HIGH_LATENCY
    status.primary = issue
    issue.code = qov.TeleopIssueCode.NONE
    assert status.primary.code == qov.TeleopIssueCode.HIGH_LATENCY


def test_motion_control_cmds_read_write_zero(qov):
    cmds = qov.MotionControlCmds()
    assert cmds.read() == ([0.0] * 7, [0.0] * 6, [0.0] * 6)
    cmds.zero()
    assert cmds.read() == ([0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0], [0.0] * 6, [0.0] * 6)
    # Tuples and ints are taken; floats come back.
    cmds.write(pose=(1, 2, 3, 1, 0, 0, 0), velocity=[1] * 6, acceleration=range(6))
    pose, velocity, acceleration = cmds.read()
    assert pose == [1.0, 2.0, 3.0, 1.0, 0.0, 0.0, 0.0]
    assert all(type(v) is float for v in pose + velocity + acceleration)
    assert acceleration == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]
    pose.clear()  # a new list on every read
    assert len(cmds.read()[0]) == 7


@pytest.mark.parametrize(
    "pose,velocity,acceleration,error,message",
    [
        ([0] * 6, [0] * 5, [0] * 6, RuntimeError, "in_pose must have size kPoseSize"),
        ([0] * 7, [0] * 5, [0] * 7, RuntimeError, "in_velocity must have size kCartDoF"),
        ([0] * 7, [0] * 6, [0] * 7, RuntimeError, "in_acceleration must have size kCartDoF"),
        ([0] * 8, [0] * 6, [0] * 6, RuntimeError, "in_pose must have size kPoseSize"),
        ([0] * 7, [math.inf] + [0] * 5, [0] * 6, ValueError,
         "[tavrel::qov::MotionControlCmds::write] in_velocity contains a non-finite value"),
        ([0] * 7, [0] * 6, [0] * 5 + [math.nan], ValueError,
         "[tavrel::qov::MotionControlCmds::write] in_acceleration contains a non-finite value"),
    ],
)
def test_motion_control_cmds_refused_write_leaves_the_record(qov, pose, velocity, acceleration, error, message):
    cmds = qov.MotionControlCmds()
    cmds.write([1, 2, 3, 1, 0, 0, 0], [1] * 6, [2] * 6)
    before = cmds.read()
    with pytest.raises(error) as e:
        cmds.write(pose, velocity, acceleration)
    assert str(e.value) == message
    assert cmds.read() == before


@pytest.mark.parametrize(
    "name,text",
    [
        ("NetworkCfgStd", "<tavrel::qov::NetworkCfgStd>"),
        ("NetworkCfgPro", "<tavrel::qov::NetworkCfgPro>"),
        ("MotionControlCmds", "<tavrel::qov::MotionControlCmds>"),
        ("AxisLock", "<tavrel::qov::AxisLock>"),
        ("TeleopIssue", "<tavrel::qov::TeleopIssue code=0>"),
        ("TeleopStatus", "<tavrel::qov::TeleopStatus>"),
    ],
)
def test_repr(qov, name, text):
    obj = getattr(qov, name)()
    assert repr(obj) == text
    assert str(obj) == text


def test_issue_repr_shows_its_code(qov):
    issue = qov.TeleopIssue()
    issue.code = qov.TeleopIssueCode.HIGH_LATENCY
    assert repr(issue) == "<tavrel::qov::TeleopIssue code=4>"
    issue.code = qov.TeleopIssueCode(-7)
    assert repr(issue) == "<tavrel::qov::TeleopIssue code=-7>"


@pytest.mark.parametrize(
    "name,field,doc",
    [
        ("NetworkCfgPro", "client_config_file", "Path to client.conf from the QOV Server credential package."),
        ("AxisLock", "coord", "Reference coordinate that the axis to be locked."),
        ("TeleopIssue", "joint_index", "1-based joint index (A1 = 1). 0 if the issue is not joint-specific."),
        ("TeleopStatus", "primary",
         "Highest-priority issue to display. primary.code is NONE when nothing is wrong."),
        ("TeleopStatus", "issues", "All currently active issues. Empty when the system is healthy."),
    ],
)
def test_field_docs(qov, name, field, doc):
    assert getattr(qov, name).__dict__[field].__doc__ == "\n" + doc + "\n"


def test_undocumented_status_fields(qov):
    for field in ("initialized", "started", "stopped", "fault"):
        assert not qov.TeleopStatus.__dict__[field].__doc__


def test_class_docs(qov):
    assert qov.MotionControlCmds.__doc__ == "\nMotion control command struct for general device-robot teleop.\n"
    assert qov.TeleopStatus.__doc__.startswith("\nSnapshot of teleoperation health for one robot pair.\n\n")
    write_doc = qov.MotionControlCmds.write.__doc__
    assert "\nThread-safe write function: copy the input parameters to member variables.\n" in write_doc
    assert "Raises:\n    RuntimeError: if any input list does not have the required size.\n" in write_doc
    assert function_doc(qov.MotionControlCmds.zero) == "\nThread-safe zero function: set all data to 0.\n"
