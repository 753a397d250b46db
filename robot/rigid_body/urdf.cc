/*
 * Reads a URDF document with tinyxml2 into a TreeBuilder and the name of its base link. ParseUrdf
 * adds every link as a Body first, through ReadLink, and only then every joint, so a joint may
 * name links declared after it. Numeric attributes go through NumberAttribute and TripleAttribute,
 * which return a default when the element or attribute is missing and throw through Fail when the
 * text is present but not numeric. The single link that is no joint's child becomes the base, and
 * TreeFromUrdf orders the graph from it.
 */
#include "robot/rigid_body/urdf.h"

#include <tinyxml2.h>

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace tavrel::rigid_body {
namespace {

// Prefix of every message thrown through Fail.
constexpr const char* kTag = "[tavrel::rigid_body::ParseUrdf] ";
// Far above any arm; keeps a hostile description from exhausting memory.
constexpr int kMaxLinks = 1024;

// Only these four characters separate or pad numbers; any other character is part of a token.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Parses one number that fills the whole text (after trimming blanks).
bool ParseNumber(std::string_view text, double& out) {
  size_t b = 0;
  size_t e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  // Empty or all-blank text is not a number.
  if (b == e) return false;
  const char* first = text.data() + b;
  const char* last = text.data() + e;
  if (*first == '+') ++first;  // from_chars refuses a leading plus
  const auto result = std::from_chars(first, last, out);
  // The parse must consume all of the trimmed text and give a finite value, so "1.5x", "inf",
  // "nan" and out-of-range text such as "1e400" are rejected.
  return result.ec == std::errc() && result.ptr == last && std::isfinite(out);
}

// Marked noreturn so callers can use it in place of a return value.
[[noreturn]] void Fail(const std::string& what) { throw std::invalid_argument(kTag + what); }

Eigen::Vector3d TripleAttribute(const tinyxml2::XMLElement* e, const char* attribute,
                                const Eigen::Vector3d& fallback, const std::string& owner) {
  // Only text that is present and malformed throws; a missing element or attribute quietly yields
  // the fallback.
  if (e == nullptr) return fallback;
  const char* text = e->Attribute(attribute);
  if (text == nullptr) return fallback;
  Eigen::Vector3d v;
  if (!ParseTriple(text, v)) {
    Fail("Attribute [" + std::string(attribute) + "] of <" + e->Name() + "> in [" + owner +
         "] does not hold three numbers: [" + text + "]");
  }
  return v;
}

double NumberAttribute(const tinyxml2::XMLElement* e, const char* attribute, double fallback,
                       const std::string& owner) {
  if (e == nullptr) return fallback;
  const char* text = e->Attribute(attribute);
  if (text == nullptr) return fallback;
  double v = 0.0;
  if (!ParseNumber(text, v)) {
    Fail("Attribute [" + std::string(attribute) + "] of <" + e->Name() + "> in [" + owner +
         "] is not a number: [" + text + "]");
  }
  return v;
}

// A link without <inertial> keeps zero mass and zero inertia, and a missing <mass> or inertia
// entry counts as zero.
Body ReadLink(const tinyxml2::XMLElement* link) {
  const char* name = link->Attribute("name");
  if (name == nullptr || *name == '\0') Fail("A <link> has no name");
  Body body;
  body.name = name;
  const tinyxml2::XMLElement* inertial = link->FirstChildElement("inertial");
  if (inertial == nullptr) return body;
  const tinyxml2::XMLElement* origin = inertial->FirstChildElement("origin");
  const Eigen::Vector3d xyz = TripleAttribute(origin, "xyz", Eigen::Vector3d::Zero(), body.name);
  const Eigen::Vector3d rpy = TripleAttribute(origin, "rpy", Eigen::Vector3d::Zero(), body.name);
  const double mass = NumberAttribute(inertial->FirstChildElement("mass"), "value", 0.0, body.name);
  if (mass < 0.0) Fail("Link [" + body.name + "] has a negative mass");
  const tinyxml2::XMLElement* in = inertial->FirstChildElement("inertia");
  const double ixx = NumberAttribute(in, "ixx", 0.0, body.name);
  const double ixy = NumberAttribute(in, "ixy", 0.0, body.name);
  const double ixz = NumberAttribute(in, "ixz", 0.0, body.name);
  const double iyy = NumberAttribute(in, "iyy", 0.0, body.name);
  const double iyz = NumberAttribute(in, "iyz", 0.0, body.name);
  const double izz = NumberAttribute(in, "izz", 0.0, body.name);
  Eigen::Matrix3d I;
  // Only the six upper entries are read, so the matrix is filled symmetrically from them.
  I << ixx, ixy, ixz, ixy, iyy, iyz, ixz, iyz, izz;
  const Eigen::Matrix3d R = RotationFromRpy(rpy);
  body.inertia.mass = mass;
  body.inertia.com = xyz;
  // The inertia is given in the axes of the inertial origin; R I Rᵀ expresses it in link axes
  // while the centre of mass keeps its xyz.
  body.inertia.rotational = R * I * R.transpose();
  return body;
}

// An unknown or missing type becomes kFixed.
JointType TypeOf(const std::string& type, const std::string& name) {
  if (type == "revolute" || type == "continuous") return JointType::kRevolute;
  if (type == "prismatic") return JointType::kPrismatic;
  if (type == "ball") return JointType::kSpherical;
  if (type == "floating") {
    const std::string suffix = "_spherical";
    // Example: "wrist_spherical" ends with the ten-character suffix and becomes spherical, while
    // "spherical", nine characters, is too short and becomes free.
    const bool spherical = name.size() >= suffix.size() &&
                           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    return spherical ? JointType::kSpherical : JointType::kFree;
  }
  return JointType::kFixed;
}

std::string LinkOf(const tinyxml2::XMLElement* joint, const char* which, const std::string& name) {
  const tinyxml2::XMLElement* e = joint->FirstChildElement(which);
  // A missing element and a missing link attribute both reach the same failure.
  const char* link = e ? e->Attribute("link") : nullptr;
  if (link == nullptr) Fail("Joint [" + name + "] has no <" + which + " link=...>");
  return link;
}

}  // namespace

// Applied to a vector, roll acts first, then pitch, then yaw, each about a fixed axis.
Eigen::Matrix3d RotationFromRpy(const Eigen::Vector3d& rpy) {
  return (Eigen::AngleAxisd(rpy.z(), Eigen::Vector3d::UnitZ()) *
          Eigen::AngleAxisd(rpy.y(), Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(rpy.x(), Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

// Each of three blank-separated tokens must parse whole. Example: "1 2" fails because the third
// token is empty, and "1 2 3 4" fails because text remains after the third.
bool ParseTriple(std::string_view text, Eigen::Vector3d& out) {
  size_t pos = 0;
  for (int k = 0; k < 3; ++k) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    size_t end = pos;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    if (!ParseNumber(text.substr(pos, end - pos), out[k])) return false;
    pos = end;
  }
  while (pos < text.size() && IsBlank(text[pos])) ++pos;
  return pos == text.size();
}

UrdfModel ParseUrdf(std::string_view text) {
  tinyxml2::XMLDocument doc;
  // Passing the length means the text need not be NUL-terminated.
  if (doc.Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) {
    Fail(std::string("Malformed XML: ") + (doc.ErrorStr() ? doc.ErrorStr() : "unknown error"));
  }
  const tinyxml2::XMLElement* robot = doc.FirstChildElement("robot");
  if (robot == nullptr) Fail("No <robot> element");

  UrdfModel model;
  if (const char* name = robot->Attribute("name")) model.robot_name = name;
  for (const tinyxml2::XMLElement* link = robot->FirstChildElement("link"); link != nullptr;
       link = link->NextSiblingElement("link")) {
    // Checked before each add, so a document with one link more than the limit fails on that link.
    if (static_cast<int>(model.graph.bodies().size()) == kMaxLinks) {
      Fail("More than " + std::to_string(kMaxLinks) + " links");
    }
    model.graph.AddBody(ReadLink(link));
  }
  // A <robot> without links yields no base to build from.
  if (model.graph.bodies().empty()) Fail("No <link> element");

  for (const tinyxml2::XMLElement* e = robot->FirstChildElement("joint"); e != nullptr;
       e = e->NextSiblingElement("joint")) {
    const char* name = e->Attribute("name");
    if (name == nullptr || *name == '\0') Fail("A <joint> has no name");
    Joint joint;
    joint.name = name;
    const char* type = e->Attribute("type");
    // A missing type is read as empty and therefore becomes fixed.
    joint.type = TypeOf(type ? type : "", joint.name);
    const tinyxml2::XMLElement* origin = e->FirstChildElement("origin");
    joint.origin_translation = TripleAttribute(origin, "xyz", Eigen::Vector3d::Zero(), joint.name);
    joint.origin_rotation =
        RotationFromRpy(TripleAttribute(origin, "rpy", Eigen::Vector3d::Zero(), joint.name));
    // Other joint types keep the default z axis and their <axis> is ignored.
    if (joint.type == JointType::kRevolute || joint.type == JointType::kPrismatic) {
      const Eigen::Vector3d axis = TripleAttribute(e->FirstChildElement("axis"), "xyz",
                                                   Eigen::Vector3d::UnitZ(), joint.name);
      const double norm = axis.norm();
      // The negated comparison also catches a NaN norm; the axis is then scaled to unit length.
      if (!(norm > 1e-12)) Fail("Joint [" + joint.name + "] has a zero axis");
      joint.axis = axis / norm;
    }
    // A present <limit> marks the limits as given even when some of its attributes are missing and
    // default to zero.
    if (const tinyxml2::XMLElement* limit = e->FirstChildElement("limit")) {
      joint.limits.present = true;
      joint.limits.lower = NumberAttribute(limit, "lower", 0.0, joint.name);
      joint.limits.upper = NumberAttribute(limit, "upper", 0.0, joint.name);
      joint.limits.velocity = NumberAttribute(limit, "velocity", 0.0, joint.name);
      joint.limits.effort = NumberAttribute(limit, "effort", 0.0, joint.name);
    }
    const std::string parent = LinkOf(e, "parent", joint.name);
    const std::string child = LinkOf(e, "child", joint.name);
    // AddJoint rejects unknown links, duplicate joint names, self-joints and a second parent.
    model.graph.AddJoint(std::move(joint), parent, child);
  }
  // The base is the root link, the one no joint has as its child, wherever it
  // is declared: generated files often declare a mounting link last.
  const std::vector<std::string> roots = model.graph.RootBodies();
  // Each link has at most one parent joint, so every link being a child means the joints form a
  // loop.
  if (roots.empty()) Fail("No root link: every link is the child of a joint");
  if (roots.size() > 1) {
    // The two names are the first two root links in declaration order.
    Fail("More than one root link: [" + roots[0] + "] and [" + roots[1] + "] are the child of no joint");
  }
  model.base = roots[0];
  return model;
}

Tree TreeFromUrdf(std::string_view text) {
  const UrdfModel model = ParseUrdf(text);
  // Build still rejects links that the base cannot reach.
  return model.graph.Build(model.base);
}

}  // namespace tavrel::rigid_body
