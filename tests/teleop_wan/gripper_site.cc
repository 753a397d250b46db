// One site of remote gripper control as a program of its own, for the tests
// that join two sites through a router: it builds this site's WAN
// teleoperation object for one pair (the two sites coupled by a peer session
// over loopback TCP, the leader's site listening), the gripper control over
// that object's pair from a client.conf, and then takes one command per line
// on standard input, answering each with one line: "ok [values]" or
// "err <text>" (line feeds in the text written as "\n").
//
//   gripper_site --role leader|follower --leader SN --follower SN --conf client.conf
//                --link tls|quic --peer-port PORT
//
// Over quic/ the public class is built as an application builds it; over
// tls/ the same pairs are served through sessions opened on tls/.
// Commands: enable NAME, disable, init, move W V F, grasp F, stop, states,
// params, enable_local NAME, quit. "ready" (or "err ...", then exit status 1)
// follows construction.
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <utility>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tavrel/mox/robot.h>
#include <tavrel/qov/gripper_remote_control.h>
#include <tavrel/qov/transparent_wan.h>

#include "common/connect_retries.h"
#include "teleop_service/session_config.h"
#include "teleop_service/teleop_session.h"
#include "teleop_wan/gripper_remote_control_impl.h"

namespace {

using namespace tavrel;

std::string OneLine(std::string text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

FILE* g_channel = nullptr;

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), g_channel);
  std::fflush(g_channel);  // the test reads line by line
}

// This site's WAN object for the pair; discovery or a first request timing
// out on a loaded machine is worth another try.
std::unique_ptr<qov::TransparentCartesianTeleopWAN> OpenSite(const std::string& leader, const std::string& follower,
                                                             qov::Role role, uint32_t peer_port) {
  qov::NetworkCfgStd cfg;
  cfg.is_tcp_server = role == qov::WAN_TELEOP_LEADER;
  cfg.public_ipv4_address = "127.0.0.1";
  cfg.listening_port = peer_port;
  cfg.lan_interface_whitelist = {"127.0.0.1"};
  return test::WithConnectRetries([&] {
    return std::make_unique<qov::TransparentCartesianTeleopWAN>(
        std::vector<std::pair<std::string, std::string>>{{leader, follower}}, role, cfg, /*verbose=*/false);
  });
}

// A session opened over tls/ from the router settings: the configuration
// text the settings give, with its quic/ endpoints on tls/.
std::shared_ptr<teleop_service::TeleopSession> OpenOverTls(const teleop_service::NetworkCfgPro& cfg) {
  struct Adopted : teleop_service::TeleopSession {
    Adopted(std::shared_ptr<zenoh::Session> open, std::string name_space) {
      session = std::move(open);
      namespace_prefix = std::move(name_space);
    }
  };
  std::string text = teleop_service::BuildQuicConfig(cfg);
  teleop_service::detail::ReplaceAll(text, "\"quic/", "\"tls/");
  return std::make_shared<Adopted>(
      teleop_service::detail::OpenRouterSession(text, teleop_service::detail::RouterSessionAttempts(cfg.max_retries)),
      cfg.namespace_prefix);
}

struct Options {
  std::string role, leader, follower, conf, link = "tls";
  uint32_t peer_port = 0;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--role") o.role = value;
    else if (key == "--leader") o.leader = value;
    else if (key == "--follower") o.follower = value;
    else if (key == "--conf") o.conf = value;
    else if (key == "--link") o.link = value;
    else if (key == "--peer-port") o.peer_port = static_cast<uint32_t>(std::stoul(value));
    else throw std::invalid_argument("unknown option " + key);
  }
  if (o.role != "leader" && o.role != "follower") throw std::invalid_argument("--role leader|follower");
  if (o.link != "tls" && o.link != "quic") throw std::invalid_argument("--link tls|quic");
  if (o.peer_port == 0) throw std::invalid_argument("--peer-port PORT");
  return o;
}

std::string Num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

// The public class's operations on pair 0, named as the pair client's.
struct PublicPair {
  qov::GripperRemoteControl& control;
  void Enable(const std::string& name) { control.Enable(0, name); }
  void EnableLocal(const std::string& name) { control.EnableLocal(0, name); }
  void Disable() { control.Disable(0); }
  void Init() { control.Init(0); }
  void Move(double w, double v, double f) { control.Move(0, w, v, f); }
  void Grasp(double f) { control.Grasp(0, f); }
  void Stop() { control.Stop(0); }
  mox::GripperStates states() const { return control.states(0); }
  mox::GripperLimits params() const { return control.params(0); }
};

template <typename Pair>
std::string Run(Pair& client, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "enable" || cmd == "enable_local") {
    std::string name;
    in >> name;
    if (cmd == "enable") client.Enable(name);
    else client.EnableLocal(name);
  } else if (cmd == "disable") {
    client.Disable();
  } else if (cmd == "init") {
    client.Init();
  } else if (cmd == "move") {
    double w = 0, v = 0, f = 0;
    in >> w >> v >> f;
    client.Move(w, v, f);
  } else if (cmd == "grasp") {
    double f = 0;
    in >> f;
    client.Grasp(f);
  } else if (cmd == "stop") {
    client.Stop();
  } else if (cmd == "states") {
    const mox::GripperStates s = client.states();
    return "ok " + Num(s.width) + " " + Num(s.force) + " " + (s.is_moving ? "1" : "0");
  } else if (cmd == "params") {
    const mox::GripperLimits l = client.params();
    return "ok [" + l.name + "] " + Num(l.min_width) + " " + Num(l.max_width) + " " + Num(l.min_vel) + " " +
           Num(l.max_vel) + " " + Num(l.min_force) + " " + Num(l.max_force);
  } else {
    return "err unknown command " + cmd;
  }
  return "ok";
}

}  // namespace

int main(int argc, char** argv) {
  // Standard output carries the answers alone; the scheduler's console lines
  // go to standard error with the logs.
  const int channel = dup(STDOUT_FILENO);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  g_channel = fdopen(channel, "w");
  spdlog::set_default_logger(spdlog::stderr_color_mt("site"));
  spdlog::set_level(spdlog::level::warn);
  std::unique_ptr<qov::TransparentCartesianTeleopWAN> site;
  std::unique_ptr<qov::GripperRemoteControl> control;       // quic/
  std::unique_ptr<qov::GripperRemoteControl::Impl> over_tls;  // tls/
  try {
    const Options o = Parse(argc, argv);
    const qov::Role role = o.role == "leader" ? qov::WAN_TELEOP_LEADER : qov::WAN_TELEOP_FOLLOWER;
    site = OpenSite(o.leader, o.follower, role, o.peer_port);
    qov::NetworkCfgPro cfg;
    cfg.client_config_file = o.conf;
    if (o.link == "tls") {
      over_tls = qov_client::MakeGripperRemoteControlImpl(qov_client::PairSourceOf(*site), cfg, true, OpenOverTls);
    } else {
      control = std::make_unique<qov::GripperRemoteControl>(*site, cfg, true);
      if (control->instance(0) != site->instance(0)) throw std::logic_error("not the WAN object's robot");
    }
  } catch (const std::exception& e) {
    Say("err " + OneLine(e.what()));
    return 1;
  }
  Say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    try {
      if (control) {
        PublicPair pair{*control};
        Say(Run(pair, line));
      } else {
        Say(Run(over_tls->Client(0), line));
      }
    } catch (const std::exception& e) {
      Say("err " + OneLine(e.what()));
    }
  }
  // The gripper control may outlive the WAN object it was built on.
  site.reset();
  control.reset();
  over_tls.reset();
  return 0;
}
