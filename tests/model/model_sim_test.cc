// The model over the real robot link against the simulated controller, which
// serves the project's URDF fixtures and streams poses computed from them:
// what the model makes of the streamed joints must be what the robot streams.
#include <tavrel/mox/model.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "foundation/impl_access.h"
#include "robot/robot_client_fixture.h"
#include "robot/robot_impl.h"
#include "common/capture.h"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;

const Eigen::Vector3d kGravity(0, 0, -9.81);
const std::vector<double> kZero(7, 0.0);
// TCP frame of the controller's default "Flange" record: 0.1 m along the flange's z.
const Eigen::Isometry3d kFlangeTcp(Eigen::Translation3d(0, 0, 0.1));

Eigen::Isometry3d FromPoseVector(const std::array<double, 7>& v) {
  Eigen::Isometry3d T = Eigen::Isometry3d::Identity();
  T.linear() = Eigen::Quaterniond(v[3], v[4], v[5], v[6]).normalized().toRotationMatrix();
  T.translation() = Eigen::Vector3d(v[0], v[1], v[2]);
  return T;
}

std::array<double, 7> ToPoseVector(const Eigen::Isometry3d& T) {
  const Eigen::Quaterniond q(T.linear());
  const Eigen::Vector3d& p = T.translation();
  return {p.x(), p.y(), p.z(), q.w(), q.x(), q.y(), q.z()};
}

// Distance and rotation angle between two poses (equal rotations of either
// quaternion sign give angle 0).
struct PoseGap {
  double position;
  double angle;
};

PoseGap Gap(const Eigen::Isometry3d& a, const std::array<double, 7>& streamed) {
  const Eigen::Isometry3d b = FromPoseVector(streamed);
  return {(a.translation() - b.translation()).norm(),
          Eigen::AngleAxisd(a.linear().transpose() * b.linear()).angle()};
}

std::string JointText(const std::vector<double>& q) {
  std::string out;
  for (double v : q) out += (out.empty() ? "" : " ") + std::to_string(v);
  return out;
}

std::string FixtureText(const std::string& name) {
  std::ifstream in(std::string(TAVREL_URDF_FIXTURES) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ModelAgainstSim : public SimRobotTest {
 protected:
  // Puts the simulated joints at q; returns a sample taken a few samples after
  // they arrived (one sample may straddle the change).
  mox::RobotStates MoveJoints(const std::vector<double>& q) {
    Sim("joints " + JointText(q));
    WaitUntil([&] {
      const auto s = robot_->states();
      if (s.link_position.size() != q.size()) return false;
      for (size_t i = 0; i < q.size(); ++i) {
        if (std::fabs(s.link_position[i] - q[i]) > 1e-6) return false;
      }
      return true;
    });
    std::this_thread::sleep_for(20ms);
    return robot_->states();
  }
};

// Streamed poses are 32-bit floats.
constexpr double kFloatPose = 2e-6;

TEST_F(ModelAgainstSim, FlangeOfTheModelFromStreamedJointsIsTheStreamedFlange) {
  const std::vector<std::vector<double>> configurations = {
      kZero,
      {0.3, -0.6, 0.2, -1.4, 0.5, 1.1, -0.7},
      {-1.2, 0.9, -0.4, -2.0, 1.6, 0.3, 2.2},
  };
  for (const std::string fixture : {"arm7", "arm7_branch"}) {
    SCOPED_TRACE(fixture);
    Sim("urdf " + fixture);
    mox::Model model(*robot_, kGravity);
    const auto names = model.link_names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "base_link");
    EXPECT_NE(std::find(names.begin(), names.end(), "flange"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "tool"), names.end()) << "\"Flange\" is no tool";
    for (const auto& q : configurations) {
      const mox::RobotStates s = MoveJoints(q);
      model.Update(s.link_position, kZero);
      const Eigen::Isometry3d flange = model.T("flange");
      const PoseGap f = Gap(flange, s.flange_pose);
      EXPECT_LT(f.position, kFloatPose) << JointText(q);
      EXPECT_LT(f.angle, kFloatPose) << JointText(q);
      // The TCP is the flange carried by the mounted record's TCP frame.
      const PoseGap t = Gap(flange * kFlangeTcp, s.tcp_pose);
      EXPECT_LT(t.position, kFloatPose) << JointText(q);
      EXPECT_LT(t.angle, kFloatPose) << JointText(q);
    }
  }
}

TEST_F(ModelAgainstSim, MountedToolIsModelledWhereTheRobotStreamsItsTcp) {
  // 1.2 kg probe, TCP 0.15 m out and turned 45 degrees about y.
  Sim("tool Probe 1.2 0.01 0 0.04 0.002 0.002 0.001 0 0 0 0.02 -0.01 0.15 0.9238795 0 0.3826834 0");
  mox::Model model(*robot_, kGravity);
  EXPECT_EQ(model.link_names().back(), "tool");
  const mox::RobotStates s = MoveJoints({0.4, 0.7, -0.3, -1.1, 0.2, 0.9, 0.5});
  model.Update(s.link_position, kZero);
  const PoseGap t = Gap(model.T("tool"), s.tcp_pose);
  EXPECT_LT(t.position, kFloatPose);
  EXPECT_LT(t.angle, kFloatPose);
  EXPECT_LT(Gap(model.T("flange"), s.flange_pose).position, kFloatPose);

  // Back to the bare flange: the next reload drops the tool body.
  Sim("tool Flange");
  model.Reload();
  const auto names = model.link_names();
  EXPECT_EQ(std::find(names.begin(), names.end(), "tool"), names.end());
}

TEST_F(ModelAgainstSim, ServesTheFixtureByteForByteOnlyUnderItsOwnName) {
  auto& ops = ImplAccess::Of(*robot_)->client->operations_rpc;
  std::vector<uint8_t> bytes;
  ASSERT_EQ(ops.RequestFile(5, serial_ + ".urdf", bytes).code, kZelOk);  // CRC checked by the link
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), FixtureText("arm7.urdf"));

  Sim("urdf arm8_rail");
  ASSERT_EQ(ops.RequestFile(5, serial_ + ".urdf", bytes).code, kZelOk);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), FixtureText("arm8_rail.urdf"));

  // The controller keeps one description, named after its own serial number.
  std::vector<uint8_t> untouched = {7};
  EXPECT_EQ(ops.RequestFile(5, "OTHER-1.urdf", untouched).code, kZelFault);
  EXPECT_EQ(untouched, std::vector<uint8_t>{7});
}

TEST_F(ModelAgainstSim, FailedFetchFailsTheBuildAndAFailedReloadKeepsTheModel) {
  struct Case {
    std::string fault;
    std::string link_log;
  };
  const std::vector<Case> cases = {
      {"crc", "debug|CRC32 checksum mismatch"},
      {"name", "debug|Wrong filename is returned"},
      {"missing", "debug|Remote procedure failed"},
  };
  const std::string failed = "[tavrel::mox::Model] Failed to sync robot model data from server";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    LogCapture log;
    Sim("file_fault " + c.fault + " 1");
    ExpectThrowText<std::runtime_error>([&] { mox::Model model(*robot_, kGravity); }, failed);
    EXPECT_TRUE(log.Contains(c.link_log));
  }

  mox::Model model(*robot_, kGravity);  // the faults were used up
  const mox::RobotStates s = MoveJoints({0.3, -0.6, 0.2, -1.4, 0.5, 1.1, -0.7});
  Sim("file_fault crc 1");
  ExpectThrowText<std::runtime_error>([&] { model.Reload(); }, failed);
  model.Update(s.link_position, kZero);
  EXPECT_LT(Gap(model.T("flange"), s.flange_pose).position, kFloatPose);
  model.Reload();
}

TEST_F(ModelAgainstSim, EightJointDescriptionOfASevenJointRobotIsRefused) {
  Sim("urdf arm8_rail");
  ExpectThrowText<std::logic_error>(
      [&] { mox::Model model(*robot_, kGravity); },
      "[tavrel::mox::Model] Incorrect robot degrees of freedom parsed from URDF: [8], expecting [7]");
}

TEST_F(ModelAgainstSim, CartesianTargetIsStreamedAsTheTcpAndReachedByTheJoints) {
  const std::vector<double> start = {0.3, -0.6, 0.2, -1.4, 0.5, 1.1, -0.7};
  MoveJoints(start);
  mox::Model model(*robot_, kGravity);
  // A target the arm can reach: the TCP of a nearby posture.
  std::vector<double> goal = start;
  for (size_t i = 0; i < goal.size(); ++i) goal[i] += (i % 2 ? -0.1 : 0.12);
  model.Update(goal, kZero);
  const std::array<double, 7> target = ToPoseVector(model.T("flange") * kFlangeTcp);

  robot_->SwitchMode(mox::Mode::RT_CARTESIAN_MOTION_FORCE);
  mox::RobotStates s;
  // Commands travel best-effort; send again until the joints have arrived.
  WaitUntil([&] {
    robot_->StreamCartesianMotionForce(target);
    s = robot_->states();
    model.Update(s.link_position, kZero);
    return Gap(model.T("flange") * kFlangeTcp, target).position < 1e-5;
  });
  // The joints reached the target: the streamed TCP is theirs, and it is the target.
  EXPECT_LT(Gap(FromPoseVector(target), s.tcp_pose).position, kFloatPose);
  EXPECT_LT(Gap(FromPoseVector(target), s.tcp_pose).angle, kFloatPose);
  EXPECT_LT(Gap(model.T("flange") * kFlangeTcp, target).angle, 1e-5);
  EXPECT_LT(Gap(model.T("flange"), s.flange_pose).position, kFloatPose);

  // Out of the Cartesian mode the TCP is the joints' again, where they stopped.
  robot_->SwitchMode(mox::Mode::IDLE);
  EXPECT_EQ(SimValue("pose", "POSE").rfind("source=joints", 0), 0u);
  std::this_thread::sleep_for(20ms);  // a sample after the switch
  s = robot_->states();
  model.Update(s.link_position, kZero);
  EXPECT_LT(Gap(model.T("flange") * kFlangeTcp, s.tcp_pose).position, kFloatPose);
}

}  // namespace
}  // namespace tavrel::test
