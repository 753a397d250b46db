// Agreement with an independent implementation (Orocos KDL) on the project's
// arm fixtures. The KDL tree is built here from the same URDF with tinyxml2,
// so the two sides share no code.
#include "robot/rigid_body/dynamics.h"
#include "robot/rigid_body/urdf.h"

#include "rigid_body/fixture.h"

#include <gtest/gtest.h>
#include <kdl/chain.hpp>
#include <kdl/chaindynparam.hpp>
#include <kdl/chainfksolverpos_recursive.hpp>
#include <kdl/chainjnttojacdotsolver.hpp>
#include <kdl/chainjnttojacsolver.hpp>
#include <kdl/tree.hpp>
#include <kdl/treeidsolver_recursive_newton_euler.hpp>
#include <tinyxml2.h>

#include <map>
#include <random>
#include <sstream>
#include <string>

namespace tavrel::rigid_body {
namespace {

// Parses the attribute as three whitespace-separated numbers. It returns the fallback when the
// element or the attribute is absent, so a missing <origin> or <axis> takes the URDF default.
KDL::Vector ReadVector(const tinyxml2::XMLElement* e, const char* attribute, KDL::Vector fallback) {
  if (e == nullptr || e->Attribute(attribute) == nullptr) return fallback;
  std::istringstream in(e->Attribute(attribute));
  double x, y, z;
  in >> x >> y >> z;
  return KDL::Vector(x, y, z);
}

// Builds the frame of an element's <origin> child, with rotation from roll, pitch and yaw and
// translation from xyz. Each part defaults to zero, so an element without <origin> gives the
// identity frame.
KDL::Frame ReadOrigin(const tinyxml2::XMLElement* parent) {
  const tinyxml2::XMLElement* origin = parent->FirstChildElement("origin");
  const KDL::Vector rpy = ReadVector(origin, "rpy", KDL::Vector::Zero());
  return KDL::Frame(KDL::Rotation::RPY(rpy.x(), rpy.y(), rpy.z()),
                    ReadVector(origin, "xyz", KDL::Vector::Zero()));
}

// Converts a link's <inertial> into a KDL inertia about the link origin in link axes. A link
// without <inertial> gets a default-constructed inertia.
KDL::RigidBodyInertia ReadInertia(const tinyxml2::XMLElement* link) {
  const tinyxml2::XMLElement* inertial = link->FirstChildElement("inertial");
  if (inertial == nullptr) return KDL::RigidBodyInertia();
  // The inertial origin supplies the centre of mass position (p) and the axes in which the inertia
  // tensor is written (M).
  const KDL::Frame com = ReadOrigin(inertial);
  const double mass = inertial->FirstChildElement("mass")->DoubleAttribute("value");
  const tinyxml2::XMLElement* i = inertial->FirstChildElement("inertia");
  // The six tensor entries are read as given in the URDF, about the centre of mass in the inertial
  // origin's axes.
  const KDL::RotationalInertia about_com(i->DoubleAttribute("ixx"), i->DoubleAttribute("iyy"),
                                         i->DoubleAttribute("izz"), i->DoubleAttribute("ixy"),
                                         i->DoubleAttribute("ixz"), i->DoubleAttribute("iyz"));
  // Rotate the inertia into link axes with KDL's own algebra.
  const KDL::RigidBodyInertia rotated = com.M * KDL::RigidBodyInertia(0.0, KDL::Vector::Zero(), about_com);
  // The rotated tensor is still about the centre of mass. KDL's constructor takes it that way,
  // together with the mass and the centre offset, and refers it to the link origin itself.
  return KDL::RigidBodyInertia(mass, com.p, rotated.getRotationalInertia());
}

// Pairs the KDL tree with the name of its root segment.
struct KdlModel {
  KDL::Tree tree;
  std::string base;
};

// Grows a KDL tree from the URDF through tinyxml2, independently of TreeFromUrdf. Parse and
// connectivity problems become test failures rather than exceptions.
KdlModel BuildKdlTree(const std::string& urdf) {
  tinyxml2::XMLDocument doc;
  EXPECT_EQ(doc.Parse(urdf.c_str()), tinyxml2::XML_SUCCESS);
  const tinyxml2::XMLElement* robot = doc.FirstChildElement("robot");
  std::map<std::string, const tinyxml2::XMLElement*> links;
  KdlModel model;
  // The first <link> declared becomes the KDL root, so the fixtures compared here must declare
  // their base link first.
  for (auto* l = robot->FirstChildElement("link"); l; l = l->NextSiblingElement("link")) {
    if (model.base.empty()) model.base = l->Attribute("name");
    links[l->Attribute("name")] = l;
  }
  // Every link except the root enters later as a segment named after its joint's child link, and
  // that name is what the tests match against FindBody.
  model.tree = KDL::Tree(model.base);
  // Add joints whose parent is already in the tree until none is left.
  std::vector<const tinyxml2::XMLElement*> pending;
  for (auto* j = robot->FirstChildElement("joint"); j; j = j->NextSiblingElement("joint")) pending.push_back(j);
  // Each pass adds every pending joint whose parent segment already exists, so joints may come in
  // any order. A chain declared as (b,c) then (a,b) takes two passes: the first adds a-b and the
  // second adds b-c.
  while (!pending.empty()) {
    const size_t before = pending.size();
    for (auto it = pending.begin(); it != pending.end();) {
      const tinyxml2::XMLElement* j = *it;
      const std::string parent = j->FirstChildElement("parent")->Attribute("link");
      const std::string child = j->FirstChildElement("child")->Attribute("link");
      // The parent is not placed yet, so the joint stays pending for a later pass.
      if (model.tree.getSegments().count(parent) == 0) {
        ++it;
        continue;
      }
      const std::string type = j->Attribute("type");
      const KDL::Frame origin = ReadOrigin(j);
      // URDF gives the axis in the joint frame, while this Joint constructor wants it in the
      // parent frame, hence origin.M * axis. A missing axis defaults to z, and Normalize makes a
      // non-unit axis such as 3 0 -4 a unit one.
      KDL::Vector axis = ReadVector(j->FirstChildElement("axis"), "xyz", KDL::Vector(0, 0, 1));
      axis.Normalize();
      // Joint types other than revolute, continuous and prismatic, such as planar or floating, are
      // built as fixed joints.
      KDL::Joint joint(j->Attribute("name"), KDL::Joint::Fixed);
      if (type == "revolute" || type == "continuous") {
        joint = KDL::Joint(j->Attribute("name"), origin.p, origin.M * axis, KDL::Joint::RotAxis);
      } else if (type == "prismatic") {
        joint = KDL::Joint(j->Attribute("name"), origin.p, origin.M * axis, KDL::Joint::TransAxis);
      }
      // The joint origin is the segment's tip frame, so at a zero joint value the child frame sits
      // where the URDF origin puts it.
      model.tree.addSegment(KDL::Segment(child, joint, origin, ReadInertia(links[child])), parent);
      // erase returns the iterator to the next joint, which is why this branch does not also
      // increment it.
      it = pending.erase(it);
    }
    // A pass that placed nothing means the remaining joints hang from links the base never
    // reaches. Stopping here prevents an endless loop.
    if (pending.size() == before) {
      ADD_FAILURE() << "joints not connected to the base";
      break;
    }
  }
  return model;
}

// Copies the 6×n matrix held by a KDL Jacobian so it can be compared with ours.
Eigen::MatrixXd FromKdl(const KDL::Jacobian& j) { return j.data; }

// Loads arm7.urdf into both models for each test. It then extracts the KDL chain from base_link to
// flange, which must hold seven joints, matching our seven velocity coordinates.
class KdlAgreement : public ::testing::Test {
 protected:
  void SetUp() override {
    urdf_ = testing::ReadUrdfFixture("arm7.urdf");
    tree_ = TreeFromUrdf(urdf_);
    kdl_ = BuildKdlTree(urdf_);
    // getChain returns false when either end segment is missing. A fatal assertion in SetUp keeps
    // gtest from running the test body.
    ASSERT_TRUE(kdl_.tree.getChain("base_link", "flange", chain_));
    ASSERT_EQ(chain_.getNrOfJoints(), 7u);
    ASSERT_EQ(tree_.nv(), 7);
  }
  std::string urdf_;
  Tree tree_;
  KdlModel kdl_;
  KDL::Chain chain_;
  const Eigen::Vector3d gravity_{0, 0, -9.81};
};

// Fails unless the shapes match and the largest entry difference stays below 1e-9 times the
// largest KDL magnitude, or 1e-9 absolute when that magnitude is under one. For example, a KDL
// entry of 50 allows a difference of 5e-8.
void ExpectClose(const Eigen::MatrixXd& ours, const Eigen::MatrixXd& theirs, const std::string& what) {
  ASSERT_EQ(ours.rows(), theirs.rows()) << what;
  ASSERT_EQ(ours.cols(), theirs.cols()) << what;
  EXPECT_LT((ours - theirs).cwiseAbs().maxCoeff(), 1e-9 * std::max(1.0, theirs.cwiseAbs().maxCoeff()))
      << what << "\nours:\n" << ours << "\nKDL:\n" << theirs;
}

// For 25 seeded states, compares each chain segment's pose, Jacobian and Jacobian rate, then the
// mass matrix, gravity and Coriolis vectors, and C·qd, against KDL's chain solvers.
TEST_F(KdlAgreement, SevenJointArmAtRandomStates) {
  KDL::ChainFkSolverPos_recursive fk(chain_);
  KDL::ChainJntToJacSolver jac(chain_);
  KDL::ChainJntToJacDotSolver jac_dot(chain_);
  // In the hybrid representation the rate is the time derivative of the Jacobian that JntToJac
  // returns, which is the Jacobian compared just before it.
  jac_dot.setHybridRepresentation();
  KDL::ChainDynParam dyn(chain_, KDL::Vector(gravity_.x(), gravity_.y(), gravity_.z()));
  // One TreeData serves every trial. Pose, Jacobian and the dynamics calls read the state cached
  // by the Update call that precedes them.
  TreeData data(tree_);
  std::mt19937 rng(29);
  KDL::JntArray q(7), qd(7), kdl_g(7), kdl_c(7);
  KDL::JntSpaceInertiaMatrix kdl_M(7);
  KDL::Jacobian kdl_J(7), kdl_dJ(7);
  Eigen::MatrixXd J, dJ, M;
  Eigen::VectorXd g, c;
  for (int trial = 0; trial < 25; ++trial) {
    SCOPED_TRACE(trial);
    // Copied into KDL's own storage, never moved: KDL's Eigen buffers come
    // from its library's allocator, which need not be ours (sanitizer builds).
    const Eigen::VectorXd q_ours = testing::RandomVector(rng, 7, 3.0);
    const Eigen::VectorXd qd_ours = testing::RandomVector(rng, 7, 2.5);
    for (int i = 0; i < 7; ++i) {
      q(i) = q_ours[i];
      qd(i) = qd_ours[i];
    }
    Update(tree_, data, q.data, qd.data);
    // Chain segment s is matched by name to our body. Segment number s+1 asks KDL for the frame at
    // the end of segment s, counted from the base.
    for (unsigned s = 0; s < chain_.getNrOfSegments(); ++s) {
      const std::string name = chain_.getSegment(s).getName();
      const int body = tree_.FindBody(name);
      ASSERT_GE(body, 0) << name;
      KDL::Frame frame;
      // KDL solvers return negative codes on failure, so a failed solve stops the trial instead of
      // comparing stale output.
      ASSERT_GE(fk.JntToCart(q, frame, s + 1), 0);
      Eigen::Matrix4d kdl_T = Eigen::Matrix4d::Identity();
      for (int r = 0; r < 3; ++r) {
        for (int k = 0; k < 3; ++k) kdl_T(r, k) = frame.M(r, k);
        kdl_T(r, 3) = frame.p(r);
      }
      ExpectClose(Pose(data, body).matrix(), kdl_T, "T " + name);
      ASSERT_GE(jac.JntToJac(q, kdl_J, s + 1), 0);
      Jacobian(tree_, data, body, J);
      ExpectClose(J, FromKdl(kdl_J), "J " + name);
      ASSERT_GE(jac_dot.JntToJacDot(KDL::JntArrayVel(q, qd), kdl_dJ, s + 1), 0);
      JacobianDot(tree_, data, body, dJ);
      ExpectClose(dJ, FromKdl(kdl_dJ), "dJ " + name);
    }
    // The joint-space quantities are compared once per trial, after all the per-segment checks.
    ASSERT_GE(dyn.JntToMass(q, kdl_M), 0);
    ASSERT_GE(dyn.JntToGravity(q, kdl_g), 0);
    ASSERT_GE(dyn.JntToCoriolis(q, qd, kdl_c), 0);
    MassMatrix(tree_, data, M);
    GravityTorques(tree_, data, gravity_, g);
    // KDL's gravity was fixed when ChainDynParam was built, while ours is passed per call, so both
    // must use gravity_.
    CoriolisVector(tree_, data, c);
    ExpectClose(M, kdl_M.data, "M");
    ExpectClose(g, kdl_g.data, "g");
    ExpectClose(c, kdl_c.data, "c");
    Eigen::MatrixXd C;
    CoriolisMatrix(tree_, data, C);
    // C is checked only through C·qd, because KDL gives only the Coriolis vector and several
    // matrices share the same product.
    ExpectClose(C * qd.data, kdl_c.data, "C qd");
  }
}

// For the branched and rail fixtures, KDL's tree recursive Newton-Euler solver supplies the
// expected torques at 10 seeded states each. Gravity is tilted so that all three components
// matter.
TEST(KdlAgreementTree, BranchAndRailFixturesMatchTreeInverseDynamics) {
  for (const char* fixture : {"arm7_branch.urdf", "arm8_rail.urdf"}) {
    SCOPED_TRACE(fixture);
    const std::string urdf = testing::ReadUrdfFixture(fixture);
    const Tree tree = TreeFromUrdf(urdf);
    const KdlModel kdl = BuildKdlTree(urdf);
    const Eigen::Vector3d gravity(0.1, 0.2, -9.81);
    KDL::TreeIdSolver_RNE rne(kdl.tree, KDL::Vector(gravity.x(), gravity.y(), gravity.z()));
    const int n = tree.nv();
    // Fixed joints carry no coordinate in either model, so both must count the same number of
    // moving joints.
    ASSERT_EQ(static_cast<int>(kdl.tree.getNrOfJoints()), n);
    // KDL numbers joints its own way; match them by name.
    std::vector<int> ours_to_kdl(n, -1);
    // KDL segment names are child link names, so FindBody locates the matching body. v_index gives
    // our coordinate and GetTreeElementQNr gives KDL's.
    for (const auto& [name, element] : kdl.tree.getSegments()) {
      const KDL::Joint& joint = GetTreeElementSegment(element).getJoint();
      if (joint.getType() == KDL::Joint::Fixed) continue;
      const int body = tree.FindBody(name);
      ASSERT_GE(body, 0);
      // BuildKdlTree makes only revolute and prismatic joints movable, and each has one
      // coordinate, so one index per body fills the map.
      ours_to_kdl[tree.v_index(body)] = GetTreeElementQNr(element);
    }
    TreeData data(tree);
    std::mt19937 rng(31);
    for (int trial = 0; trial < 10; ++trial) {
      const Eigen::VectorXd q = testing::RandomVector(rng, n, 2.0);
      const Eigen::VectorXd qd = testing::RandomVector(rng, n, 2.0);
      const Eigen::VectorXd qdd = testing::RandomVector(rng, n, 2.0);
      KDL::JntArray kq(n), kqd(n), kqdd(n), ktau(n);
      for (int i = 0; i < n; ++i) {
        // Scatters our coordinate order into KDL's numbering.
        kq(ours_to_kdl[i]) = q[i];
        kqd(ours_to_kdl[i]) = qd[i];
        kqdd(ours_to_kdl[i]) = qdd[i];
      }
      // The empty WrenchMap applies no external force to any segment.
      ASSERT_GE(rne.CartToJnt(kq, kqd, kqdd, KDL::WrenchMap(), ktau), 0);
      Eigen::VectorXd expected(n);
      // Gathers KDL's torques back into our coordinate order.
      for (int i = 0; i < n; ++i) expected[i] = ktau(ours_to_kdl[i]);
      Update(tree, data, q, qd);
      Eigen::VectorXd tau;
      // data already holds q and qd from Update, so InverseDynamics takes only the accelerations
      // and gravity.
      InverseDynamics(tree, data, qdd, gravity, tau);
      ExpectClose(tau, expected, "inverse dynamics");
    }
  }
}

}  // namespace
}  // namespace tavrel::rigid_body
