// URDF reading: order of bodies and coordinates, joint types, and the
// rejection of malformed descriptions.
#include "robot/rigid_body/urdf.h"
#include "robot/rigid_body/dynamics.h"

#include "rigid_body/fixture.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <random>
#include <string>
#include <vector>

namespace tavrel::rigid_body {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds one <joint> element string. extra is placed after <child>, and the tests use it for
// <origin>, <axis> or <limit>.
std::string JointXml(const std::string& name, const std::string& type, const std::string& parent,
                  const std::string& child, const std::string& extra = "") {
  return "<joint name=\"" + name + "\" type=\"" + type + "\"><parent link=\"" + parent +
         "\"/><child link=\"" + child + "\"/>" + extra + "</joint>";
}

// Traces the body order root, b, then b's children c and b1 in joint order, then a and a1. The
// link declaration order plays no part.
TEST(UrdfOrder, DepthFirstFromTheRootLinkWithChildrenInJointOrder) {
  // Links are listed out of tree order; the joints decide the children's order.
  const std::string urdf =
      "<robot name=\"t\"><link name=\"root\"/><link name=\"c\"/><link name=\"b\"/>"
      "<link name=\"a\"/><link name=\"a1\"/><link name=\"b1\"/>" +
      JointXml("to_b", "revolute", "root", "b") + JointXml("to_a", "prismatic", "root", "a") +
      JointXml("to_a1", "continuous", "a", "a1") + JointXml("to_c", "fixed", "b", "c") +
      JointXml("to_b1", "revolute", "b", "b1") + "</robot>";
  const Tree tree = TreeFromUrdf(urdf);
  EXPECT_THAT(tree.body_names(), ElementsAre("root", "b", "c", "b1", "a", "a1"));
  // Body 0 gets a joint named Root. Joint i is the joint into body i, so joint(3) belongs to b1.
  EXPECT_EQ(tree.joint(0).name, "Root");
  EXPECT_EQ(tree.joint(1).name, "to_b");
  EXPECT_EQ(tree.joint(3).name, "to_b1");
  // The fixed to_c adds no coordinate, so only four of the five joints count.
  ASSERT_EQ(tree.nv(), 4);
  // Coordinates follow the body order: to_b, to_b1, to_a, to_a1.
  EXPECT_EQ(tree.v_index(tree.FindBody("b1")), 1);
  EXPECT_EQ(tree.v_index(tree.FindBody("a")), 2);
  // support lists the coordinates of the moving joints from the root to the body. a1 depends on 2
  // and 3, and c, behind a fixed joint, depends only on b's 0.
  EXPECT_THAT(tree.support(tree.FindBody("a1")), ElementsAre(2, 3));
  EXPECT_THAT(tree.support(tree.FindBody("c")), ElementsAre(0));
  // An unknown name yields -1 rather than throwing.
  EXPECT_EQ(tree.FindBody("nope"), -1);
}

// The camera branch sits depth-first after link3. It adds bodies but no coordinate, so nv stays 7.
TEST(UrdfOrder, SideBranchFixtureKeepsSevenCoordinates) {
  const Tree tree = TreeFromUrdf(testing::ReadUrdfFixture("arm7_branch.urdf"));
  EXPECT_THAT(tree.body_names(),
              ElementsAre("base_link", "link1", "link2", "link3", "camera_bracket",
                          "camera_optical_frame", "link4", "link5", "link6", "link7", "flange"));
  EXPECT_EQ(tree.nv(), 7);
  const Tree rail = TreeFromUrdf(testing::ReadUrdfFixture("arm8_rail.urdf"));
  EXPECT_EQ(rail.nv(), 8);
  // dof_body maps a velocity coordinate back to its body, and the rail joint holds coordinate 0.
  EXPECT_EQ(rail.joint(rail.dof_body(0)).name, "rail");
}

TEST(UrdfOrder, TheRootLinkIsTheBaseWhereverItIsDeclared) {
  // A mounting link declared last, as generated files often have it: the
  // arm hangs below it, turned and shifted.
  std::string arm = testing::ReadUrdfFixture("arm7.urdf");
  // The world link and its joint are appended at the end of the file, so the root is chosen by
  // structure, not by declaration order.
  const std::string mount =
      "<link name=\"world\"/>" +
      JointXml("mount", "fixed", "world", "base_link", "<origin xyz=\"0.5 -0.2 1.0\" rpy=\"3.14159 0 0.3\"/>");
  std::string mounted = arm;
  // Inserted before the closing tag so the new elements stay inside <robot>.
  mounted.insert(mounted.rfind("</robot>"), mount);
  const Tree plain = TreeFromUrdf(arm);
  const Tree tree = TreeFromUrdf(mounted);
  // Fatal here, because the pose comparison below relies on world being the base.
  ASSERT_EQ(tree.body_names().front(), "world");
  EXPECT_EQ(tree.body_names().size(), plain.body_names().size() + 1);
  ASSERT_EQ(tree.nv(), 7);

  // The expected mount transform is built from the same xyz and rpy given in the mount joint.
  Eigen::Isometry3d world_T_base = Eigen::Isometry3d::Identity();
  world_T_base.linear() = RotationFromRpy(Eigen::Vector3d(3.14159, 0, 0.3));
  world_T_base.translation() = Eigen::Vector3d(0.5, -0.2, 1.0);
  std::mt19937 rng(3);
  TreeData plain_data(plain), data(tree);
  for (int trial = 0; trial < 3; ++trial) {
    const Eigen::VectorXd q = testing::RandomVector(rng, 7, 2.0);
    // Zero velocities suffice, since only poses are compared.
    const Eigen::VectorXd qd = Eigen::VectorXd::Zero(7);
    Update(plain, plain_data, q, qd);
    Update(tree, data, q, qd);
    // The fixed mount adds no coordinate, so the same q drives both trees and the flange poses
    // differ only by world_T_base.
    const Eigen::Isometry3d expected = world_T_base * Pose(plain_data, plain.FindBody("flange"));
    EXPECT_TRUE(Pose(data, tree.FindBody("flange")).isApprox(expected, 1e-12));
  }
}

// Planar and unknown types fall back to fixed without throwing. A floating joint whose name holds
// "spherical", as in wrist_spherical, becomes spherical, with 4 position and 3 velocity
// coordinates.
TEST(UrdfJoints, TypesMapToCoordinates) {
  struct Case {
    const char* type;
    const char* name;
    JointType expected;
    int nq, nv;
  };
  const std::vector<Case> cases = {
      {"revolute", "j", JointType::kRevolute, 1, 1},
      {"continuous", "j", JointType::kRevolute, 1, 1},
      {"prismatic", "j", JointType::kPrismatic, 1, 1},
      {"fixed", "j", JointType::kFixed, 0, 0},
      {"ball", "j", JointType::kSpherical, 4, 3},
      {"floating", "j", JointType::kFree, 7, 6},
      {"floating", "wrist_spherical", JointType::kSpherical, 4, 3},
      {"planar", "j", JointType::kFixed, 0, 0},
      {"no-such-type", "j", JointType::kFixed, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.name);
    // Each case has two links, so joint(1) is the joint into b.
    const Tree tree = TreeFromUrdf("<robot name=\"t\"><link name=\"a\"/><link name=\"b\"/>" +
                                   JointXml(c.name, c.type, "a", "b") + "</robot>");
    EXPECT_EQ(tree.joint(1).type, c.expected);
    EXPECT_EQ(tree.nq(), c.nq);
    EXPECT_EQ(tree.nv(), c.nv);
  }
}

TEST(UrdfJoints, AxisIsNormalisedAndDefaultsToZ) {
  const Tree tree = TreeFromUrdf(
      "<robot name=\"t\"><link name=\"a\"/><link name=\"b\"/><link name=\"c\"/>" +
      JointXml("j1", "revolute", "a", "b", "<axis xyz=\"3 0 -4\"/>") + JointXml("j2", "revolute", "b", "c") +
      "</robot>");
  // The vector 3 0 -4 has length 5, so it normalises to (0.6, 0, -0.8). The joint without <axis>
  // gets z.
  EXPECT_TRUE(tree.joint(1).axis.isApprox(Eigen::Vector3d(0.6, 0, -0.8)));
  EXPECT_TRUE(tree.joint(2).axis.isApprox(Eigen::Vector3d::UnitZ()));
}

TEST(UrdfJoints, LimitsAndMassPropertiesAreRead) {
  const Tree tree = TreeFromUrdf(testing::ReadUrdfFixture("arm7.urdf"));
  const rigid_body::Joint& j4 = tree.joint(tree.FindBody("link4"));
  EXPECT_TRUE(j4.limits.present);
  // These are the fixture's <limit> values for link4's joint.
  EXPECT_DOUBLE_EQ(j4.limits.lower, -1.8675);
  EXPECT_DOUBLE_EQ(j4.limits.upper, 2.6878);
  EXPECT_DOUBLE_EQ(j4.limits.velocity, 2.4435);
  EXPECT_DOUBLE_EQ(j4.limits.effort, 64);
  EXPECT_DOUBLE_EQ(tree.body(tree.FindBody("link1")).inertia.mass, 3.95);
  // flange has no <inertial>, so its mass is exactly zero and EXPECT_EQ can compare it directly.
  EXPECT_EQ(tree.body(tree.FindBody("flange")).inertia.mass, 0.0);
}

// Each message names its stage: ParseUrdf for XML, attribute and number checks, TreeBuilder for
// structural problems between bodies and joints.
TEST(UrdfErrors, MalformedDescriptionsAreRejectedWithTheirReason) {
  const std::string ab = "<link name=\"a\"/><link name=\"b\"/>";
  struct Case {
    const char* what;
    std::string urdf;
    std::string message;
  };
  // The cases cover empty and truncated text, missing names, unknown or duplicate links and
  // joints, cycles, malformed triples, a zero axis, a non-numeric limit, a negative mass and an
  // infinite inertia.
  const std::vector<Case> cases = {
      {"not xml", "<robot", "[tavrel::rigid_body::ParseUrdf] Malformed XML"},
      {"empty text", "", "[tavrel::rigid_body::ParseUrdf] Malformed XML"},
      {"no robot", "<model/>", "[tavrel::rigid_body::ParseUrdf] No <robot> element"},
      {"no link", "<robot name=\"t\"/>", "[tavrel::rigid_body::ParseUrdf] No <link> element"},
      {"unnamed link", "<robot><link/></robot>", "[tavrel::rigid_body::ParseUrdf] A <link> has no name"},
      {"unnamed joint", "<robot>" + ab + "<joint type=\"fixed\"/></robot>",
       "[tavrel::rigid_body::ParseUrdf] A <joint> has no name"},
      {"no child", "<robot>" + ab + "<joint name=\"j\" type=\"fixed\"><parent link=\"a\"/></joint></robot>",
       "[tavrel::rigid_body::ParseUrdf] Joint [j] has no <child link=...>"},
      {"unknown child", "<robot>" + ab + JointXml("j", "fixed", "a", "x") + "</robot>",
       "[tavrel::rigid_body::TreeBuilder] Joint [j] refers to unknown body [x]"},
      {"self joint", "<robot>" + ab + JointXml("j", "fixed", "a", "a") + "</robot>",
       "[tavrel::rigid_body::TreeBuilder] Joint [j] connects body [a] to itself"},
      {"duplicate link", "<robot>" + ab + "<link name=\"a\"/></robot>",
       "[tavrel::rigid_body::TreeBuilder] Duplicate body name [a]"},
      {"duplicate joint",
       "<robot>" + ab + "<link name=\"c\"/>" + JointXml("j", "fixed", "a", "b") + JointXml("j", "fixed", "a", "c") +
           "</robot>",
       "[tavrel::rigid_body::TreeBuilder] Duplicate joint name [j]"},
      {"two parents",
       "<robot>" + ab + "<link name=\"c\"/>" + JointXml("j1", "fixed", "a", "c") + JointXml("j2", "fixed", "b", "c") +
           "</robot>",
       "[tavrel::rigid_body::TreeBuilder] Body [c] has more than one parent joint"},
      {"two roots", "<robot>" + ab + "</robot>",
       "[tavrel::rigid_body::ParseUrdf] More than one root link: [a] and [b] are the child of no joint"},
      {"no root",
       "<robot>" + ab + JointXml("j1", "fixed", "a", "b") + JointXml("j2", "fixed", "b", "a") + "</robot>",
       "[tavrel::rigid_body::ParseUrdf] No root link: every link is the child of a joint"},
      {"loop beside the root",
       "<robot>" + ab + "<link name=\"c\"/>" + JointXml("j1", "fixed", "b", "c") + JointXml("j2", "fixed", "c", "b") +
           "</robot>",
       "[tavrel::rigid_body::TreeBuilder] Body [b] is not connected to the base [a]"},
      {"two numbers", "<robot>" + ab + JointXml("j", "fixed", "a", "b", "<origin xyz=\"1 2\"/>") + "</robot>",
       "[tavrel::rigid_body::ParseUrdf] Attribute [xyz] of <origin> in [j] does not hold three numbers: [1 2]"},
      {"four numbers", "<robot>" + ab + JointXml("j", "fixed", "a", "b", "<origin rpy=\"1 2 3 4\"/>") + "</robot>",
       "[tavrel::rigid_body::ParseUrdf] Attribute [rpy] of <origin> in [j] does not hold three numbers"},
      {"not finite", "<robot>" + ab + JointXml("j", "fixed", "a", "b", "<origin xyz=\"1 nan 0\"/>") + "</robot>",
       "does not hold three numbers: [1 nan 0]"},
      {"text in number", "<robot>" + ab + JointXml("j", "fixed", "a", "b", "<origin xyz=\"1 2 3m\"/>") + "</robot>",
       "does not hold three numbers"},
      {"zero axis", "<robot>" + ab + JointXml("j", "revolute", "a", "b", "<axis xyz=\"0 0 0\"/>") + "</robot>",
       "[tavrel::rigid_body::ParseUrdf] Joint [j] has a zero axis"},
      {"bad limit", "<robot>" + ab + JointXml("j", "revolute", "a", "b", "<limit lower=\"low\"/>") + "</robot>",
       "[tavrel::rigid_body::ParseUrdf] Attribute [lower] of <limit> in [j] is not a number: [low]"},
      {"negative mass",
       "<robot><link name=\"a\"><inertial><mass value=\"-1\"/></inertial></link></robot>",
       "[tavrel::rigid_body::ParseUrdf] Link [a] has a negative mass"},
      {"infinite inertia",
       "<robot><link name=\"a\"><inertial><inertia ixx=\"inf\"/></inertial></link></robot>",
       "[tavrel::rigid_body::ParseUrdf] Attribute [ixx] of <inertia> in [a] is not a number: [inf]"},
  };
  // A case that parses without throwing is a failure. An exception other than
  // std::invalid_argument escapes and fails the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      TreeFromUrdf(c.urdf);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      // HasSubstr lets messages carry more text. Some cases check only the tail, such as the
      // offending triple.
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

// 1025 links exceed the 1024-link limit, and ParseUrdf alone refuses them before any tree is
// built.
TEST(UrdfErrors, OversizedDescriptionIsRefused) {
  std::string urdf = "<robot name=\"big\">";
  for (int i = 0; i < 1025; ++i) urdf += "<link name=\"l" + std::to_string(i) + "\"/>";
  urdf += "</robot>";
  try {
    ParseUrdf(urdf);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    // The message is compared exactly, not as a substring.
    EXPECT_STREQ(e.what(), "[tavrel::rigid_body::ParseUrdf] More than 1024 links");
  }
  // A long chain at the limit still builds.
  std::string chain = "<robot name=\"chain\"><link name=\"l0\"/>";
  // Links l0 to l1023 make 1024 links joined by 1023 revolute joints. That gives 1023 coordinates
  // and a chain 1023 joints deep.
  for (int i = 1; i < 1024; ++i) {
    chain += "<link name=\"l" + std::to_string(i) + "\"/>" +
             JointXml("j" + std::to_string(i), "revolute", "l" + std::to_string(i - 1), "l" + std::to_string(i));
  }
  chain += "</robot>";
  EXPECT_EQ(TreeFromUrdf(chain).nv(), 1023);
}

// Blanks include tabs and newlines, and leading plus signs and exponents are allowed. Commas,
// empty text and a fourth token are refused.
TEST(UrdfNumbers, TriplesAcceptBlanksSignsAndExponents) {
  Eigen::Vector3d v;
  EXPECT_TRUE(ParseTriple("  +1.5\t-2e-3\n 4 ", v));
  EXPECT_TRUE(v.isApprox(Eigen::Vector3d(1.5, -0.002, 4)));
  EXPECT_FALSE(ParseTriple("1,2,3", v));
  EXPECT_FALSE(ParseTriple("", v));
  EXPECT_FALSE(ParseTriple("1 2 3 x", v));
}

}  // namespace
}  // namespace tavrel::rigid_body
