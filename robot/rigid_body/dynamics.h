// Kinematics and dynamics on a Tree. TreeData holds the state and every
// scratch buffer, sized once from the tree, so after the first call nothing
// here allocates (outputs passed in at their final size are reused).
//
// Frames: poses, velocities and Jacobians are in base coordinates. Jacobians
// are taken at a body's origin, rows linear first, then angular. Internally
// spatial vectors are (angular, linear) about the base origin.
#pragma once

#include "robot/rigid_body/tree.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Geometry>

#include <vector>

namespace tavrel::rigid_body {

struct TreeData {
  explicit TreeData(const Tree& tree);

  Eigen::VectorXd q;   // position coordinates (Tree::nq)
  Eigen::VectorXd qd;  // velocity coordinates (Tree::nv)

  // Filled by ForwardKinematics.
  std::vector<Eigen::Matrix3d> R;  // orientation of each body in the base frame
  std::vector<Eigen::Vector3d> p;  // origin of each body in the base frame
  Matrix6Xd S;                     // motion subspace column of each velocity coordinate
  // Filled by ForwardVelocity.
  std::vector<Vector6d> V;  // body spatial velocity
  Matrix6Xd S_dot;          // time derivative of S

  // Inertia derived from the pose; built on demand after ForwardKinematics.
  bool inertia_valid = false;
  std::vector<Eigen::Vector3d> com;        // centre of mass in the base frame
  std::vector<Eigen::Matrix3d> inertia_c;  // rotational inertia about it, base axes
  std::vector<Matrix6d> I;                 // spatial inertia about the base origin
  std::vector<Matrix6d> I_composite;       // of the subtree rooted at each body

  // Scratch.
  std::vector<Vector6d> a;
  std::vector<Vector6d> f;
  Matrix3Xd jv, jw, djv, u;
  Eigen::MatrixXd M;
  Eigen::VectorXd rhs;
  Eigen::LLT<Eigen::MatrixXd> llt;
};

// Poses and motion subspaces from data.q.
void ForwardKinematics(const Tree& tree, TreeData& data);
// Body velocities and S_dot from data.qd; needs ForwardKinematics first.
void ForwardVelocity(const Tree& tree, TreeData& data);
// Sets q and qd, then runs both passes.
void Update(const Tree& tree, TreeData& data, const Eigen::VectorXd& q, const Eigen::VectorXd& qd);

// q_out = q advanced by velocity v for dt (quaternion coordinates move along
// the body-frame angular velocity; a free joint's translation to first order).
void Integrate(const Tree& tree, const Eigen::VectorXd& q, const Eigen::VectorXd& v, double dt,
               Eigen::VectorXd& q_out);

// The functions below read the state left by the last Update.

Eigen::Isometry3d Pose(const TreeData& data, int body);
// Velocity of the body origin (linear) and angular velocity, base frame.
Vector6d Velocity(const TreeData& data, int body);

// 6 x nv Jacobian of the body origin and its time derivative.
void Jacobian(const Tree& tree, const TreeData& data, int body, Eigen::MatrixXd& J);
void JacobianDot(const Tree& tree, const TreeData& data, int body, Eigen::MatrixXd& dJ);

// Joint-space mass matrix (nv x nv).
void MassMatrix(const Tree& tree, TreeData& data, Eigen::MatrixXd& M);
// Torques that balance gravity; `gravity` is the gravity acceleration.
void GravityTorques(const Tree& tree, TreeData& data, const Eigen::Vector3d& gravity,
                    Eigen::VectorXd& g);
// Coriolis, centrifugal and gravity torques at zero acceleration.
void NonlinearEffects(const Tree& tree, TreeData& data, const Eigen::Vector3d& gravity,
                      Eigen::VectorXd& n);
// Coriolis and centrifugal torques only (nonlinear effects without gravity).
void CoriolisVector(const Tree& tree, TreeData& data, Eigen::VectorXd& c);
// tau = M(q) qdd + nonlinear effects.
void InverseDynamics(const Tree& tree, TreeData& data, const Eigen::VectorXd& qdd,
                     const Eigen::Vector3d& gravity, Eigen::VectorXd& tau);
// qdd = M(q)^-1 (tau - nonlinear effects). False when the mass matrix is not
// positive definite (a tree with massless moving bodies), qdd then unchanged.
bool ForwardDynamics(const Tree& tree, TreeData& data, const Eigen::VectorXd& tau,
                     const Eigen::Vector3d& gravity, Eigen::VectorXd& qdd);
// C = sum over bodies of m Jv' dJv + Jw' (R I R' dJw + dR I R' Jw), Jacobians at
// each centre of mass, I about it in body axes; C qd = Coriolis vector and
// dM/dt = C + C'.
void CoriolisMatrix(const Tree& tree, TreeData& data, Eigen::MatrixXd& C);

}  // namespace tavrel::rigid_body
