// Every teleoperation class refuses one robot in two places of the lists it
// is given (two command streams to one arm), naming the robot, before it
// opens a connection of any kind. No robot of these serials exists, so a
// class that tried to connect first would fail otherwise and later.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <tavrel/qov/device_teleop_lan.h>
#include <tavrel/qov/joint_teleop_lan.h>
#include <tavrel/qov/transparent_lan.h>
#include <tavrel/qov/transparent_wan.h>

#include "common/capture.h"
#include "common/expect.h"

namespace tavrel::test {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

qov::NetworkCfgStd PeerSettings() {
  qov::NetworkCfgStd cfg;
  cfg.is_tcp_server = true;
  cfg.public_ipv4_address = "127.0.0.1";
  cfg.listening_port = 7447;
  return cfg;
}

TEST(OneRobotOnePlace, EveryClassRefusesARobotGivenTwiceBeforeConnecting) {
  const std::string lan = "[tavrel::qov::TransparentCartesianTeleopLAN]";
  const std::string wan = "[tavrel::qov::TransparentCartesianTeleopWAN]";
  const std::string joint = "[tavrel::qov::JointTeleopLAN]";
  const std::string device = "[tavrel::qov::DeviceTeleopLan]";
  const auto twice = [](const std::string& tag, const std::string& robot, const std::string& list) {
    return tag + " Robot [" + robot + "] appears more than once in " + list + ", one robot cannot take two places";
  };
  struct Case {
    const char* what;
    std::function<void()> construct;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"LAN: a robot as its own follower",
       [] { qov::TransparentCartesianTeleopLAN t(Pairs{{"Kappa1-900001", "Kappa1-900001"}}, {}); },
       twice(lan, "Kappa1-900001", "robot_pairs_sn")},
      {"LAN: leader and follower swapped in a second pair, written differently",
       [] {
         qov::TransparentCartesianTeleopLAN t(
             Pairs{{"Kappa1-900001", "Kappa1-900002"}, {"Kappa1_900002", "Kappa 1-900001"}}, {});
       },
       twice(lan, "Kappa1-900002", "robot_pairs_sn")},
      {"joint: one leader in two pairs",
       [] { qov::JointTeleopLAN t(Pairs{{"Kappa2-900001", "Kappa2-900002"}, {"Kappa2-900001", "Kappa2-900003"}}, {}); },
       twice(joint, "Kappa2-900001", "robot_pairs_sn")},
      {"device: one robot twice",
       [] { qov::DeviceTeleopLan t({"Kappa2-900001", "Kappa2-900002", "Kappa2_900001"}, {}); },
       twice(device, "Kappa2-900001", "robot_sn_vec")},
      {"WAN leader: one leader in two pairs",
       [] {
         qov::TransparentCartesianTeleopWAN t(Pairs{{"Kappa1-900001", "Kappa1-900002"}, {"Kappa1-900001", "Kappa1-900003"}},
                                              qov::WAN_TELEOP_LEADER, PeerSettings(), false);
       },
       twice(wan, "Kappa1-900001", "robot_pairs_sn")},
      {"WAN follower: a robot at both sites",
       [] {
         qov::TransparentCartesianTeleopWAN t(Pairs{{"Kappa1-900001", "Kappa1-900001"}}, qov::WAN_TELEOP_FOLLOWER,
                                              PeerSettings(), false);
       },
       twice(wan, "Kappa1-900001", "robot_pairs_sn")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    ExpectThrowText<std::invalid_argument>(c.construct, c.error);
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find("Connecting"), std::string::npos) << line;
  }
}

// Distinct robots, however their serials are written, pass this check: the
// WAN object then fails on its network settings, which come next.
TEST(OneRobotOnePlace, DistinctRobotsPass) {
  qov::NetworkCfgStd cfg = PeerSettings();
  cfg.listening_port = 0;
  ExpectThrowText<std::invalid_argument>(
      [&] {
        qov::TransparentCartesianTeleopWAN t(Pairs{{"Kappa1-900001", "Kappa1-9000011"}, {"Kappa1_900002", "Kappa1-900003"}},
                                             qov::WAN_TELEOP_LEADER, cfg, false);
      },
      "[tavrel::qov::TransparentCartesianTeleopWAN] Invalid listening_port.");
}

}  // namespace
}  // namespace tavrel::test
