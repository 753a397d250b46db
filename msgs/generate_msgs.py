#!/usr/bin/env python3
"""Writes the message classes and type supports of msgs/ from the field tables below.

The C++ sources are committed; run this after editing a table:
    python3 msgs/generate_msgs.py
With --out DIR the files go under DIR instead (the test suite compares them
with the committed ones).
Every class follows one pattern, so keeping the pattern in one place keeps the
wire format of all of them in step.
"""
import argparse
import os

ROOT = os.path.dirname(os.path.abspath(__file__))

# Field kinds: a primitive name, "string", ("fixed_string", capacity),
# ("array", element, n), ("seq", element, bound or None), ("msg", "pkg::msg::Type").
PRIMS = {
    "bool": ("bool", 1),
    "uint8": ("unsigned char", 1),
    "int16": ("int16_t", 2),
    "uint16": ("uint16_t", 2),
    "int32": ("int32_t", 4),
    "uint32": ("uint32_t", 4),
    "uint64": ("uint64_t", 8),
    "float": ("float", 4),
}
DEFAULT_SEQ_BOUND = 100
DEFAULT_STRING_BOUND = 255


def F(name, kind):
    return (name, kind)


def arr(e, n):
    return ("array", e, n)


def seq(e, bound=None):
    return ("seq", e, bound)


def msg(q):
    return ("msg", q)


# (package, name, comment, fields, type support: None or dict(plain=, bounded=))
TYPES = [
    ("std_msgs", "Bool", "Heartbeat flag of the robot link.",
     [F("data", "bool")], dict(bounded=True, plain=False)),
    ("builtin_interfaces", "Time", "Server time stamp carried by the basic state stream.",
     [F("sec", "int32"), F("nanosec", "uint32")], None),
    # Robot server.
    ("mox_msgs", "SystemStatus", "Controller status inside a real-time state sample.",
     [F("program_running", "bool"), F("timeliness_failures", "uint64"), F("ctrl_mode", "uint16")],
     dict(bounded=True, plain=False)),
    ("mox_msgs", "GripperStates", "Gripper state inside a real-time state sample.",
     [F("width", "float"), F("force", "float"), F("is_moving", "bool")],
     dict(bounded=True, plain=False)),
    ("mox_msgs", "RealtimeStates", "Real-time state sample the robot server streams every cycle.",
     [F("system_status", msg("mox_msgs::msg::SystemStatus")),
      F("gripper_states", msg("mox_msgs::msg::GripperStates"))],
     dict(bounded=True, plain=False)),
    ("mox_msgs", "ToolParams", "Tool description carried by operation requests and replies.",
     [F("name", "string"), F("mass", "float"), F("CoM", arr("float", 3)),
      F("inertia", arr("float", 6)), F("tcp_location", arr("float", 7))], None),
    ("mox_msgs", "RPCRequest", "Operation request to the robot server.",
     [F("procedure_id", "uint16"), F("int_args", seq("int32")), F("float_args", seq("float")),
      F("string_args", seq("string")), F("long_string_arg", ("fixed_string", 10000)),
      F("raw_bytes_arg", seq("uint8", 1000000)),
      F("tool_params", msg("mox_msgs::msg::ToolParams"))],
     dict(bounded=False, plain=False)),
    ("mox_msgs", "RPCReply", "Reply of the robot server to an operation request.",
     [F("procedure_id", "uint32"), F("success", "bool"), F("int_container", seq("int32")),
      F("float_container", seq("float")), F("string_container", seq("string")),
      F("raw_bytes_container", seq("uint8", 1000000)),
      F("tool_params", msg("mox_msgs::msg::ToolParams"))],
     dict(bounded=False, plain=False)),
    ("mox_msgs", "JointCommands", "Joint-space part of a motion-command sample.",
     [F("torque", seq("float")), F("position", seq("float")), F("velocity", seq("float")),
      F("acceleration", seq("float")), F("max_vel", seq("float")), F("max_acc", seq("float")),
      F("friction_comp_scale", "float"), F("disable_gravity_comp", "bool"),
      F("disable_soft_limit", "bool")],
     dict(bounded=False, plain=False)),
    ("mox_msgs", "CartesianCommands", "Cartesian part of a motion-command sample.",
     [F("pose", arr("float", 7)), F("wrench", arr("float", 6)), F("velocity", arr("float", 6)),
      F("acceleration", arr("float", 6)), F("max_linear_vel", "float"),
      F("max_angular_vel", "float"), F("max_linear_acc", "float"), F("max_angular_acc", "float")],
     dict(bounded=True, plain=True)),
    ("mox_msgs", "MotionCommands", "Motion-command sample published every control cycle.",
     [F("sequence_num", "uint64"), F("joint_commands", msg("mox_msgs::msg::JointCommands")),
      F("cartesian_commands", msg("mox_msgs::msg::CartesianCommands")),
      F("cartesian_multi_commands", seq(msg("mox_msgs::msg::CartesianCommands"))),
      F("joint_multi_positions", seq(seq("float")))],
     dict(bounded=False, plain=False)),
    # Data service.
    ("tavrel_jeb_msgs", "RPCRequest", "Request to the data service.",
     [F("request_id", "uint16")], dict(bounded=True, plain=True)),
    ("tavrel_jeb_msgs", "RPCReply", "Reply of the data service.",
     [F("request_id", "uint16"), F("success", "bool"), F("string_container", seq("string")),
      F("float_container", seq("float"))],
     dict(bounded=False, plain=False)),
    ("tavrel_jeb_msgs", "EventLog", "One robot event record.",
     [F("level", "uint16"), F("id", "int32"), F("description", "string"),
      F("consequences", "string"), F("probable_causes", "string"),
      F("recommended_actions", "string")],
     dict(bounded=False, plain=False)),
    ("tavrel_jeb_msgs", "SystemStatus", "Controller status inside a basic stream sample.",
     [F("system_state", "uint16"), F("safety_state", "int16"),
      F("safety_inputs", arr("bool", 8)), F("digital_inputs", arr("bool", 18))], None),
    ("tavrel_jeb_msgs", "BasicJointData", "Per-joint values of a basic stream sample.",
     [F(n, seq("float")) for n in (
         "link_position", "motor_position", "link_velocity", "motor_velocity", "torque",
         "torque_dot", "torque_ext", "torque_interact", "torque_des", "temperature",
         "link_contact_force", "link_contact_pos")], None),
    ("tavrel_jeb_msgs", "BasicCartesianData", "Cartesian values of a basic stream sample.",
     [F("tcp_pose", arr("float", 7)), F("tcp_velocity", arr("float", 6)),
      F("flange_pose", arr("float", 7)), F("ft_sensor_raw", arr("float", 6)),
      F("ext_wrench_in_tcp", arr("float", 6)), F("ext_wrench_in_tcp_raw", arr("float", 6))], None),
    ("tavrel_jeb_msgs", "AllBasicStreamData", "Basic state stream sample.",
     [F("system_status", msg("tavrel_jeb_msgs::msg::SystemStatus")),
      F("joint", msg("tavrel_jeb_msgs::msg::BasicJointData")),
      F("cartesian", msg("tavrel_jeb_msgs::msg::BasicCartesianData")),
      F("server_time", msg("builtin_interfaces::msg::Time"))],
     dict(bounded=False, plain=False)),
    ("tavrel_jeb_msgs", "ExtraJointData", "Desired joint values of an extra stream sample.",
     [F("position_des", seq("float")), F("velocity_des", seq("float"))], None),
    ("tavrel_jeb_msgs", "ExtraCartesianData", "Desired Cartesian values of an extra stream sample.",
     [F("tcp_pose_des", arr("float", 7)), F("tcp_velocity_des", arr("float", 6)),
      F("wrench_des_in_ctrl_frame", arr("float", 6))], None),
    ("tavrel_jeb_msgs", "AllExtraStreamData", "Stream sample of desired values.",
     [F("joint", msg("tavrel_jeb_msgs::msg::ExtraJointData")),
      F("cartesian", msg("tavrel_jeb_msgs::msg::ExtraCartesianData"))],
     dict(bounded=False, plain=False)),
]

BY_QNAME = {"%s::msg::%s" % (p, n): (p, n, c, f, ts) for (p, n, c, f, ts) in TYPES}


# ---------------------------------------------------------------- size model
def align(off, w):
    return (w - off % w) & (w - 1)


def max_after(kind, off):
    """Offset after a field of `kind` at its largest, starting at `off`."""
    if isinstance(kind, str):
        if kind == "string":
            return off + align(off, 4) + 4 + DEFAULT_STRING_BOUND + 1
        w = PRIMS[kind][1]
        return off + align(off, w) + w
    tag = kind[0]
    if tag == "fixed_string":
        return off + align(off, 4) + 4 + kind[1] + 1
    if tag == "array":
        w = PRIMS[kind[1]][1]
        return off + align(off, w) + w * kind[2]
    if tag == "msg":
        for _, k in BY_QNAME[kind[1]][3]:
            off = max_after(k, off)
        return off
    if tag == "seq":
        e, bound = kind[1], kind[2] or DEFAULT_SEQ_BOUND
        off += align(off, 4) + 4
        if isinstance(e, str) and e in PRIMS:
            w = PRIMS[e][1]
            return off + align(off, w) + w * bound
        for _ in range(bound):
            off = max_after(e, off)
        return off
    raise ValueError(kind)


def max_size(qname, start):
    off = start
    for _, k in BY_QNAME[qname][3]:
        off = max_after(k, off)
    return off - start


def is_fixed(kind):
    if isinstance(kind, str):
        return kind in PRIMS
    if kind[0] == "array":
        return True
    if kind[0] == "msg":
        return all(is_fixed(k) for _, k in BY_QNAME[kind[1]][3])
    return False


# ---------------------------------------------------------------- C++ text
def split(q):
    pkg, _, name = q.split("::")
    return pkg, name


def cpp_type(kind, pkg):
    if isinstance(kind, str):
        return "std::string" if kind == "string" else PRIMS[kind][0]
    tag = kind[0]
    if tag == "fixed_string":
        return "eprosima::fastrtps::fixed_string<%d>" % kind[1]
    if tag == "array":
        return "std::array<%s, %d>" % (PRIMS[kind[1]][0], kind[2])
    if tag == "seq":
        return "std::vector<%s>" % cpp_type(kind[1], pkg)
    if tag == "msg":
        p, n = split(kind[1])
        return n if p == pkg else "%s::msg::%s" % (p, n)
    raise ValueError(kind)


def is_value(kind):
    return isinstance(kind, str) and kind in PRIMS


def includes_for(pkg, fields):
    std, own = set(), set()
    def walk(kind):
        if isinstance(kind, str):
            if kind == "string":
                std.add("<string>")
            return
        tag = kind[0]
        if tag == "fixed_string":
            std.add("<fastrtps/utils/fixed_size_string.hpp>")
        elif tag == "array":
            std.add("<array>")
        elif tag == "seq":
            std.add("<vector>")
            walk(kind[1])
        elif tag == "msg":
            p, n = split(kind[1])
            own.add('"msgs/%s/msg/%s.h"' % (p, n))
    for _, k in fields:
        walk(k)
    return sorted(std), sorted(own)


def header(pkg, name, comment, fields):
    std, own = includes_for(pkg, fields)
    std = sorted(set(std) | {"<utility>"})  # std::move in the setters
    L = []
    L.append("// %s" % comment)
    L.append("#pragma once")
    L.append("")
    L.append("#include <cstddef>")
    L.append("#include <cstdint>")
    for i in std:
        if not i.startswith("<fastrtps"):
            L.append("#include %s" % i)
    if any(i.startswith("<fastrtps") for i in std):
        L.append("")
        L.append("#include <fastrtps/utils/fixed_size_string.hpp>")
    if own:
        L.append("")
        for i in own:
            L.append("#include %s" % i)
    L.append("")
    L.append("namespace eprosima::fastcdr {")
    L.append("class Cdr;")
    L.append("}  // namespace eprosima::fastcdr")
    L.append("")
    L.append("namespace %s::msg {" % pkg)
    L.append("")
    L.append("class %s {" % name)
    L.append(" public:")
    L.append("  %s() = default;" % name)
    L.append("  ~%s() = default;" % name)
    L.append("  %s(const %s&) = default;" % (name, name))
    L.append("  %s(%s&&) = default;" % (name, name))
    L.append("  %s& operator=(const %s&) = default;" % (name, name))
    L.append("  %s& operator=(%s&&) = default;" % (name, name))
    L.append("")
    L.append("  bool operator==(const %s& other) const;" % name)
    L.append("  bool operator!=(const %s& other) const { return !(*this == other); }" % name)
    for fname, kind in fields:
        t = cpp_type(kind, pkg)
        L.append("")
        if is_value(kind):
            L.append("  void %s(%s value) { %s_ = value; }" % (fname, t, fname))
            L.append("  %s %s() const { return %s_; }" % (t, fname, fname))
            L.append("  %s& %s() { return %s_; }" % (t, fname, fname))
        else:
            L.append("  void %s(const %s& value) { %s_ = value; }" % (fname, t, fname))
            L.append("  void %s(%s&& value) { %s_ = std::move(value); }" % (fname, t, fname))
            L.append("  const %s& %s() const { return %s_; }" % (t, fname, fname))
            L.append("  %s& %s() { return %s_; }" % (t, fname, fname))
    L.append("")
    L.append("  // Largest body from `current_alignment` on, every sequence and string at its bound.")
    L.append("  static size_t getMaxCdrSerializedSize(size_t current_alignment = 0);")
    L.append("  // Exact number of body bytes serialize() writes for `data` from `current_alignment` on.")
    L.append("  static size_t getCdrSerializedSize(const %s& data, size_t current_alignment = 0);" % name)
    L.append("  void serialize(eprosima::fastcdr::Cdr& cdr) const;")
    L.append("  // Replaces the fields in wire order; on a stream error the fields read so far keep")
    L.append("  // their new values and the error propagates.")
    L.append("  void deserialize(eprosima::fastcdr::Cdr& cdr);")
    L.append("")
    L.append("  // The type has no key fields.")
    L.append("  static size_t getKeyMaxCdrSerializedSize(size_t current_alignment = 0) { return current_alignment; }")
    L.append("  static bool isKeyDefined() { return false; }")
    L.append("  void serializeKey(eprosima::fastcdr::Cdr&) const {}")
    L.append("")
    L.append(" private:")
    for fname, kind in fields:
        t = cpp_type(kind, pkg)
        if is_value(kind):
            init = "false" if kind == "bool" else ("0.0f" if kind == "float" else "0")
            L.append("  %s %s_ = %s;" % (t, fname, init))
        elif isinstance(kind, tuple) and kind[0] == "array":
            L.append("  %s %s_{};" % (t, fname))
        else:
            L.append("  %s %s_;" % (t, fname))
    L.append("};")
    L.append("")
    L.append("}  // namespace %s::msg" % pkg)
    L.append("")
    return "\n".join(L)


def size_lines(kind, fname, maximum, pkg):
    m = "data.%s_" % fname
    if isinstance(kind, str):
        if kind == "string":
            n = str(DEFAULT_STRING_BOUND) if maximum else "%s.size()" % m
            return ["offset = cdr_size::AfterString(offset, %s);" % n]
        return ["offset = cdr_size::AfterPrimitive(offset, %d);" % PRIMS[kind][1]]
    tag = kind[0]
    if tag == "fixed_string":
        n = str(kind[1]) if maximum else "%s.size()" % m
        return ["offset = cdr_size::AfterString(offset, %s);" % n]
    if tag == "array":
        return ["offset = cdr_size::AfterArray(offset, %d, %d);" % (PRIMS[kind[1]][1], kind[2])]
    if tag == "msg":
        t = cpp_type(kind, pkg)
        if maximum:
            return ["offset += %s::getMaxCdrSerializedSize(offset);" % t]
        return ["offset += %s::getCdrSerializedSize(%s, offset);" % (t, m)]
    if tag == "seq":
        e, bound = kind[1], kind[2] or DEFAULT_SEQ_BOUND
        if isinstance(e, str) and e in PRIMS:
            n = str(bound) if maximum else "%s.size()" % m
            return ["offset = cdr_size::AfterPrimitiveSequence(offset, %d, %s);" % (PRIMS[e][1], n)]
        L = ["offset = cdr_size::AfterSequenceCount(offset);"]
        if e == "string":
            inner_max = "offset = cdr_size::AfterString(offset, %d);" % DEFAULT_STRING_BOUND
            inner = "offset = cdr_size::AfterString(offset, element.size());"
        elif e[0] == "msg":
            t = cpp_type(e, pkg)
            inner_max = "offset += %s::getMaxCdrSerializedSize(offset);" % t
            inner = "offset += %s::getCdrSerializedSize(element, offset);" % t
        elif e[0] == "seq" and e[1] in PRIMS:
            w = PRIMS[e[1]][1]
            ib = e[2] or DEFAULT_SEQ_BOUND
            inner_max = "offset = cdr_size::AfterPrimitiveSequence(offset, %d, %d);" % (w, ib)
            inner = "offset = cdr_size::AfterPrimitiveSequence(offset, %d, element.size());" % w
        else:
            raise ValueError(kind)
        if maximum:
            L.append("for (size_t i = 0; i < %d; ++i) {" % bound)
            L.append("  " + inner_max)
        else:
            L.append("for (const auto& element : %s) {" % m)
            L.append("  " + inner)
        L.append("}")
        return L
    raise ValueError(kind)


def min_element_bytes(e):
    """Fewest wire bytes one sequence element can take, whatever its offset."""
    if isinstance(e, str):
        return PRIMS[e][1] if e in PRIMS else 4
    if e[0] == "seq":
        return 4
    if e[0] == "msg":
        return min(max_size(e[1], s) for s in range(8)) if is_fixed(e) else 1
    raise ValueError(e)


def source(pkg, name, fields):
    L = []
    L.append('#include "msgs/%s/msg/%s.h"' % (pkg, name))
    L.append("")
    L.append("#include <fastcdr/Cdr.h>")
    L.append("")
    L.append('#include "msgs/cdr_helpers.h"')
    L.append("")
    L.append("namespace %s::msg {" % pkg)
    L.append("")
    L.append("namespace cdr_size = tavrel::msgs::cdr_size;")
    L.append("")
    L.append("bool %s::operator==(const %s& other) const {" % (name, name))
    conds = ["%s_ == other.%s_" % (f, f) for f, _ in fields]
    L.append("  return " + " &&\n         ".join(conds) + ";")
    L.append("}")
    L.append("")
    for maximum in (True, False):
        if maximum:
            L.append("size_t %s::getMaxCdrSerializedSize(size_t current_alignment) {" % name)
        else:
            L.append("size_t %s::getCdrSerializedSize(const %s& data, size_t current_alignment) {" % (name, name))
        if not maximum and all(is_fixed(k) for _, k in fields):
            L.append("  static_cast<void>(data);  // every value of this type has the same size")
            L.append("  return getMaxCdrSerializedSize(current_alignment);")
            L.append("}")
            L.append("")
            continue
        L.append("  size_t offset = current_alignment;")
        for fname, kind in fields:
            for line in size_lines(kind, fname, maximum, pkg):
                L.append("  " + line)
        L.append("  return offset - current_alignment;")
        L.append("}")
        L.append("")
    L.append("void %s::serialize(eprosima::fastcdr::Cdr& cdr) const {" % name)
    for fname, kind in fields:
        if isinstance(kind, str) or kind[0] == "array":
            L.append("  cdr << %s_;" % fname)
        elif kind[0] == "fixed_string":
            L.append("  cdr << %s_.c_str();" % fname)
        elif kind[0] == "seq":
            L.append("  tavrel::msgs::WriteSequence(cdr, %s_);" % fname)
        elif kind[0] == "msg":
            L.append("  %s_.serialize(cdr);" % fname)
    L.append("}")
    L.append("")
    L.append("void %s::deserialize(eprosima::fastcdr::Cdr& cdr) {" % name)
    for fname, kind in fields:
        if isinstance(kind, tuple) and kind[0] == "array" and kind[1] == "bool":
            L.append("  tavrel::msgs::ReadBoolArray(cdr, %s_);" % fname)
        elif isinstance(kind, str) or kind[0] == "array":
            L.append("  cdr >> %s_;" % fname)
        elif kind[0] == "fixed_string":
            L.append("  tavrel::msgs::ReadFixedString(cdr, %s_);" % fname)
        elif kind[0] == "seq":
            e = kind[1]
            if isinstance(e, tuple) and e[0] == "msg":
                L.append("  tavrel::msgs::ReadSequence(cdr, %s_, /*min_element_bytes=*/%d);" % (fname, min_element_bytes(e)))
            else:
                L.append("  tavrel::msgs::ReadSequence(cdr, %s_);" % fname)
        elif kind[0] == "msg":
            L.append("  %s_.deserialize(cdr);" % fname)
    L.append("}")
    L.append("")
    L.append("}  // namespace %s::msg" % pkg)
    L.append("")
    return "\n".join(L)


def ts_header(pkg, name, comment):
    c = name + "PubSubType"
    return "\n".join([
        "// DDS type support of %s::msg::%s." % (pkg, name),
        "#pragma once",
        "",
        "#include <cstdint>",
        "#include <functional>",
        "#include <memory>",
        "",
        "#include <fastdds/dds/topic/TopicDataType.hpp>",
        "#include <fastdds/rtps/common/InstanceHandle.h>",
        "#include <fastdds/rtps/common/SerializedPayload.h>",
        "#include <fastrtps/utils/md5.h>",
        "",
        '#include "msgs/%s/msg/%s.h"' % (pkg, name),
        "",
        "namespace %s::msg {" % pkg,
        "",
        "class %s : public eprosima::fastdds::dds::TopicDataType {" % c,
        " public:",
        "  using type = %s;" % name,
        "",
        "  %s();" % c,
        "  ~%s() override;" % c,
        "  %s(const %s&) = delete;" % (c, c),
        "  %s& operator=(const %s&) = delete;" % (c, c),
        "",
        "  // False when the payload is too small; the payload's length is then left as it was.",
        "  bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override;",
        "  // False for a malformed payload; the value is then left untouched.",
        "  bool deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) override;",
        "  std::function<uint32_t()> getSerializedSizeProvider(void* data) override;",
        "  void* createData() override;",
        "  void deleteData(void* data) override;",
        "  bool getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle,",
        "              bool force_md5 = false) override;",
        "  bool is_bounded() const override;",
        "  bool is_plain() const override;",
        "  bool construct_sample(void* memory) const override;",
        "",
        " private:",
        "  MD5 md5_;",
        "  std::unique_ptr<unsigned char[]> key_buffer_;",
        "  size_t key_buffer_size_ = 0;",
        "};",
        "",
        "}  // namespace %s::msg" % pkg,
        "",
    ])


def ts_source(pkg, name, ts):
    c = name + "PubSubType"
    bounded = "true" if ts["bounded"] else "false"
    plain = "true" if ts["plain"] else "false"
    plain_note = {
        True: "  // The in-memory layout equals the CDR body: no bools, no padding.",
        False: ("  // Bools (any byte may arrive) or padding make the C++ layout differ from the body."
                if ts["bounded"] else "  // Sequences and strings live outside the object."),
    }[ts["plain"]]
    L = [
        '#include "msgs/%s/msg/%sPubSubTypes.h"' % (pkg, name),
        "",
        "#include <new>",
        "",
        '#include "msgs/type_support_helpers.h"',
        "",
        "namespace %s::msg {" % pkg,
        "",
        "%s::%s() {" % (c, c),
        '  setName("%s::msg::dds_::%s_");' % (pkg, name),
        "  m_typeSize = tavrel::msgs::RegisteredTypeSize(type::getMaxCdrSerializedSize(0));",
        "  m_isGetKeyDefined = type::isKeyDefined();",
        "  key_buffer_size_ = tavrel::msgs::KeyBufferSize(type::getKeyMaxCdrSerializedSize(0));",
        "  key_buffer_.reset(new unsigned char[key_buffer_size_]());",
        "}",
        "",
        "%s::~%s() = default;" % (c, c),
        "",
        "bool %s::serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) {" % c,
        "  return tavrel::msgs::SerializeToPayload(*static_cast<const type*>(data), payload);",
        "}",
        "",
        "bool %s::deserialize(eprosima::fastrtps::rtps::SerializedPayload_t* payload, void* data) {" % c,
        "  return tavrel::msgs::DeserializeFromPayload(payload, *static_cast<type*>(data));",
        "}",
        "",
        "std::function<uint32_t()> %s::getSerializedSizeProvider(void* data) {" % c,
        "  return tavrel::msgs::SizeProvider(static_cast<const type*>(data));",
        "}",
        "",
        "void* %s::createData() { return new type(); }" % c,
        "",
        "void %s::deleteData(void* data) { delete static_cast<type*>(data); }" % c,
        "",
        "bool %s::getKey(void* data, eprosima::fastrtps::rtps::InstanceHandle_t* handle, bool force_md5) {" % c,
        "  if (!m_isGetKeyDefined) {",
        "    return false;",
        "  }",
        "  return tavrel::msgs::ComputeKey(*static_cast<const type*>(data), key_buffer_.get(), key_buffer_size_,",
        "                                  md5_, handle, force_md5);",
        "}",
        "",
        "bool %s::is_bounded() const { return %s; }" % (c, bounded),
        "",
        "bool %s::is_plain() const {" % c,
        plain_note,
        "  return %s;" % plain,
        "}",
        "",
    ]
    if ts["bounded"]:
        L += [
            "bool %s::construct_sample(void* memory) const {" % c,
            "  new (memory) type();",
            "  return true;",
            "}",
        ]
    else:
        L += [
            "bool %s::construct_sample(void*) const { return false; }" % c,
        ]
    L += ["", "}  // namespace %s::msg" % pkg, ""]
    if not ts["bounded"]:
        L.remove("#include <new>")
        L.remove("")  # the blank line after it
    return "\n".join(L)


GENERATED_NOTE = "// Written by msgs/generate_msgs.py from its field tables; edit those, not this file.\n"


def write(out_dir, path, text):
    if not path.endswith(".cmake"):
        text = GENERATED_NOTE + text
    full = os.path.join(out_dir, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    old = open(full).read() if os.path.exists(full) else None
    if old != text:
        with open(full, "w") as f:
            f.write(text)


def main():
    parser = argparse.ArgumentParser(description="Writes the message sources of msgs/.")
    parser.add_argument("--out", default=ROOT, help="folder to write into (default: msgs/)")
    parser.add_argument("--sizes", action="store_true", help="print the largest encoded sizes")
    args = parser.parse_args()
    out_dir = args.out
    sources = []
    for pkg, name, comment, fields, ts in TYPES:
        write(out_dir, "%s/msg/%s.h" % (pkg, name), header(pkg, name, comment, fields))
        write(out_dir, "%s/msg/%s.cc" % (pkg, name), source(pkg, name, fields))
        sources.append("%s/msg/%s.cc" % (pkg, name))
        if ts is not None:
            write(out_dir, "%s/msg/%sPubSubTypes.h" % (pkg, name), ts_header(pkg, name, comment))
            write(out_dir, "%s/msg/%sPubSubTypes.cc" % (pkg, name), ts_source(pkg, name, ts))
            sources.append("%s/msg/%sPubSubTypes.cc" % (pkg, name))
    write(out_dir, "sources.cmake", "# Written by generate_msgs.py.\nset(TAVREL_MSGS_SOURCES\n" +
          "".join("  %s\n" % s for s in sorted(sources)) + ")\n")
    if args.sizes:
        for q in BY_QNAME:
            print(q, [max_size(q, s) for s in range(8)])


if __name__ == "__main__":
    main()
