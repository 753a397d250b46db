// The model on a real robot link: a simulated controller in a child process.
#include <tavrel/mox/model.h>

#include "robot/robot_client_fixture.h"

#include <gtest/gtest.h>

namespace tavrel::test {
namespace {

class ModelOverLink : public SimRobotTest {};

TEST_F(ModelOverLink, AsksForTheMountedToolThenTheRobotsOwnUrdf) {
  try {
    mox::Model model(*robot_, Eigen::Vector3d(0, 0, -9.81));
  } catch (const std::exception&) {
    // Only the requests matter here, not what the simulated controller serves.
  }
  const std::vector<SimRequest> requests = Requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].id, 34);
  EXPECT_EQ(requests[0].texts, "");
  EXPECT_EQ(requests[1].id, 5);
  EXPECT_EQ(requests[1].long_text, serial_ + ".urdf");
}

class VelmoraModel : public SimRobotTest {
 protected:
  void SetUp() override {
    StartSim(Serial("Velmora"));
    Sim("robot_info 0 3 3 -1");  // a Velmora has three arm joints
    robot_ = ConnectRobot(serial_);
    Sim("clear_records");
  }
};

TEST_F(VelmoraModel, IsRefusedBeforeAnyRequest) {
  ExpectThrowText<std::logic_error>([&] { mox::Model model(*robot_, Eigen::Vector3d(0, 0, -9.81)); },
                                    "[tavrel::mox::Model] Velmora is not supported");
  EXPECT_TRUE(OpIds().empty());
}

}  // namespace
}  // namespace tavrel::test
