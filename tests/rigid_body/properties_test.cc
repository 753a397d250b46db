// Identities that must hold at any configuration, checked on random states of
// every fixture and of a tree with spherical, free and prismatic joints.
#include "robot/rigid_body/dynamics.h"
#include "robot/rigid_body/urdf.h"

#include "rigid_body/fixture.h"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tavrel::rigid_body {
namespace {

// A tree that uses every joint kind, with a branch and massless links.
const char* kMixedUrdf = R"(<robot name="mixed">
  <link name="base"/>
  <link name="slide"><inertial><origin xyz="0.1 0 0.05" rpy="0.2 0.1 0"/><mass value="2"/>
    <inertia ixx="0.02" ixy="0.001" ixz="0" iyy="0.03" iyz="0.002" izz="0.04"/></inertial></link>
  <link name="ball"><inertial><origin xyz="0 0.2 0.1"/><mass value="1.2"/>
    <inertia ixx="0.01" ixy="0" ixz="0.001" iyy="0.012" iyz="0" izz="0.008"/></inertial></link>
  <link name="arm"><inertial><origin xyz="0.15 0 0" rpy="0 0 0.4"/><mass value="0.9"/>
    <inertia ixx="0.004" ixy="0" ixz="0" iyy="0.006" iyz="0.0005" izz="0.007"/></inertial></link>
  <link name="virtual"/>
  <link name="floater"><inertial><origin xyz="0.05 0.05 0"/><mass value="0.5"/>
    <inertia ixx="0.002" ixy="0" ixz="0" iyy="0.003" iyz="0" izz="0.001"/></inertial></link>
  <joint name="slide_joint" type="prismatic"><parent link="base"/><child link="slide"/>
    <origin xyz="0 0 0.3" rpy="0.3 0 0"/><axis xyz="1 1 0"/></joint>
  <joint name="shoulder_spherical" type="floating"><parent link="slide"/><child link="ball"/>
    <origin xyz="0.2 0 0.1" rpy="0 0.5 0"/></joint>
  <joint name="elbow" type="revolute"><parent link="ball"/><child link="arm"/>
    <origin xyz="0 0.3 0" rpy="0 0 0"/><axis xyz="0 1 1"/></joint>
  <joint name="marker" type="fixed"><parent link="slide"/><child link="virtual"/>
    <origin xyz="0 0.1 0" rpy="0 0 1"/></joint>
  <joint name="drift" type="floating"><parent link="virtual"/><child link="floater"/>
    <origin xyz="0.1 0 0"/></joint>
</robot>)";

// A suite parameter made of a display name and the URDF text.
struct Subject {
  const char* name;
  std::string urdf;
};

// gtest calls this PrintTo for parameters, so failure messages show the subject name instead of
// the struct's raw bytes.
void PrintTo(const Subject& subject, std::ostream* os) { *os << subject.name; }

// The names also become the test-name suffixes through the INSTANTIATE lambda, so they must be
// unique valid identifiers.
std::vector<Subject> Subjects() {
  return {{"arm7", testing::ReadUrdfFixture("arm7.urdf")},
          {"arm7_branch", testing::ReadUrdfFixture("arm7_branch.urdf")},
          {"arm8_rail", testing::ReadUrdfFixture("arm8_rail.urdf")},
          {"mixed", kMixedUrdf}};
}

// A random reachable state: quaternion coordinates are normalised.
void RandomState(const Tree& tree, std::mt19937& rng, Eigen::VectorXd& q, Eigen::VectorXd& qd) {
  // q has length nq and qd has length nv. The two differ once spherical (4 against 3) or free (7
  // against 6) joints are present.
  q = testing::RandomVector(rng, tree.nq(), 2.5);
  qd = testing::RandomVector(rng, tree.nv(), 2.0);
  for (int i = 0; i < tree.num_bodies(); ++i) {
    const JointType t = tree.joint(i).type;
    // Both kinds keep four quaternion entries starting at q_index. Normalising turns the random
    // 4-vector into a unit quaternion, for example (2,0,0,0) into (1,0,0,0).
    if (t == JointType::kSpherical || t == JointType::kFree) q.segment<4>(tree.q_index(i)).normalize();
  }
}

// Builds the tree from the parameter in SetUp. Gravity has horizontal parts so that every
// component enters the checks.
class Properties : public ::testing::TestWithParam<Subject> {
 protected:
  void SetUp() override {
    tree_ = TreeFromUrdf(GetParam().urdf);
  }
  Tree tree_;
  const Eigen::Vector3d gravity_{0.3, -0.2, -9.81};
};

TEST_P(Properties, MassMatrixIsSymmetricPositiveDefiniteAndGivesKineticEnergy) {
  std::mt19937 rng(7);
  TreeData data(tree_);
  Eigen::VectorXd q, qd;
  Eigen::MatrixXd M;
  for (int trial = 0; trial < 20; ++trial) {
    RandomState(tree_, rng, q, qd);
    Update(tree_, data, q, qd);
    MassMatrix(tree_, data, M);
    // Symmetry holds to round-off relative to the norm of M.
    EXPECT_LT((M - M.transpose()).norm(), 1e-14 * M.norm());
    // A positive smallest eigenvalue of the symmetric M means M is positive definite, even though
    // the mixed tree contains massless links.
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eig(M);
    EXPECT_GT(eig.eigenvalues().minCoeff(), 0.0);
    // Independent path: sum of the bodies' kinetic energies.
    double energy = 0.0;
    for (int b = 0; b < tree_.num_bodies(); ++b) {
      const Inertia& in = tree_.body(b).inertia;
      const Eigen::Vector3d w = data.V[b].head<3>();
      // c is the world position of the centre of mass, and in.com is taken in body axes.
      const Eigen::Vector3d c = data.p[b] + data.R[b] * in.com;
      // This treats V's tail as the velocity of the body point at the world origin, so the centre
      // of mass moves at v + ω×c.
      const Eigen::Vector3d vc = data.V[b].tail<3>() + w.cross(c);
      // Rotates the tensor into world axes. The energy formula uses it as the inertia about the
      // centre of mass.
      const Eigen::Matrix3d Ic = data.R[b] * in.rotational * data.R[b].transpose();
      energy += 0.5 * in.mass * vc.squaredNorm() + 0.5 * w.dot(Ic * w);
    }
    // ½qdᵀM·qd must equal the summed energy, within a tolerance that grows with the energy.
    EXPECT_NEAR(0.5 * qd.dot(M * qd), energy, 1e-12 * (1.0 + energy));
  }
}

TEST_P(Properties, CoriolisMatrixTimesVelocityIsCoriolisVector) {
  std::mt19937 rng(11);
  TreeData data(tree_);
  Eigen::VectorXd q, qd, c, n, g;
  Eigen::MatrixXd C;
  for (int trial = 0; trial < 20; ++trial) {
    RandomState(tree_, rng, q, qd);
    Update(tree_, data, q, qd);
    CoriolisMatrix(tree_, data, C);
    CoriolisVector(tree_, data, c);
    NonlinearEffects(tree_, data, gravity_, n);
    GravityTorques(tree_, data, gravity_, g);
    EXPECT_LT((C * qd - c).norm(), 1e-11 * (1.0 + c.norm()));
    // NonlinearEffects must split exactly into the Coriolis vector plus the gravity torques.
    EXPECT_LT((n - c - g).norm(), 1e-11 * (1.0 + n.norm()));
  }
}

// Compares a central difference of M along the motion qd with C + Cᵀ built at the midpoint state.
TEST_P(Properties, MassMatrixRateIsCoriolisPlusTranspose) {
  std::mt19937 rng(13);
  TreeData data(tree_);
  Eigen::VectorXd q, qd, q_plus, q_minus;
  Eigen::MatrixXd C, M_plus, M_minus;
  const double h = 1e-6;
  for (int trial = 0; trial < 10; ++trial) {
    RandomState(tree_, rng, q, qd);
    Update(tree_, data, q, qd);
    CoriolisMatrix(tree_, data, C);
    // Integrate is used instead of q ± h·qd because q and qd have different lengths whenever
    // spherical or free joints are present.
    Integrate(tree_, q, qd, h, q_plus);
    Integrate(tree_, q, qd, -h, q_minus);
    Update(tree_, data, q_plus, qd);
    MassMatrix(tree_, data, M_plus);
    Update(tree_, data, q_minus, qd);
    MassMatrix(tree_, data, M_minus);
    // With h = 1e-6, the truncation error is about h², and round-off is about 2e-16/1e-6 ≈ 2e-10
    // relative, both well inside 1e-6.
    const Eigen::MatrixXd M_dot = (M_plus - M_minus) / (2 * h);
    EXPECT_LT((M_dot - C - C.transpose()).norm(), 1e-6 * (1.0 + M_dot.norm())) << M_dot << "\n\n" << C;
  }
}

TEST_P(Properties, JacobianRateMatchesFiniteDifferencesForEveryBody) {
  std::mt19937 rng(17);
  TreeData data(tree_);
  Eigen::VectorXd q, qd, q_plus, q_minus;
  Eigen::MatrixXd dJ, J_plus, J_minus, J;
  const double h = 1e-6;
  for (int trial = 0; trial < 5; ++trial) {
    RandomState(tree_, rng, q, qd);
    Integrate(tree_, q, qd, h, q_plus);
    Integrate(tree_, q, qd, -h, q_minus);
    for (int b = 0; b < tree_.num_bodies(); ++b) {
      SCOPED_TRACE(tree_.body(b).name);
      // Update is redone for each body, because the previous body's checks left data at q_minus.
      Update(tree_, data, q, qd);
      JacobianDot(tree_, data, b, dJ);
      Jacobian(tree_, data, b, J);
      // The Jacobian maps velocities onto the body's velocity.
      EXPECT_LT((J * qd - Velocity(data, b)).norm(), 1e-12 * (1.0 + qd.norm()));
      // The central difference of J along qd approximates dJ/dt at the state q, qd.
      Update(tree_, data, q_plus, qd);
      Jacobian(tree_, data, b, J_plus);
      Update(tree_, data, q_minus, qd);
      Jacobian(tree_, data, b, J_minus);
      const Eigen::MatrixXd fd = (J_plus - J_minus) / (2 * h);
      EXPECT_LT((fd - dJ).norm(), 1e-6 * (1.0 + dJ.norm())) << fd << "\n\n" << dJ;
    }
  }
}

TEST_P(Properties, GravityTorqueIsTheGradientOfPotentialEnergy) {
  std::mt19937 rng(19);
  TreeData data(tree_);
  Eigen::VectorXd q, qd, g, q_step;
  const double h = 1e-6;
  // The potential is −Σ m·g·c. It overwrites data with a zero-velocity state, so g must be
  // computed before any call to it.
  auto potential = [&](const Eigen::VectorXd& at) {
    Update(tree_, data, at, Eigen::VectorXd::Zero(tree_.nv()));
    double energy = 0.0;
    for (int b = 0; b < tree_.num_bodies(); ++b) {
      const Inertia& in = tree_.body(b).inertia;
      energy -= in.mass * gravity_.dot(data.p[b] + data.R[b] * in.com);
    }
    return energy;
  };
  for (int trial = 0; trial < 5; ++trial) {
    RandomState(tree_, rng, q, qd);
    Update(tree_, data, q, qd);
    GravityTorques(tree_, data, gravity_, g);
    for (int k = 0; k < tree_.nv(); ++k) {
      // Integrating along the unit velocity e_k makes g[k] the derivative along velocity direction
      // k. For a quaternion joint that direction is a rotation, not a change of one q entry.
      const Eigen::VectorXd e = Eigen::VectorXd::Unit(tree_.nv(), k);
      Integrate(tree_, q, e, h, q_step);
      const double up = potential(q_step);
      Integrate(tree_, q, e, -h, q_step);
      const double down = potential(q_step);
      EXPECT_NEAR((up - down) / (2 * h), g[k], 1e-6 * (1.0 + g.norm())) << "coordinate " << k;
    }
  }
}

// τ = M·q̈ + n ties the recursive inverse dynamics to the separately computed mass matrix and
// nonlinear effects.
TEST_P(Properties, InverseDynamicsIsMassTimesAccelerationPlusNonlinearEffects) {
  std::mt19937 rng(23);
  TreeData data(tree_);
  Eigen::VectorXd q, qd, n, tau;
  Eigen::MatrixXd M;
  for (int trial = 0; trial < 10; ++trial) {
    RandomState(tree_, rng, q, qd);
    const Eigen::VectorXd qdd = testing::RandomVector(rng, tree_.nv(), 3.0);
    Update(tree_, data, q, qd);
    MassMatrix(tree_, data, M);
    NonlinearEffects(tree_, data, gravity_, n);
    InverseDynamics(tree_, data, qdd, gravity_, tau);
    EXPECT_LT((tau - M * qdd - n).norm(), 1e-11 * (1.0 + tau.norm()));
  }
}

TEST_P(Properties, ForwardDynamicsInvertsInverseDynamics) {
  std::mt19937 rng(29);
  TreeData data(tree_);
  Eigen::VectorXd q, qd, tau, qdd_back;
  for (int trial = 0; trial < 10; ++trial) {
    RandomState(tree_, rng, q, qd);
    const Eigen::VectorXd qdd = testing::RandomVector(rng, tree_.nv(), 3.0);
    Update(tree_, data, q, qd);
    InverseDynamics(tree_, data, qdd, gravity_, tau);
    // ForwardDynamics reports failure through its return value, and its output is not compared
    // when it fails.
    ASSERT_TRUE(ForwardDynamics(tree_, data, tau, gravity_, qdd_back));
    // The looser tolerance allows for solving with M, which scales errors by its condition number.
    EXPECT_LT((qdd_back - qdd).norm(), 1e-8 * (1.0 + qdd.norm()));
  }
}

// ValuesIn evaluates Subjects() at registration, so the fixture files are read before any test
// runs.
INSTANTIATE_TEST_SUITE_P(Trees, Properties, ::testing::ValuesIn(Subjects()),
                         [](const ::testing::TestParamInfo<Subject>& info) { return info.param.name; });

}  // namespace
}  // namespace tavrel::rigid_body
