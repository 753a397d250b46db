// The robot model against a scripted robot: construction, tool, reload and
// the kinematics and dynamics queries.
#include <tavrel/mox/model.h>

#include "model/fake_source.h"
#include "rigid_body/fixture.h"
#include "robot/rigid_body/dynamics.h"
#include "robot/rigid_body/urdf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <iomanip>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

namespace tavrel::mox {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::ArmScript;
using testing::MakeModel;
using testing::Status;
namespace rb = tavrel::rigid_body;

// Loads a URDF fixture file by name, as text.
std::string Fixture(const std::string& name) { return rigid_body::testing::ReadUrdfFixture(name); }

// Copies an Eigen vector into the std::vector form that Model::Update takes.
std::vector<double> ToStd(const Eigen::VectorXd& v) { return {v.data(), v.data() + v.size()}; }

// Runs fn and returns the what() of any std::exception it throws, or "no error" if it returns.
// Tests can then compare whole messages, including prefixes and bracketed values.
template <typename Fn>
std::string ErrorOf(Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// A payload with nonzero mass, an off-axis centre of mass and a full inertia. Its TCP is rotated
// 0.5 rad about z and then 0.2 rad about the new x, so frame mistakes show up in every axis.
ToolParams GripperTool() {
  ToolParams tool;
  tool.mass = 1.3;
  tool.CoM = {0.01, -0.02, 0.09};
  tool.inertia = {0.004, 0.005, 0.003, 0.0002, -0.0001, 0.0003};
  const Eigen::Quaterniond q = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitX());
  // tcp_location is laid out as x, y, z and then the quaternion as w, x, y, z.
  tool.tcp_location = {0.01, 0.0, 0.15, q.w(), q.x(), q.y(), q.z()};
  return tool;
}

// The arm7_branch fixture has a side branch. Its bodies, camera_bracket and camera_optical_frame,
// come as a block between link3 and link4, so link_names lists the bodies depth-first and not by
// chain position.
TEST(ModelBuild, WithoutToolTheLinksAreTheUrdfBodiesInDepthFirstOrder) {
  auto script = ArmScript(Fixture("arm7_branch.urdf"));
  const auto model = MakeModel(script);
  EXPECT_THAT(model->link_names(),
              ElementsAre("base_link", "link1", "link2", "link3", "camera_bracket", "camera_optical_frame",
                          "link4", "link5", "link6", "link7", "flange"));
  // Construction fetches the description as file id 5, under the robot's serial-based name.
  EXPECT_EQ(script->file_id, 5);
  EXPECT_EQ(script->file_name, "Kappa3-LX12345.urdf");
  // Without a tool there is no "tool" link, and T refuses the name with its own method prefix.
  EXPECT_EQ(ErrorOf([&] { model->T("tool"); }),
            "[tavrel::mox::Model::T] The specified link [tool] does not exist");
}

// Tool names are compared exactly. Other letter cases, a trailing space and the empty name all
// count as a real tool, unlike the exact name "Flange" used elsewhere for no tool.
TEST(ModelBuild, AnyToolNameButFlangeAddsTheToolBehindTheFlange) {
  for (const char* name : {"Gripper-2F", "flange", "FLANGE", "Flange ", ""}) {
    SCOPED_TRACE(std::string("[") + name + "]");
    auto script = ArmScript(Fixture("arm7.urdf"));
    script->tool_name = name;
    script->tool = GripperTool();
    const auto model = MakeModel(script);
    const std::vector<std::string> names = model->link_names();
    // arm7 alone gives 9 links. The tool adds a 10th directly behind the flange.
    ASSERT_EQ(names.size(), 10u);
    EXPECT_EQ(names[8], "flange");
    EXPECT_EQ(names[9], "tool");
  }
}

// Only the TCP is set, so the tool keeps ToolParams' default mass, and a body named "tool" is
// still created.
TEST(ModelBuild, MasslessToolStillAddsTheBody) {
  auto script = ArmScript(Fixture("arm7.urdf"));
  script->tool_name = "Probe";
  script->tool.tcp_location = {0, 0, 0.1, 1, 0, 0, 0};
  const auto model = MakeModel(script);
  EXPECT_EQ(model->link_names().back(), "tool");
  const Eigen::Isometry3d flange = model->T("flange");
  // With the identity quaternion {1, 0, 0, 0}, the tool frame is the flange moved 0.1 m along the
  // flange's own z.
  EXPECT_TRUE(model->T("tool").translation().isApprox(flange * Eigen::Vector3d(0, 0, 0.1)));
}

// Seventeen significant digits make each double round-trip exactly through the URDF text, which
// the 1e-12 tolerances below rely on.
std::string Number(double v) {
  std::ostringstream s;
  s << std::setprecision(17) << v;
  return s.str();
}

// Checks the tool against a reference tree: arm7 plus a fixed payload link on the flange carrying
// the same inertial data. M, g and c must agree, and the tool's frame must be the flange times the
// TCP transform.
TEST(ModelBuild, ToolSitsAtTheTcpWithItsMassAtTheCentreOfMass) {
  const ToolParams tool = GripperTool();
  auto script = ArmScript(Fixture("arm7.urdf"));
  script->tool_name = "Gripper-2F";
  script->tool = tool;
  const auto model = MakeModel(script);

  // The same payload written as a URDF link on the flange: mass at the CoM
  // (flange frame), inertia in TCP axes.
  const Eigen::Quaterniond q(tool.tcp_location[3], tool.tcp_location[4], tool.tcp_location[5],
                             tool.tcp_location[6]);
  // eulerAngles(2, 1, 0) returns the angles about z, y and x for R = Rz·Ry·Rx. This is URDF's rpy
  // convention reversed, so the payload text writes the angles as ypr[2], ypr[1], ypr[0].
  const Eigen::Vector3d ypr = q.toRotationMatrix().eulerAngles(2, 1, 0);
  const auto& i = tool.inertia;
  std::string urdf = Fixture("arm7.urdf");
  const std::string payload =
      "<link name=\"payload\"><inertial><origin xyz=\"" + Number(tool.CoM[0]) + " " + Number(tool.CoM[1]) + " " +
      Number(tool.CoM[2]) + "\" rpy=\"" + Number(ypr[2]) + " " + Number(ypr[1]) + " " + Number(ypr[0]) +
      "\"/><mass value=\"" + Number(tool.mass) + "\"/><inertia ixx=\"" + Number(i[0]) + "\" iyy=\"" +
      Number(i[1]) + "\" izz=\"" + Number(i[2]) + "\" ixy=\"" + Number(i[3]) + "\" ixz=\"" + Number(i[4]) +
      "\" iyz=\"" + Number(i[5]) + "\"/></inertial></link><joint name=\"payload_joint\" type=\"fixed\">"
      "<parent link=\"flange\"/><child link=\"payload\"/></joint></robot>";
  // Replaces the 8-character "</robot>" with the payload, which closes the document itself.
  urdf.replace(urdf.find("</robot>"), 8, payload);
  const rb::Tree expected = rb::TreeFromUrdf(urdf);
  rb::TreeData data(expected);

  // A fixed seed makes the random states the same on every run.
  std::mt19937 rng(5);
  for (int trial = 0; trial < 5; ++trial) {
    const Eigen::VectorXd qv = rigid_body::testing::RandomVector(rng, 7, 2.5);
    const Eigen::VectorXd qdv = rigid_body::testing::RandomVector(rng, 7, 2.0);
    model->Update(ToStd(qv), ToStd(qdv));
    rb::Update(expected, data, qv, qdv);
    Eigen::MatrixXd M;
    Eigen::VectorXd g, c;
    rb::MassMatrix(expected, data, M);
    rb::GravityTorques(expected, data, Eigen::Vector3d(0, 0, -9.81), g);
    rb::CoriolisVector(expected, data, c);
    // M, g and c computed with the tool must match the reference tree, whose payload sits on the
    // flange.
    EXPECT_LT((model->M() - M).norm(), 1e-12);
    EXPECT_LT((model->g() - g).norm(), 1e-11);
    EXPECT_LT((model->c() - c).norm(), 1e-11);
    // Builds the flange-to-TCP transform from tcp_location.
    Eigen::Isometry3d tcp = Eigen::Isometry3d::Identity();
    tcp.linear() = q.toRotationMatrix();
    tcp.translation() << tool.tcp_location[0], tool.tcp_location[1], tool.tcp_location[2];
    // The tool body's frame is at the TCP, not at the centre of mass.
    EXPECT_TRUE(model->T("tool").isApprox(model->T("flange") * tcp, 1e-12));
  }
}

// Each case breaks one input to model construction and expects a message naming that cause.
TEST(ModelBuild, FailuresNameTheirCause) {
  struct Case {
    const char* what;
    std::function<void(testing::Script&)> setup;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"tool request fails", [](testing::Script& s) { s.tool_status = Status(kZelFault); },
       "[tavrel::mox::Model] Failed to sync tool model data from server"},
      {"file request fails", [](testing::Script& s) { s.file_status = Status(kZelFault); },
       "[tavrel::mox::Model] Failed to sync robot model data from server"},
      {"eight joints for seven", [](testing::Script& s) { s.urdf = Fixture("arm8_rail.urdf"); },
       "[tavrel::mox::Model] Incorrect robot degrees of freedom parsed from URDF: [8], expecting [7]"},
      {"seven joints for eight", [](testing::Script& s) { s.info.DoF = 8; },
       "[tavrel::mox::Model] Incorrect robot degrees of freedom parsed from URDF: [7], expecting [8]"},
      {"ball joint",
       [](testing::Script& s) {
         // Replaces the 24 characters of `"joint7" type="revolute"` with a ball joint. DoF 9 lets
         // the degree-of-freedom check pass, so construction fails at the later mapping from
         // coordinates to joint indices.
         s.urdf.replace(s.urdf.find("\"joint7\" type=\"revolute\""), 24, "\"joint7\" type=\"ball\"");
         s.info.DoF = 9;
       },
       "[tavrel::mox::Model] Failed to find mapping from generalized coordinates to dynamics engine's joint "
       "indices"},
      {"malformed URDF", [](testing::Script& s) { s.urdf = "<robot><link name=\"a\"/>"; },
       "[tavrel::rigid_body::ParseUrdf] Malformed XML"},
      {"tool without a flange",
       [](testing::Script& s) {
         s.urdf = Fixture("arm7.urdf");
         // Renames the flange body to mount (21 characters). The line below renames the joint's
         // child reference too (22 characters), so the arm stays whole, but the tool joint still
         // looks for a body named flange.
         s.urdf.replace(s.urdf.find("<link name=\"flange\"/>"), 21, "<link name=\"mount\"/>");
         s.urdf.replace(s.urdf.find("<child link=\"flange\"/>"), 22, "<child link=\"mount\"/>");
         s.tool_name = "Gripper";
         s.tool = GripperTool();
       },
       "[tavrel::rigid_body::TreeBuilder] Joint [tool_joint] refers to unknown body [flange]"},
      {"tool with a non-finite mass",
       [](testing::Script& s) {
         s.tool_name = "Gripper";
         s.tool = GripperTool();
         // A NaN mass is refused as invalid tool data before any tree is built.
         s.tool.mass = std::numeric_limits<double>::quiet_NaN();
       },
       "[tavrel::mox::Model] Tool data from server is not valid"},
      {"tool with a zero quaternion",
       [](testing::Script& s) {
         s.tool_name = "Gripper";
         s.tool = GripperTool();
         // An all-zero quaternion cannot be normalised, so this TCP is refused as well.
         s.tool.tcp_location = {0, 0, 0.1, 0, 0, 0, 0};
       },
       "[tavrel::mox::Model] Tool data from server is not valid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto script = ArmScript(Fixture("arm7.urdf"));
    c.setup(*script);
    // Each case starts from a fresh arm7 script, so no broken setup leaks into the next case.
    EXPECT_THAT(ErrorOf([&] { MakeModel(script); }), HasSubstr(c.message));
  }
}

// kZelWarning counts as success for the file request, and the model builds its usual 9 links.
TEST(ModelBuild, FileStatusBelowFaultCountsAsSuccess) {
  auto script = ArmScript(Fixture("arm7.urdf"));
  script->file_status = Status(kZelWarning);
  EXPECT_EQ(MakeModel(script)->link_names().size(), 9u);
}

// The rail arm has 8 coordinates, and the rail's coordinate is the first one in q.
TEST(ModelBuild, RailArmMapsItsEightCoordinates) {
  auto script = ArmScript(Fixture("arm8_rail.urdf"), 8);
  const auto model = MakeModel(script);
  std::vector<double> q(8, 0.0);
  q[0] = 0.75;  // the rail comes first
  model->Update(q, std::vector<double>(8, 0.0));
  // Moving the rail by 0.75 moves the carriage 0.75 along x.
  EXPECT_NEAR(model->T("rail_carriage").translation().x(), 0.75, 1e-15);
}

// Each failed reload must leave the whole previous model in place: the link set, the last Update's
// state, and the dynamics.
TEST(ModelReload, FailedReloadKeepsTheOldModelWhole) {
  auto script = ArmScript(Fixture("arm7.urdf"));
  const auto model = MakeModel(script);
  const std::vector<double> q = {0.1, -0.4, 0.3, 1.2, -0.5, 0.9, 0.2};
  const std::vector<double> qd = {0.5, 0.1, -0.3, 0.2, 0.4, -0.6, 0.7};
  model->Update(q, qd);
  const Eigen::Isometry3d T = model->T("flange");
  const Eigen::MatrixXd M = model->M();

  // A reload that fails the degree-of-freedom check is refused.
  script->urdf = Fixture("arm8_rail.urdf");
  EXPECT_THAT(ErrorOf([&] { model->Reload(); }), HasSubstr("expecting [7]"));
  script->urdf = Fixture("arm7.urdf");
  script->tool_status = Status(kZelFault);
  // So is a reload whose tool request fails, even though the URDF is valid again.
  EXPECT_THAT(ErrorOf([&] { model->Reload(); }), HasSubstr("Failed to sync tool model data"));

  EXPECT_EQ(model->link_names().size(), 9u);
  // A precision of 0 demands exact equality: the last Update's pose survives both failures.
  EXPECT_TRUE(model->T("flange").isApprox(T, 0.0));
  EXPECT_TRUE(model->M().isApprox(M, 0.0));
  // The kept model still works: updating with the same inputs reproduces the pose.
  model->Update(q, qd);
  EXPECT_TRUE(model->T("flange").isApprox(T, 1e-15));
}

// A tool mounted on the robot shows up only at the next reload; link_names stays unchanged until
// then.
TEST(ModelReload, ToolMountedBetweenReloadsAppearsAfterTheNextOne) {
  auto script = ArmScript(Fixture("arm7.urdf"));
  const auto model = MakeModel(script);
  model->Reload();
  const std::vector<std::string> names = model->link_names();
  EXPECT_EQ(names.back(), "flange");
  script->tool_name = "Gripper-2F";
  script->tool = GripperTool();
  EXPECT_EQ(model->link_names(), names);
  model->Reload();
  EXPECT_EQ(model->link_names().back(), "tool");
  // Construction and each of the two reloads fetch both the tool and the file once, which makes 3
  // requests of each kind.
  EXPECT_EQ(script->tool_requests, 3);
  EXPECT_EQ(script->file_requests, 3);
}

// After a reload the model sits at zero positions and velocities, not at the last Update's state.
// The flange pose matches a zero-state tree, and c is 0 although the earlier qd was 0.3.
TEST(ModelReload, QueriesAreValidRightAfterAReloadAtTheZeroState) {
  auto script = ArmScript(Fixture("arm7.urdf"));
  const auto model = MakeModel(script);
  model->Update(std::vector<double>(7, 0.4), std::vector<double>(7, 0.3));
  model->Reload();
  const rb::Tree tree = rb::TreeFromUrdf(script->urdf);
  rb::TreeData data(tree);
  rb::Update(tree, data, Eigen::VectorXd::Zero(7), Eigen::VectorXd::Zero(7));
  EXPECT_TRUE(model->T("flange").isApprox(rb::Pose(data, tree.FindBody("flange")), 1e-15));
  EXPECT_LT(model->c().norm(), 1e-15);
}

// Refused inputs throw and leave the last valid state untouched. Sizes are checked before values:
// in the second case both vectors have the wrong size, and positions are named.
TEST(ModelQueries, UpdateRefusesBadVectorsAndChangesNothing) {
  auto script = ArmScript(Fixture("arm7.urdf"));
  const auto model = MakeModel(script);
  const std::vector<double> q(7, 0.3), qd(7, 0.1);
  model->Update(q, qd);
  const Eigen::Isometry3d T = model->T("link5");
  std::vector<double> nan_q = q;
  nan_q[3] = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> inf_qd = qd;
  inf_qd[6] = std::numeric_limits<double>::infinity();
  struct Case {
    std::vector<double> q, qd;
    std::string message;
  };
  const std::vector<Case> cases = {
      {std::vector<double>(6, 0.0), qd,
       "[tavrel::mox::Model::Update] Size of input vector [positions] does not match robot DoF"},
      {std::vector<double>(8, 0.0), std::vector<double>(6, 0.0),
       "[tavrel::mox::Model::Update] Size of input vector [positions] does not match robot DoF"},
      {q, {}, "[tavrel::mox::Model::Update] Size of input vector [velocities] does not match robot DoF"},
      {nan_q, qd, "[tavrel::mox::Model::Update] Input vector [positions] contains a non-finite value"},
      {q, inf_qd, "[tavrel::mox::Model::Update] Input vector [velocities] contains a non-finite value"},
  };
  for (const Case& c : cases) {
    // Every message is compared in full, including the input's name in brackets.
    EXPECT_EQ(ErrorOf([&] { model->Update(c.q, c.qd); }), c.message);
    // Each refusal leaves the pose from the last valid Update exactly as it was.
    EXPECT_TRUE(model->T("link5").isApprox(T, 0.0));
  }
}

// Link names are matched exactly, so a different capitalisation is refused, and so is the empty
// string.
TEST(ModelQueries, UnknownLinksAreRefusedByName) {
  auto script = ArmScript(Fixture("arm7.urdf"));
  const auto model = MakeModel(script);
  EXPECT_EQ(ErrorOf([&] { model->J("link8"); }), "[tavrel::mox::Model::J] The specified link [link8] does not exist");
  EXPECT_EQ(ErrorOf([&] { model->dJ("Link1"); }), "[tavrel::mox::Model::dJ] The specified link [Link1] does not exist");
  EXPECT_EQ(ErrorOf([&] { model->T(""); }), "[tavrel::mox::Model::T] The specified link [] does not exist");
}

// The integer overloads agree exactly with the name overloads for every link.
TEST(ModelQueries, LinkIndexFormsMatchTheNameFormsAndRefuseUnknownIndices) {
  auto script = ArmScript(Fixture("arm7_branch.urdf"));
  const auto model = MakeModel(script);
  model->Update({0.3, -0.4, 0.5, -1.0, 0.2, 0.8, 0.1}, std::vector<double>(7, 0.2));
  const std::vector<std::string> names = model->link_names();
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    const int link = model->link_index(names[i]);
    EXPECT_EQ(link, static_cast<int>(i)) << "the index is the position in link_names()";
    EXPECT_TRUE(model->T(link).isApprox(model->T(names[i]), 0.0));
    // Outputs of the wrong size are resized; ones of the right size are reused.
    Eigen::MatrixXd J(2, 3), dJ;
    model->J(link, J);
    model->dJ(link, dJ);
    EXPECT_EQ(J, model->J(names[i]));
    EXPECT_EQ(dJ, model->dJ(names[i]));
  }
  Eigen::MatrixXd out;
  // count is one past the last valid index, and -1 is the negative case.
  const int count = static_cast<int>(names.size());
  EXPECT_EQ(ErrorOf([&] { model->link_index("link8"); }),
            "[tavrel::mox::Model::link_index] The specified link [link8] does not exist");
  EXPECT_EQ(ErrorOf([&] { model->T(count); }),
            "[tavrel::mox::Model::T] The specified link index [" + std::to_string(count) + "] does not exist");
  EXPECT_EQ(ErrorOf([&] { model->J(-1, out); }), "[tavrel::mox::Model::J] The specified link index [-1] does not exist");
  EXPECT_EQ(ErrorOf([&] { model->dJ(count, out); }),
            "[tavrel::mox::Model::dJ] The specified link index [" + std::to_string(count) + "] does not exist");
}

// Checks J against a central difference along qd, taken at q ± h·qd. The top three rows must give
// link6's linear velocity and the bottom three its angular velocity in world axes, taken from the
// rotation after·beforeᵀ.
TEST(ModelQueries, JacobianRowsAreLinearThenAngularAndDynamicsAreConsistent) {
  auto script = ArmScript(Fixture("arm7.urdf"));
  const auto model = MakeModel(script);
  std::mt19937 rng(9);
  const double h = 1e-6;
  for (int trial = 0; trial < 5; ++trial) {
    const Eigen::VectorXd q = rigid_body::testing::RandomVector(rng, 7, 2.5);
    const Eigen::VectorXd qd = rigid_body::testing::RandomVector(rng, 7, 2.0);
    // The model is left at q after the two probes, so J, g and c below are evaluated at q.
    model->Update(ToStd(q - h * qd), ToStd(qd));
    const Eigen::Isometry3d before = model->T("link6");
    model->Update(ToStd(q + h * qd), ToStd(qd));
    const Eigen::Isometry3d after = model->T("link6");
    model->Update(ToStd(q), ToStd(qd));
    const Eigen::VectorXd v = model->J("link6") * qd;
    const Eigen::Vector3d linear = (after.translation() - before.translation()) / (2 * h);
    const Eigen::AngleAxisd turn(after.linear() * before.linear().transpose());
    const Eigen::Vector3d angular = turn.axis() * turn.angle() / (2 * h);
    EXPECT_LT((v.head<3>() - linear).norm(), 1e-6);
    EXPECT_LT((v.tail<3>() - angular).norm(), 1e-6);

    const Eigen::VectorXd g1 = model->g();
    const Eigen::VectorXd c1 = model->c();
    // Repeated queries without an Update return identical values.
    EXPECT_EQ(model->g(), g1);
    EXPECT_EQ(model->c(), c1);
    // C times qd reproduces c, within a tolerance relative to c's size.
    EXPECT_LT((model->C() * qd - c1).norm(), 1e-10 * (1 + c1.norm()));
    const Eigen::MatrixXd M = model->M();
    // The mass matrix is symmetric to rounding.
    EXPECT_LT((M - M.transpose()).norm(), 1e-14);
    EXPECT_EQ(model->dJ("flange").rows(), 6);
    EXPECT_EQ(model->dJ("flange").cols(), 7);
  }
  // At zero velocity the Coriolis vector vanishes, whatever the posture.
  model->Update(std::vector<double>(7, 0.7), std::vector<double>(7, 0.0));
  EXPECT_LT(model->c().norm(), 1e-15);
}

// reachable passes the pose, seed and flag to the robot unchanged and returns the robot's reply. A
// seed of the wrong length and a failed reply each throw.
TEST(ModelRobotQueries, ReachableForwardsTheRequestAndChecksTheSeed) {
  auto script = ArmScript(Fixture("arm7.urdf"));
  const auto model = MakeModel(script);
  script->reach_result = {true, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}};
  const std::array<double, 7> pose = {0.4, 0.1, 0.5, 0, 1, 0, 0};
  const std::vector<double> seed(7, 0.25);
  const auto result = model->reachable(pose, seed, true);
  EXPECT_TRUE(result.first);
  EXPECT_EQ(result.second, script->reach_result.second);
  EXPECT_EQ(script->reach_pose, pose);
  EXPECT_EQ(script->reach_seed, seed);
  EXPECT_TRUE(script->reach_flag);
  EXPECT_EQ(ErrorOf([&] { model->reachable(pose, std::vector<double>(6), false); }),
            "[tavrel::mox::Model::reachable] Size of input vector [seed_positions] does not match robot DoF");
  script->reach_status = Status(kZelFault);
  EXPECT_EQ(ErrorOf([&] { model->reachable(pose, seed, false); }),
            "[tavrel::mox::Model::reachable] No reply from the robot");
}

// Non-finite values are refused before sending. The check covers doubles that only become infinite
// once narrowed to float.
TEST(ModelRobotQueries, ReachableSendsNoNonFiniteValue) {
  auto script = ArmScript(Fixture("arm7.urdf"));
  const auto model = MakeModel(script);
  const std::array<double, 7> pose = {0.4, 0.1, 0.5, 0, 1, 0, 0};
  const std::vector<double> seed(7, 0.25);
  std::array<double, 7> nan_pose = pose;
  nan_pose[3] = std::numeric_limits<double>::quiet_NaN();
  std::array<double, 7> huge_pose = pose;
  huge_pose[0] = 1e39;  // a float infinity once narrowed
  std::vector<double> inf_seed = seed;
  inf_seed[6] = -std::numeric_limits<double>::infinity();
  const std::string pose_text = "[tavrel::mox::Model::reachable] Input parameter [pose] contains non-finite value";
  const std::string seed_text =
      "[tavrel::mox::Model::reachable] Input parameter [seed_positions] contains non-finite value";
  // The flag starts false; a request sent with true would set it, so staying false proves that
  // nothing was sent.
  script->reach_flag = false;
  EXPECT_EQ(ErrorOf([&] { model->reachable(nan_pose, seed, true); }), pose_text);
  EXPECT_EQ(ErrorOf([&] { model->reachable(huge_pose, seed, true); }), pose_text);
  EXPECT_EQ(ErrorOf([&] { model->reachable(pose, inf_seed, true); }), seed_text);
  EXPECT_FALSE(script->reach_flag);  // no request was made
}

// Only the third element of each reply varies; the others stay 9. The first measure scores 0 below
// 0, then rises linearly through 20 at 0.08 and 40 at 0.15 to 100 at 0.22 and above. For example,
// 0.19 gives 40 + 0.04/0.07·60 ≈ 74.3. NaN scores 0.
TEST(ModelRobotQueries, ConfigurationScoreFollowsItsThresholds) {
  struct Case {
    double value;
    double first_score;  // value as the first measure
    double second_score;  // value as the second measure
  };
  // The second measure runs from 20 at 0.08 to 40 at 0.30, over a span of 0.30 − 0.08, which is
  // 0.21999999999999997 in doubles. It reaches 100 at 0.75 and above; for example, 0.19 gives 20 +
  // 0.11/0.22·20 = 30.
  const std::vector<Case> cases = {
      {0.15, 40, 0.07 / 0.21999999999999997 * 20 + 20}, {0.22, 100, 0.14 / 0.21999999999999997 * 20 + 20},
      {0.115, 30, 0.035 / 0.21999999999999997 * 20 + 20}, {0.08, 20, 20}, {0.04, 10, 10}, {-0.01, 0, 0},
      {0.3, 100, 40}, {0.19, 0.04 / 0.07 * 60 + 40, 30}, {0.75, 100, 100}, {2.0, 100, 100}, {0.0, 0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0},
  };
  auto script = ArmScript(Fixture("arm7.urdf"));
  const auto model = MakeModel(script);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    script->manip_first = {9, 9, c.value};
    script->manip_second = {9, 9, c.value};
    const std::array<double, 2> score = model->configuration_score();
    EXPECT_NEAR(score[0], c.first_score, 1e-9);
    EXPECT_NEAR(score[1], c.second_score, 1e-9);
  }
  // A failed reply throws instead of returning a score.
  script->manip_status = Status(kZelFault);
  EXPECT_EQ(ErrorOf([&] { model->configuration_score(); }),
            "[tavrel::mox::Model::configuration_score] No reply from the robot");
}

// A loop thread keeps calling Update and T while the main thread reloads 20 times, alternating
// between a real tool and "Flange". Every pose the loop sees must stay finite, and M must keep 7
// rows through every rebuild.
TEST(ModelConcurrency, ReloadAndQueriesRunBesideTheControlLoop) {
  auto script = ArmScript(Fixture("arm7.urdf"));
  const auto model = MakeModel(script);
  std::atomic<bool> stop{false};
  std::atomic<int> cycles{0};
  std::thread loop([&] {
    std::vector<double> q(7, 0.0), qd(7, 0.1);
    while (!stop.load()) {
      q[0] += 1e-3;
      model->Update(q, qd);
      for (int i = 1; i <= 7; ++i) {
        if (!model->T("link" + std::to_string(i)).matrix().allFinite()) ADD_FAILURE();
      }
      cycles.fetch_add(1);
    }
  });
  for (int i = 0; i < 20; ++i) {
    script->tool_name = i % 2 ? "Gripper" : "Flange";
    script->tool = GripperTool();
    model->Reload();
    EXPECT_EQ(model->M().rows(), 7);
  }
  while (cycles.load() < 100) std::this_thread::yield();
  stop.store(true);
  loop.join();
}

}  // namespace
}  // namespace tavrel::mox
