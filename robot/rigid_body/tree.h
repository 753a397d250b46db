// Fixed-base kinematic tree: the immutable description the algorithms run on.
//
// Conventions (the model's users rely on them):
// - body 0 is the base; bodies and joints are numbered in depth-first
//   pre-order from the base, children in the order their joints were added;
// - joint i connects parent(i) to body i; joint 0 is a fixed "Root" joint;
// - a body's frame is its joint frame: origin transform, then joint motion;
// - spatial vectors are (angular, linear).
#pragma once

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tavrel::rigid_body {

using Vector6d = Eigen::Matrix<double, 6, 1>;
using Matrix6d = Eigen::Matrix<double, 6, 6>;
using Matrix6Xd = Eigen::Matrix<double, 6, Eigen::Dynamic>;
using Matrix3Xd = Eigen::Matrix<double, 3, Eigen::Dynamic>;

enum class JointType { kFixed, kRevolute, kPrismatic, kSpherical, kFree };

// Mass properties of one body: centre of mass in body coordinates and the
// rotational inertia about the centre of mass in body axes.
struct Inertia {
  double mass = 0.0;
  Eigen::Vector3d com = Eigen::Vector3d::Zero();
  Eigen::Matrix3d rotational = Eigen::Matrix3d::Zero();
};

struct Body {
  std::string name;
  Inertia inertia;
};

struct JointLimits {
  bool present = false;
  double lower = 0.0;
  double upper = 0.0;
  double velocity = 0.0;
  double effort = 0.0;
};

struct Joint {
  std::string name;
  JointType type = JointType::kFixed;
  // Unit axis in the joint frame (revolute and prismatic only).
  Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
  // Joint frame in the parent body frame at zero joint position.
  Eigen::Matrix3d origin_rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d origin_translation = Eigen::Vector3d::Zero();
  JointLimits limits;

  // Position coordinates: spherical = quaternion (w, x, y, z); free =
  // quaternion then translation in the parent frame.
  int nq() const;
  // Velocity coordinates, each a column of a motion subspace that is constant
  // in the body frame: spherical = angular velocity, free = (angular, linear),
  // both in body coordinates.
  int nv() const;
};

class Tree;

// An editable graph of bodies and joints; Build() orders it into a Tree.
class TreeBuilder {
 public:
  // Throws std::invalid_argument on a duplicate body name.
  void AddBody(Body body);
  // Throws std::invalid_argument on a duplicate joint name, an unknown body,
  // a child that already has a parent joint or a joint onto itself.
  void AddJoint(Joint joint, const std::string& parent, const std::string& child);

  // Orders the bodies reachable from `root` in depth-first pre-order.
  // Throws std::invalid_argument when `root` is unknown or has a parent joint,
  // or when a body cannot be reached from it.
  Tree Build(const std::string& root) const;

  const std::vector<Body>& bodies() const { return bodies_; }
  const std::vector<Joint>& joints() const { return joints_; }
  int FindBody(std::string_view name) const;
  // Names of the bodies that are no joint's child, in the order they were added.
  std::vector<std::string> RootBodies() const;

 private:
  struct Edge {
    int parent;
    int child;
  };
  std::vector<Body> bodies_;
  std::vector<Joint> joints_;
  std::vector<Edge> edges_;  // one per joint, same index
  std::unordered_map<std::string, int> body_index_;
  std::unordered_set<std::string> joint_names_;
  std::vector<int> parent_edge_;  // per body, -1 while it has no parent joint
};

class Tree {
 public:
  Tree() = default;

  int num_bodies() const { return static_cast<int>(bodies_.size()); }
  int nq() const { return nq_; }
  int nv() const { return nv_; }

  const Body& body(int i) const { return bodies_[i]; }
  const Joint& joint(int i) const { return joints_[i]; }
  int parent(int i) const { return parent_[i]; }
  int q_index(int joint) const { return q_index_[joint]; }
  int v_index(int joint) const { return v_index_[joint]; }
  // Body moved by velocity coordinate `dof`.
  int dof_body(int dof) const { return dof_body_[dof]; }
  // Velocity coordinates between the base and body i, ascending.
  const std::vector<int>& support(int i) const { return support_[i]; }

  // Index of the body named `name`, or -1.
  int FindBody(std::string_view name) const;
  const std::vector<std::string>& body_names() const { return body_names_; }

  // Zero position (identity quaternions for spherical and free joints).
  Eigen::VectorXd Neutral() const;

 private:
  friend class TreeBuilder;
  std::vector<Body> bodies_;
  std::vector<Joint> joints_;
  std::vector<int> parent_;
  std::vector<int> q_index_;
  std::vector<int> v_index_;
  std::vector<int> dof_body_;
  std::vector<std::vector<int>> support_;
  std::vector<std::string> body_names_;
  int nq_ = 0;
  int nv_ = 0;
};

}  // namespace tavrel::rigid_body
