// Rigid-body kinematics and dynamics model of one connected robot, built from
// the description file the robot serves and the tool currently mounted.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <tavrel/base/export.h>

namespace tavrel {
namespace mox {

class Robot;

class TAVREL_API Model {
 public:
  class TAVREL_HIDDEN Impl;

  // Fetches the robot's tool and URDF and builds the model. `gravity` is the
  // gravity acceleration in the robot's base frame (m/s^2), for example
  // (0, 0, -9.81). Blocking. Throws std::runtime_error, std::logic_error or
  // the URDF reader's std::invalid_argument.
  Model(const Robot& robot, const Eigen::Vector3d& gravity);
  // Handle over a ready implementation object.
  explicit Model(std::unique_ptr<Impl> impl);
  virtual ~Model();

  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
  Model(Model&&) = delete;
  Model& operator=(Model&&) = delete;

  // Fetches the tool and the URDF again and rebuilds; on failure the model
  // stays as it was.
  void Reload();

  // Joint positions (rad, m) and velocities in the robot's joint order; DoF
  // elements each. Every query below describes this state.
  void Update(const std::vector<double>& positions, const std::vector<double>& velocities);

  Eigen::MatrixXd M();  // DoF x DoF mass matrix
  Eigen::MatrixXd C();  // DoF x DoF Coriolis matrix; C * velocities = c()
  Eigen::VectorXd g();  // torques that balance gravity
  Eigen::VectorXd c();  // Coriolis and centrifugal torques
  // 6 x DoF Jacobian of the link origin in base-frame axes, rows linear
  // then angular, and its time derivative.
  Eigen::MatrixXd J(const std::string& link_name);
  Eigen::MatrixXd dJ(const std::string& link_name);
  // Pose of the link in the base frame.
  Eigen::Isometry3d T(const std::string& link_name);
  // Every body, base first; "tool" when a tool is modelled.
  std::vector<std::string> link_names() const;

  // Forms for a control loop: the same results written into the caller's
  // matrices, which are resized only when their size differs, so a loop that
  // keeps its matrices allocates nothing. Links go by index: the position of
  // the name in link_names(), from link_index(), valid until the next Reload.
  // An index out of range throws std::invalid_argument.
  void M(Eigen::MatrixXd& out);
  void C(Eigen::MatrixXd& out);
  void g(Eigen::VectorXd& out);
  void c(Eigen::VectorXd& out);
  int link_index(const std::string& link_name) const;
  void J(int link_index, Eigen::MatrixXd& out);
  void dJ(int link_index, Eigen::MatrixXd& out);
  Eigen::Isometry3d T(int link_index);

  // Asked of the robot: whether `pose` (x, y, z, qw, qx, qy, qz) is reachable
  // from the seed and the joint positions of the solution.
  std::pair<bool, std::vector<double>> reachable(const std::array<double, 7>& pose,
                                                 const std::vector<double>& seed_positions,
                                                 bool flag) const;
  // Scores (0 to 100) of the robot's two manipulability measures.
  std::array<double, 2> configuration_score() const;

  // Copy the joint origins of the robot's URDF into a template URDF file, or
  // into the "kinematics" section of a template YAML file. The file is
  // replaced whole or left untouched.
  void SyncURDF(const std::string& template_urdf_path);
  void SyncKinematicsYAML(const std::string& template_yaml_path);

 private:
  std::unique_ptr<Impl> pimpl_;
};

}  // namespace mox
}  // namespace tavrel
