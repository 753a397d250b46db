// URDF reader: turns a robot description into a TreeBuilder.
//
// Every <link> is a body (massless ones too); the base is the root link, the
// one link that is no joint's child, wherever the document declares it;
// joints keep their document order, which fixes the order of
// children in the tree. Joint types: revolute and continuous -> revolute,
// prismatic, fixed, ball -> spherical, floating -> free (spherical when its
// name ends with "_spherical"); any other type is fixed. The axis is
// normalised and defaults to z; an origin's rpy is Rz(y) Ry(p) Rx(r); the
// inertia is given about the centre of mass and rotated into link axes.
#pragma once

#include "robot/rigid_body/tree.h"

#include <string>
#include <string_view>

namespace tavrel::rigid_body {

struct UrdfModel {
  std::string robot_name;
  std::string base;  // name of the root link
  TreeBuilder graph;
};

// Throws std::invalid_argument naming the element and value it rejects; at
// most 1024 links.
UrdfModel ParseUrdf(std::string_view text);

// ParseUrdf, then the tree ordered from the base.
Tree TreeFromUrdf(std::string_view text);

// Rotation of a URDF rpy triple.
Eigen::Matrix3d RotationFromRpy(const Eigen::Vector3d& rpy);

// Reads exactly three finite numbers separated by blanks; false otherwise.
bool ParseTriple(std::string_view text, Eigen::Vector3d& out);

}  // namespace tavrel::rigid_body
