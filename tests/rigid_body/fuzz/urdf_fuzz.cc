// Any text either becomes a tree or is refused with std::invalid_argument;
// an accepted tree must survive every algorithm at a non-trivial state.
#include "robot/rigid_body/dynamics.h"
#include "robot/rigid_body/urdf.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace rb = tavrel::rigid_body;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  rb::Tree tree;
  try {
    tree = rb::TreeFromUrdf(text);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  if (tree.nv() > 64) return 0;  // dense matrices of huge trees only cost time
  rb::TreeData state(tree);
  for (int i = 0; i < tree.nq(); ++i) state.q[i] += 0.3 * ((i % 5) - 2);
  for (int i = 0; i < tree.nv(); ++i) state.qd[i] = 0.2 * ((i % 3) - 1);
  rb::ForwardKinematics(tree, state);
  rb::ForwardVelocity(tree, state);
  Eigen::MatrixXd M, C, J;
  Eigen::VectorXd v;
  const Eigen::Vector3d gravity(0, 0, -9.81);
  rb::MassMatrix(tree, state, M);
  rb::CoriolisMatrix(tree, state, C);
  rb::GravityTorques(tree, state, gravity, v);
  rb::NonlinearEffects(tree, state, gravity, v);
  rb::CoriolisVector(tree, state, v);
  for (int b = 0; b < tree.num_bodies(); ++b) {
    rb::Jacobian(tree, state, b, J);
    rb::JacobianDot(tree, state, b, J);
    (void)rb::Pose(state, b);
    (void)rb::Velocity(state, b);
  }
  return 0;
}
