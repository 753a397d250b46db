// One- and two-link planar arms whose dynamics are known in closed form.
#include "robot/rigid_body/dynamics.h"
#include "robot/rigid_body/urdf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace tavrel::rigid_body {
namespace {

// Absolute tolerance: every checked quantity is of order one, and the closed forms must agree to
// rounding.
constexpr double kTol = 1e-12;

struct Planar {
  double l1 = 0.7, lc1 = 0.3, m1 = 2.5, I1 = 0.11;
  double l2 = 0.5, lc2 = 0.2, m2 = 1.5, I2 = 0.07;
};

// std::to_string writes six decimals, so the parameters must be exact at that precision for kTol
// to hold; ixx and iyy never enter the planar results, which only see izz.
std::string Link(const std::string& name, double mass, double lc, double izz) {
  return "<link name=\"" + name + "\"><inertial><origin xyz=\"" + std::to_string(lc) +
         " 0 0\"/><mass value=\"" + std::to_string(mass) +
         "\"/><inertia ixx=\"0.01\" iyy=\"0.02\" izz=\"" + std::to_string(izz) +
         "\" ixy=\"0\" ixz=\"0\" iyz=\"0\"/></inertial></link>";
}

// Rotations about z in the x-y plane; gravity is passed along -y.
std::string PlanarUrdf(const Planar& p, bool two_links) {
  // The base link has no inertial, so it adds no mass.
  std::string s = "<robot name=\"planar\"><link name=\"base\"/>" + Link("upper", p.m1, p.lc1, p.I1);
  s += "<joint name=\"shoulder\" type=\"revolute\"><parent link=\"base\"/><child link=\"upper\"/>"
       "<axis xyz=\"0 0 1\"/></joint>";
  std::string last = "upper";
  double last_length = p.l1;
  if (two_links) {
    s += Link("forearm", p.m2, p.lc2, p.I2);
    s += "<joint name=\"elbow\" type=\"continuous\"><parent link=\"upper\"/><child link=\"forearm\"/>"
         "<origin xyz=\"" + std::to_string(p.l1) + " 0 0\"/></joint>";
    last = "forearm";
    last_length = p.l2;
  }
  // A massless tip frame at the end of the last link gives the point whose pose and Jacobian are
  // checked.
  s += "<link name=\"tip\"/><joint name=\"tip_joint\" type=\"fixed\"><parent link=\"" + last +
       "\"/><child link=\"tip\"/><origin xyz=\"" + std::to_string(last_length) + " 0 0\"/></joint>";
  return s + "</robot>";
}

struct State {
  const char* what;
  double q1, q2, qd1, qd2;
};

// Zero, stretched, bent and folded configurations, each at rest or moving, so the cos, sin and
// velocity terms are all exercised.
const State kStates[] = {
    {"zero", 0.0, 0.0, 0.0, 0.0},
    {"stretched moving", 0.0, 0.0, 1.3, -0.4},
    {"bent", 0.6, -1.1, 0.0, 0.0},
    {"bent moving", -2.1, 2.4, 0.9, 1.7},
    {"folded", 1.2, 3.1, -2.0, 0.5},
};

TEST(PlanarArm, OneLinkMatchesPendulum) {
  const Planar p;
  const Tree tree = TreeFromUrdf(PlanarUrdf(p, false));
  ASSERT_EQ(tree.nv(), 1);
  TreeData data(tree);
  const double g0 = 9.81;
  const Eigen::Vector3d gravity(0, -g0, 0);
  for (const State& s : kStates) {
    SCOPED_TRACE(s.what);
    // Update fills data from q and qd, and every dynamics call below reads from that data.
    Update(tree, data, Eigen::VectorXd::Constant(1, s.q1), Eigen::VectorXd::Constant(1, s.qd1));
    Eigen::MatrixXd M, C, J;
    Eigen::VectorXd g, c;
    MassMatrix(tree, data, M);
    CoriolisMatrix(tree, data, C);
    GravityTorques(tree, data, gravity, g);
    CoriolisVector(tree, data, c);
    EXPECT_NEAR(M(0, 0), p.m1 * p.lc1 * p.lc1 + p.I1, kTol);
    EXPECT_NEAR(g[0], p.m1 * g0 * p.lc1 * std::cos(s.q1), kTol);
    EXPECT_NEAR(c[0], 0.0, kTol);
    EXPECT_NEAR(C(0, 0), 0.0, kTol);
    Jacobian(tree, data, tree.FindBody("tip"), J);
    Eigen::Matrix<double, 6, 1> expected;
    expected << -p.l1 * std::sin(s.q1), p.l1 * std::cos(s.q1), 0, 0, 0, 1;
    EXPECT_TRUE(J.col(0).isApprox(expected, kTol)) << J;
  }
}

TEST(PlanarArm, TwoLinksMatchTextbookDynamics) {
  const Planar p;
  const Tree tree = TreeFromUrdf(PlanarUrdf(p, true));
  ASSERT_EQ(tree.nv(), 2);
  TreeData data(tree);
  const double g0 = 9.81;
  const Eigen::Vector3d gravity(0, -g0, 0);
  const int tip = tree.FindBody("tip");
  for (const State& s : kStates) {
    SCOPED_TRACE(s.what);
    const double c1 = std::cos(s.q1), s1 = std::sin(s.q1);
    const double c2 = std::cos(s.q2), s2 = std::sin(s.q2);
    const double c12 = std::cos(s.q1 + s.q2), s12 = std::sin(s.q1 + s.q2);
    // w is the forearm's absolute angular rate, since both joints turn about the same z axis.
    const double w = s.qd1 + s.qd2;
    Update(tree, data, Eigen::Vector2d(s.q1, s.q2), Eigen::Vector2d(s.qd1, s.qd2));

    const Eigen::Isometry3d T = Pose(data, tip);
    EXPECT_TRUE(T.translation().isApprox(
        Eigen::Vector3d(p.l1 * c1 + p.l2 * c12, p.l1 * s1 + p.l2 * s12, 0), kTol));
    EXPECT_TRUE(T.linear().isApprox(
        Eigen::AngleAxisd(s.q1 + s.q2, Eigen::Vector3d::UnitZ()).toRotationMatrix(), kTol));

    Eigen::MatrixXd J, dJ, M, C;
    Jacobian(tree, data, tip, J);
    JacobianDot(tree, data, tip, dJ);
    Eigen::MatrixXd J_expected = Eigen::MatrixXd::Zero(6, 2);
    J_expected << -p.l1 * s1 - p.l2 * s12, -p.l2 * s12,  //
        p.l1 * c1 + p.l2 * c12, p.l2 * c12,               //
        0, 0, 0, 0, 0, 0, 1, 1;
    Eigen::MatrixXd dJ_expected = Eigen::MatrixXd::Zero(6, 2);
    // Each entry is the time derivative of the matching entry of J_expected, for example d/dt(-l2
    // sin(q1+q2)) = -l2 cos(q1+q2) w.
    dJ_expected << -p.l1 * c1 * s.qd1 - p.l2 * c12 * w, -p.l2 * c12 * w,  //
        -p.l1 * s1 * s.qd1 - p.l2 * s12 * w, -p.l2 * s12 * w,             //
        0, 0, 0, 0, 0, 0, 0, 0;
    EXPECT_LT((J - J_expected).norm(), kTol) << J;
    EXPECT_LT((dJ - dJ_expected).norm(), kTol) << dJ;

    MassMatrix(tree, data, M);
    Eigen::Matrix2d M_expected;
    // Textbook two-link mass matrix: the forearm's mass adds l1² + lc2² + 2 l1 lc2 cos q2 about
    // the shoulder.
    M_expected(0, 0) = p.m1 * p.lc1 * p.lc1 + p.I1 +
                       p.m2 * (p.l1 * p.l1 + p.lc2 * p.lc2 + 2 * p.l1 * p.lc2 * c2) + p.I2;
    M_expected(0, 1) = M_expected(1, 0) = p.m2 * (p.lc2 * p.lc2 + p.l1 * p.lc2 * c2) + p.I2;
    M_expected(1, 1) = p.m2 * p.lc2 * p.lc2 + p.I2;
    EXPECT_LT((M - M_expected).norm(), kTol) << M;

    CoriolisMatrix(tree, data, C);
    // h = m2 l1 lc2 sin q2 carries all velocity coupling; with q2 = 0 it vanishes and C is zero.
    const double h = p.m2 * p.l1 * p.lc2 * s2;
    Eigen::Matrix2d C_expected;
    // C times qd gives c: the first row is -h qd2 qd1 - h w qd2 = -h (2 qd1 qd2 + qd2²) and the
    // second is h qd1², matching c_expected below.
    C_expected << -h * s.qd2, -h * w, h * s.qd1, 0;
    EXPECT_LT((C - C_expected).norm(), kTol) << C;

    Eigen::VectorXd g, c, n;
    GravityTorques(tree, data, gravity, g);
    CoriolisVector(tree, data, c);
    NonlinearEffects(tree, data, gravity, n);
    const Eigen::Vector2d g_expected((p.m1 * p.lc1 + p.m2 * p.l1) * g0 * c1 + p.m2 * p.lc2 * g0 * c12,
                                     p.m2 * p.lc2 * g0 * c12);
    const Eigen::Vector2d c_expected(-h * (2 * s.qd1 * s.qd2 + s.qd2 * s.qd2), h * s.qd1 * s.qd1);
    EXPECT_LT((g - g_expected).norm(), kTol) << g;
    EXPECT_LT((c - c_expected).norm(), kTol) << c;
    // The nonlinear effects must equal gravity plus Coriolis torques.
    EXPECT_LT((n - g_expected - c_expected).norm(), kTol) << n;
  }
}

TEST(SingleJoint, PrismaticAxisIsNormalisedAndCarriesTheMass) {
  const Tree tree = TreeFromUrdf(
      "<robot name=\"slider\"><link name=\"base\"/><link name=\"carriage\"><inertial>"
      "<mass value=\"3\"/><inertia ixx=\"1\" iyy=\"1\" izz=\"1\" ixy=\"0\" ixz=\"0\" iyz=\"0\"/>"
      "</inertial></link><joint name=\"lift\" type=\"prismatic\"><parent link=\"base\"/>"
      "<child link=\"carriage\"/><origin xyz=\"1 2 3\" rpy=\"0 0 0.5\"/><axis xyz=\"0 0 2\"/>"
      "</joint></robot>");
  TreeData data(tree);
  Update(tree, data, Eigen::VectorXd::Constant(1, 0.25), Eigen::VectorXd::Constant(1, 0.1));
  EXPECT_TRUE(Pose(data, 1).translation().isApprox(Eigen::Vector3d(1, 2, 3.25), kTol));
  Eigen::MatrixXd M, J;
  Eigen::VectorXd g;
  MassMatrix(tree, data, M);
  GravityTorques(tree, data, Eigen::Vector3d(0, 0, -9.81), g);
  Jacobian(tree, data, 1, J);
  EXPECT_NEAR(M(0, 0), 3.0, kTol);
  // Gravity acts along -z, so the torque that balances it is +m g = 3 × 9.81 along the lift axis.
  EXPECT_NEAR(g[0], 3.0 * 9.81, kTol);
  Eigen::Matrix<double, 6, 1> expected;
  expected << 0, 0, 1, 0, 0, 0;
  EXPECT_TRUE(J.col(0).isApprox(expected, kTol)) << J;
}

TEST(SingleJoint, InertiaIsRotatedIntoLinkAxesAndMovedToTheOrigin) {
  // Rotating the inertial frame a quarter turn about x swaps the y and z
  // moments, so about the z axis through the link origin the body shows
  // Iyy + m (cx^2 + cy^2) = 2 + 2 * 0.05.
  const Tree tree = TreeFromUrdf(
      "<robot name=\"r\"><link name=\"base\"/><link name=\"rotor\"><inertial>"
      "<origin xyz=\"0.1 0.2 0.3\" rpy=\"1.5707963267948966 0 0\"/><mass value=\"2\"/>"
      "<inertia ixx=\"1\" iyy=\"2\" izz=\"3\" ixy=\"0\" ixz=\"0\" iyz=\"0\"/></inertial></link>"
      "<joint name=\"spin\" type=\"revolute\"><parent link=\"base\"/><child link=\"rotor\"/>"
      "</joint></robot>");
  TreeData data(tree);
  Update(tree, data, Eigen::VectorXd::Zero(1), Eigen::VectorXd::Zero(1));
  Eigen::MatrixXd M;
  MassMatrix(tree, data, M);
  // The full-precision quarter turn makes the y and z swap exact to within kTol, giving 2 + 2 ×
  // (0.01 + 0.04) = 2.1.
  EXPECT_NEAR(M(0, 0), 2.1, kTol);
}

// The rpy triple must compose as Rz(yaw) · Ry(pitch) · Rx(roll), that is, roll, then pitch, then
// yaw about fixed axes.
TEST(SingleJoint, OriginRpyIsYawPitchRollAboutFixedAxes) {
  const double r = 0.3, p = -0.7, y = 1.1;
  const Tree tree = TreeFromUrdf(
      "<robot name=\"r\"><link name=\"a\"/><link name=\"b\"/><joint name=\"j\" type=\"fixed\">"
      "<parent link=\"a\"/><child link=\"b\"/><origin xyz=\"0 0 0\" rpy=\"0.3 -0.7 1.1\"/>"
      "</joint></robot>");
  TreeData data(tree);
  // ForwardKinematics takes no joint values, which is enough here because the only joint is fixed.
  ForwardKinematics(tree, data);
  Eigen::Matrix3d Rx, Ry, Rz;
  Rx << 1, 0, 0, 0, std::cos(r), -std::sin(r), 0, std::sin(r), std::cos(r);
  Ry << std::cos(p), 0, std::sin(p), 0, 1, 0, -std::sin(p), 0, std::cos(p);
  Rz << std::cos(y), -std::sin(y), 0, std::sin(y), std::cos(y), 0, 0, 0, 1;
  EXPECT_TRUE(Pose(data, 1).linear().isApprox(Rz * Ry * Rx, kTol));
}

}  // namespace
}  // namespace tavrel::rigid_body
