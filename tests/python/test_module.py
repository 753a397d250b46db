"""Import, module attributes and their order, the alias, the conventions every
bound operation follows (exception translation, argument conversion,
docstrings, no dynamic attributes)."""

import inspect
import math

import pytest

from conftest import function_doc, function_docs, python_result

ENUM_MEMBERS = {
    "Role": ["UNKNOWN", "LAN_TELEOP", "WAN_TELEOP_LEADER", "WAN_TELEOP_FOLLOWER"],
    "CoordType": ["UNKNOWN", "TCP", "WORLD"],
    "ZeroFTSensor": ["Enable", "Disable"],
    "TeleopIssueCode": [
        "NONE", "JOINT_LIMIT", "SINGULARITY", "HIGH_JOINT_VELOCITY", "HIGH_LATENCY",
        "NETWORK_DISCONNECTED", "CLOCK_MISMATCH", "ROBOT_FAULT", "ROBOT_NOT_OPERATIONAL",
        "CONTROL_MODE_MISMATCH",
    ],
    "TeleopIssueLevel": ["INFO", "WARNING", "ERROR"],
    "TeleopIssueSide": ["NONE", "LEADER", "FOLLOWER", "NETWORK"],
}

RECORDS = ["NetworkCfgStd", "NetworkCfgPro", "MotionControlCmds", "AxisLock", "TeleopIssue", "TeleopStatus"]
TELEOP_CLASSES = ["TransparentCartesianTeleopLAN", "TransparentCartesianTeleopWAN", "JointTeleopLAN", "DeviceTeleopLAN"]


def expected_order():
    names = ["NetworkCfgStd", "NetworkCfgPro", "NetworkCfg", "MotionControlCmds", "AxisLock",
             "TeleopIssue", "TeleopStatus"]
    for enum, members in ENUM_MEMBERS.items():
        names.append(enum)
        # A member name exported earlier keeps its place in the module's dict.
        names += [m for m in members if m not in names]
    names += ["GetCoordType", "kCartDoF", "kPoseSize", "kIOPorts", "kMaxWrenchFeedbackScale",
              "kMaxRobotPairsNum", "CoordTypeStr", "RoleTypeStr", "TeleopIssueCodeStr",
              "TeleopIssueLevelStr", "TeleopIssueSideStr", "GetTeleopIssueLevel"]
    return names + TELEOP_CLASSES


def test_module_doc_and_registration_order(qov):
    assert qov.__doc__ == "Python bindings for Tavrel Qovkit (QOV)"
    registered = [name for name in vars(qov) if not name.startswith("__")]
    assert registered == expected_order()


def test_network_cfg_is_an_alias_not_a_subclass(qov):
    assert qov.NetworkCfg is qov.NetworkCfgStd
    assert qov.NetworkCfg.__name__ == "NetworkCfgStd"
    assert type(qov.NetworkCfg()) is qov.NetworkCfgStd


def test_import_starts_no_thread():
    # Native threads do not show in threading: count the process's tasks.
    before, after = python_result(
        """
        import os
        before = len(os.listdir("/proc/self/task"))
        import tavrelqov
        print((before, len(os.listdir("/proc/self/task"))))
        """
    )
    assert after == before


def test_native_exceptions_keep_their_text(qov):
    cmds = qov.MotionControlCmds()
    # std::invalid_argument -> ValueError
    with pytest.raises(ValueError) as e:
        cmds.write([0, 0, 0, 1, 0, 0, math.nan], [0] * 6, [0] * 6)
    assert str(e.value) == "[tavrel::qov::MotionControlCmds::write] in_pose contains a non-finite value"
    # std::runtime_error -> RuntimeError
    with pytest.raises(RuntimeError) as e:
        cmds.write([0] * 6, [0] * 6, [0] * 6)
    assert str(e.value) == "in_pose must have size kPoseSize"


@pytest.mark.parametrize(
    "call",
    [
        lambda qov: qov.GetCoordType(5),
        lambda qov: qov.GetTeleopIssueLevel(3),
        lambda qov: qov.MotionControlCmds().write("abcdefg", [0] * 6, [0] * 6),
        lambda qov: setattr(qov.NetworkCfgStd(), "listening_port", 7.0),
        lambda qov: setattr(qov.TeleopIssue(), "joint_index", "1"),
        lambda qov: qov.MotionControlCmds().write([0] * 7, [0] * 6),
    ],
    ids=["int for str", "int for enum", "str for list", "float for int", "str for int", "missing argument"],
)
def test_unconvertible_arguments_raise_type_error(qov, call):
    with pytest.raises(TypeError):
        call(qov)


@pytest.mark.parametrize("name", RECORDS)
def test_records_take_no_new_attributes(qov, name):
    obj = getattr(qov, name)()
    with pytest.raises(AttributeError):
        obj.not_a_field = 1
    assert not hasattr(obj, "__dict__")


def documented_members(cls):
    for name, member in vars(cls).items():
        if name in ("__repr__", "__doc__", "__module__") or not hasattr(member, "__doc__"):
            continue
        if name.startswith("__") and name != "__init__":
            continue
        if member.__doc__ is not None:
            yield name, member


def test_docstrings_are_framed_by_line_breaks(qov):
    """Class, field, method and member docs begin and end with a line break;
    for a method, after the signature line the binding library puts first."""
    checked = 0
    for name in RECORDS + list(ENUM_MEMBERS) + TELEOP_CLASSES:
        cls = getattr(qov, name)
        if name in ENUM_MEMBERS:
            # Built by the binding library from the framed type doc and the
            # members; the enumeration's methods are the library's own.
            assert cls.__doc__.startswith("\n"), name
            continue
        if cls.__doc__ is not None:
            assert cls.__doc__.startswith("\n") and cls.__doc__.endswith("\n"), name
        for member_name, member in documented_members(cls):
            docs = function_docs(member) if inspect.isroutine(member) else [member.__doc__]
            for doc in docs:
                if doc:
                    assert doc.startswith("\n") and doc.endswith("\n"), (name, member_name, doc)
                    checked += 1
    for function in ("GetCoordType", "GetTeleopIssueLevel"):
        doc = function_doc(getattr(qov, function))
        assert doc.startswith("\n") and doc.endswith("\n")
    assert checked > 30  # the loop saw the documented members


@pytest.mark.parametrize("name", RECORDS)
def test_record_init_doc(qov, name):
    assert function_doc(getattr(qov, name).__init__) == "\nDefault constructor.\n"


def test_interpreter_is_the_one_built_for(qov):
    import sys

    # The module's own check refuses any other minor version at import.
    assert sys.version_info[:2] == (3, 11)
