// Remote gripper control between two sites, each a process of its own with
// a WAN teleoperation object on a simulated robot (the two coupled by their
// peer session over loopback TCP), joined through a zenoh router on loopback with mutual TLS
// (over tls/, and over quic/ as the sites' settings ask) and certificates
// made for the suite by openssl: lifecycle requests,
// commands and states across the router; a site whose certificate another
// authority signed is refused; a follower site that dies leaves the leader
// with failed requests and stale states.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/sim_process.h"
#include "common/text.h"
#include "common/wait.h"
#include "teleop_service/support.h"
#include "zenoh/test_support.h"

namespace tavrel {
namespace test {
namespace {

using zenoh_test::ChildProcess;

const std::string kTag = "[tavrel::qov::GripperRemoteControl]";

// One site program; answers are read up to the next "ok" or "err" line.
class Site {
 public:
  Site(const std::string& link, const std::string& role, const std::string& leader, const std::string& follower,
       const std::string& conf, int peer_port)
      : process_({GRIPPER_SITE, "--link", link, "--role", role, "--leader", leader, "--follower", follower, "--conf",
                  conf, "--peer-port", std::to_string(peer_port)}) {}

  // "ready", or the "err" line of a failed construction.
  std::string Started() { return Answer(60000); }

  std::string Ask(const std::string& command, int timeout_ms = 30000) {
    process_.send(command);
    return Answer(timeout_ms);
  }
  // Repeats `command` until it answers "ok" or the limit passes; the last answer.
  std::string AskUntilOk(const std::string& command) {
    std::string last;
    WaitFor([&] { return (last = Ask(command)) == "ok" || last.rfind("ok ", 0) == 0; });
    return last;
  }
  void Kill() { process_.kill_now(); }

 private:
  std::string Answer(int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string line = process_.read_line(1000);
      if (line == "ready" || line.rfind("ok", 0) == 0 || line.rfind("err", 0) == 0) return line;
    }
    return "<no answer>";
  }

  ChildProcess process_;
};

// The sites and the router speak tls/ here, quic/ in the suite below.
class GripperAcrossRouter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SetUpSites("tls"); }
  static void SetUpSites(const std::string& link) {
    link_ = link;
    pki_ = zenoh_test::make_test_pki();
    ASSERT_FALSE(pki_.empty()) << "openssl could not make the certificates";
    leader_sn_ = UniqueSerial("SL");
    follower_sn_ = UniqueSerial("SF");
    sim_ = new SimProcess({leader_sn_, follower_sn_});
    sim_->Command(leader_sn_ + " ready");
    sim_->Command(follower_sn_ + " ready");
    sim_->Command(follower_sn_ + " device on");
    StartRouter();
  }
  static void TearDownTestSuite() {
    delete router_;
    router_ = nullptr;
    delete sim_;
    sim_ = nullptr;
    zenoh_test::remove_test_pki(pki_);
  }

  static std::string File(const std::string& name) { return pki_ + "/" + name; }

  static void StartRouter() {
    port_ = static_cast<int>(link_ == "quic" ? wan_test::FreePort(SOCK_DGRAM) : wan_test::FreePort());
    const std::string path = File("router.json5");
    std::ofstream(path) << "{\n  mode: 'router',\n  listen: { endpoints: ['" << link_ << "/127.0.0.1:" << port_
                        << "'] },\n  transport: { link: { tls: {\n    root_ca_certificate: '" << File("ca1.pem")
                        << "',\n    listen_certificate: '" << File("server.pem") << "',\n    listen_private_key: '"
                        << File("server.key") << "',\n    enable_mtls: true,\n  } } },\n}\n";
    router_ = new ChildProcess({TAVREL_ZENOH_ROUTER, "-c", path});
    ASSERT_NE(router_->find("serving on", 10000), "") << "the router did not start";
  }

  // A client.conf naming the router and this certificate.
  static std::string Conf(const std::string& cert) {
    const std::string path = File(cert + ".conf");
    std::ofstream(path) << "root_ca_certificate = ca1.pem\nclient_certificate = " << cert
                        << ".pem\nclient_private_key = " << cert << ".key\nservers = 127.0.0.1:" << port_
                        << "\nscouting_timeout_ms = 3000\nmax_retries = 1\n";
    return path;
  }

  // The sites of one test share the port of the leader site's peer session.
  std::unique_ptr<Site> Start(const std::string& role, const std::string& cert = "client") {
    if (peer_port_ == 0) peer_port_ = static_cast<int>(wan_test::FreePort());
    return std::make_unique<Site>(link_, role, leader_sn_, follower_sn_, Conf(cert), peer_port_);
  }
  int peer_port_ = 0;

  // "<enabled or -> <initialized> <target> <velocity> <force limit>" of the follower's simulated gripper.
  static std::vector<std::string> SimGripper() {
    for (const auto& line : sim_->Command(follower_sn_ + " device gripper")) {
      if (line.rfind("GRIPPER ", 0) == 0) return Split(line.substr(8), ' ');
    }
    return {};
  }

  void CommandsAndStatesCrossTheRouter();
  void ASiteWithoutAValidCertificateIsRefused();

  static std::string link_, pki_, leader_sn_, follower_sn_;
  static int port_;
  static SimProcess* sim_;
  static ChildProcess* router_;
};
std::string GripperAcrossRouter::link_;
std::string GripperAcrossRouter::pki_;
std::string GripperAcrossRouter::leader_sn_;
std::string GripperAcrossRouter::follower_sn_;
int GripperAcrossRouter::port_ = 0;
SimProcess* GripperAcrossRouter::sim_ = nullptr;
ChildProcess* GripperAcrossRouter::router_ = nullptr;

class GripperAcrossQuicRouter : public GripperAcrossRouter {
 protected:
  static void SetUpTestSuite() { SetUpSites("quic"); }
};

TEST_F(GripperAcrossRouter, CommandsAndStatesCrossTheRouter) { CommandsAndStatesCrossTheRouter(); }
TEST_F(GripperAcrossRouter, ASiteWithoutAValidCertificateIsRefused) { ASiteWithoutAValidCertificateIsRefused(); }
TEST_F(GripperAcrossQuicRouter, CommandsAndStatesCrossTheRouter) { CommandsAndStatesCrossTheRouter(); }
TEST_F(GripperAcrossQuicRouter, ASiteWithoutAValidCertificateIsRefused) { ASiteWithoutAValidCertificateIsRefused(); }

void GripperAcrossRouter::CommandsAndStatesCrossTheRouter() {
  auto follower = Start("follower");
  ASSERT_EQ(follower->Started(), "ready");
  auto leader = Start("leader");
  ASSERT_EQ(leader->Started(), "ready");

  // Until the router knows the follower's lifecycle server.
  ASSERT_EQ(leader->AskUntilOk("enable Gripper"), "ok");
  ASSERT_EQ(SimGripper().at(0), "Gripper");
  ASSERT_EQ(leader->AskUntilOk("params"), "ok [] 0 0.1 0.01 0.2 5 40");

  ASSERT_EQ(leader->Ask("init"), "ok");
  EXPECT_TRUE(WaitFor([] { return SimGripper().at(1) == "1"; }));
  ASSERT_EQ(leader->Ask("move 0.05 0.1 20"), "ok");
  EXPECT_TRUE(WaitFor([] { return SimGripper().at(2).rfind("0.05", 0) == 0; }));
  // The fingers' arrival, seen from the leader's site.
  std::string states;
  EXPECT_TRUE(WaitFor([&] {
    double width = 0, force = 0;
    int moving = 1;
    states = leader->Ask("states");
    return std::sscanf(states.c_str(), "ok %lf %lf %d", &width, &force, &moving) == 3 && moving == 0 &&
           std::abs(width - 0.05) < 1e-3;
  })) << states;
  ASSERT_EQ(leader->Ask("grasp 12"), "ok");
  EXPECT_TRUE(WaitFor([] { return SimGripper().at(4).rfind("12", 0) == 0; }));
  ASSERT_EQ(leader->Ask("stop"), "ok");

  // Failures of the follower come back with its text.
  ASSERT_EQ(leader->Ask("disable"), "ok");
  EXPECT_EQ(leader->Ask("init"), "err " + kTag + " Follower failed to execute lifecycle command: No gripper is enabled");
  ASSERT_EQ(leader->Ask("enable Gripper"), "ok");

  // The follower's site dies: requests fail within their time-out and the
  // states go stale.
  follower->Kill();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(leader->Ask("disable"), "err " + kTag +
                                        " Gripper lifecycle RPC timed out or failed, please check the WAN connection "
                                        "and the follower side status");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5) + std::chrono::seconds(5));
  EXPECT_TRUE(WaitFor([&] {
    states = leader->Ask("states");
    return Contains(states, " Gripper states are stale (age ");
  })) << states;
  // A new follower site takes over the gripper the old one left enabled.
  follower = Start("follower");
  ASSERT_EQ(follower->Started(), "ready");
  EXPECT_EQ(leader->AskUntilOk("enable Gripper"), "ok");
  EXPECT_EQ(leader->Ask("disable"), "ok");
}

void GripperAcrossRouter::ASiteWithoutAValidCertificateIsRefused() {
  auto site = Start("leader", "foreign_client");
  const std::string answer = site->Started();
  EXPECT_EQ(answer.rfind("err " + kTag + "TeleopSession: failed to open session after 2 attempt(s).", 0), 0u)
      << answer;
}

}  // namespace
}  // namespace test
}  // namespace tavrel
