// One site of remote gripper control as a program of its own, for the tests
// that join two sites through a router: it connects this site's simulated
// robot, builds the gripper control for one pair from a client.conf and then
// takes one command per line on standard input, answering each with one line:
// "ok [values]" or "err <text>" (line feeds in the text written as "\n").
//
//   gripper_site --role leader|follower --leader SN --follower SN --conf client.conf
//                --link tls|quic
//
// Commands: enable NAME, disable, init, move W V F, grasp F, stop, states,
// params, enable_local NAME, quit. "ready" (or "err ...", then exit status 1)
// follows construction.
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tavrel/mox/robot.h>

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

void Say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test reads line by line
}

// The robot of this site; DDS discovery on a loaded machine may need a
// second try.
std::shared_ptr<mox::Robot> Connect(const std::string& serial) {
  for (int attempt = 1;; ++attempt) {
    try {
      return std::make_shared<mox::Robot>(serial, std::vector<std::string>{"lo"}, false, false);
    } catch (const std::runtime_error&) {
      if (attempt >= 3) throw;
    }
  }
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
    else throw std::invalid_argument("unknown option " + key);
  }
  if (o.role != "leader" && o.role != "follower") throw std::invalid_argument("--role leader|follower");
  if (o.link != "tls" && o.link != "quic") throw std::invalid_argument("--link tls|quic");
  return o;
}

std::string Num(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

std::string Run(qov::GripperRemoteControl::Impl& control, const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  qov_client::GripperRemoteControlClient& client = control.Client(0);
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
  // Standard output carries the answers alone.
  spdlog::set_default_logger(spdlog::stderr_color_mt("site"));
  spdlog::set_level(spdlog::level::warn);
  std::unique_ptr<qov::GripperRemoteControl::Impl> control;
  try {
    const Options o = Parse(argc, argv);
    const qov::Role role = o.role == "leader" ? qov::WAN_TELEOP_LEADER : qov::WAN_TELEOP_FOLLOWER;
    const std::shared_ptr<mox::Robot> robot = Connect(o.role == "leader" ? o.leader : o.follower);
    qov_client::GripperPairSource source;
    source.role = [role] { return role; };
    source.robot_pair_sn = [&](unsigned int idx) -> std::pair<std::string, std::string> {
      if (idx > 0) throw std::invalid_argument("one pair");
      return {o.leader, o.follower};
    };
    source.instance = [&](unsigned int) { return robot; };
    qov::NetworkCfgPro cfg;
    cfg.client_config_file = o.conf;
    control = qov_client::MakeGripperRemoteControlImpl(
        source, cfg, true, o.link == "tls" ? OpenOverTls : qov_client::OpenRouterSession);
  } catch (const std::exception& e) {
    Say("err " + OneLine(e.what()));
    return 1;
  }
  Say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    try {
      Say(Run(*control, line));
    } catch (const std::exception& e) {
      Say("err " + OneLine(e.what()));
    }
  }
  control.reset();
  return 0;
}
