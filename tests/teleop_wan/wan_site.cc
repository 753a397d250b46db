// One site of WAN teleoperation as a program of its own, for the tests and
// the benchmark: it builds a TransparentCartesianTeleopWAN for its role and
// takes commands on standard input, one per line, answered by zero or more
// lines and "END" ("ERR <what>" first on failure), like the simulator's
// control channel. "READY" follows construction.
//
//   teleop_wan_site --serial <leader> --serial <follower> [--serial <leader2> --serial <follower2>]
//                   --role leader|follower --server 0|1 --port <port> [--whitelist <ignored>]
//
// Commands: init [idx], start, stop, engage <idx> <0|1>, status <idx>,
// records <idx> (peer records received, cycles), latency <idx>, limit <idx> <ms>, ping, quit.
// Library logs go to standard error; the channel keeps standard output.
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <tavrel/qov/transparent_wan.h>

#include "common/connect_retries.h"
#include "foundation/impl_access.h"
#include "teleop_wan/transparent_wan_impl.h"

namespace {

using tavrel::qov::TransparentCartesianTeleopWAN;

FILE* g_channel = nullptr;

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), g_channel);
  std::fflush(g_channel);
}

void Run(TransparentCartesianTeleopWAN& site, const std::vector<std::string>& words) {
  const std::string& cmd = words[0];
  const auto idx = [&](size_t at) { return words.size() > at ? static_cast<unsigned int>(std::stoul(words[at])) : 0u; };
  if (cmd == "ping") return;
  if (cmd == "init") {
    if (words.size() > 1) {
      site.InitWithIdx(idx(1), true, tavrel::qov::ZeroFTSensor::Disable);
    } else {
      site.Init(true, tavrel::qov::ZeroFTSensor::Disable);
    }
    return;
  }
  if (cmd == "start") return site.Start();
  if (cmd == "stop") return site.Stop();
  if (cmd == "engage") return site.Engage(idx(1), words.at(2) == "1");
  if (cmd == "limit") return site.SetTeleopLatencyLimit(idx(1), std::stod(words.at(2)));
  if (cmd == "status") {
    const tavrel::qov::TeleopStatus s = site.GetTeleopStatus(idx(1));
    std::ostringstream line;
    line << "STATUS initialized=" << s.initialized << " started=" << s.started << " engaged=" << s.engaged
         << " latency=" << s.latency_ms;
    Say(line.str());
    for (const auto& i : s.issues) {
      Say("ISSUE " + tavrel::qov::TeleopIssueCodeStr[static_cast<size_t>(i.code)] + " " +
          tavrel::qov::TeleopIssueSideStr[static_cast<size_t>(i.side)] + " " + std::to_string(i.joint_index));
    }
    return;
  }
  if (cmd == "records") {
    const auto& client = tavrel::ImplAccess::Of(site)->Client(idx(1));
    Say("RECORDS " + std::to_string(client.peer_records_received()) + " " + std::to_string(client.cycle_count()));
    return;
  }
  if (cmd == "latency") {
    double ms = 0;
    const bool ok = site.CheckTeleopConnectionLatency(idx(1), ms);
    Say("LATENCY " + std::to_string(ok) + " " + std::to_string(ms));
    return;
  }
  throw std::invalid_argument("unknown command " + cmd);
}

}  // namespace

int main(int argc, char** argv) {
  // The channel keeps the original standard output; everything else printed
  // (the scheduler's console lines among them) goes to standard error.
  g_channel = fdopen(dup(STDOUT_FILENO), "w");
  dup2(STDERR_FILENO, STDOUT_FILENO);
  spdlog::set_default_logger(spdlog::stderr_color_mt("site"));

  std::vector<std::string> serials;
  std::string role_name = "leader";
  bool server = false;
  uint32_t port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--serial") serials.push_back(value);
    if (key == "--role") role_name = value;
    if (key == "--server") server = value == "1";
    if (key == "--port") port = static_cast<uint32_t>(std::stoul(value));
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  for (size_t i = 0; i + 1 < serials.size(); i += 2) pairs.emplace_back(serials[i], serials[i + 1]);

  tavrel::qov::NetworkCfgStd cfg;
  cfg.is_tcp_server = server;
  cfg.public_ipv4_address = "127.0.0.1";
  cfg.listening_port = port;
  cfg.lan_interface_whitelist = {"127.0.0.1"};
  const tavrel::qov::Role role =
      role_name == "follower" ? tavrel::qov::WAN_TELEOP_FOLLOWER : tavrel::qov::WAN_TELEOP_LEADER;

  std::unique_ptr<TransparentCartesianTeleopWAN> site;
  try {
    site = tavrel::test::WithConnectRetries(
        [&] { return std::make_unique<TransparentCartesianTeleopWAN>(pairs, role, cfg, /*verbose=*/false); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "construction failed: %s\n", e.what());
    return 1;
  }
  Say("READY");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) continue;
    if (words[0] == "quit") {
      Say("END");
      break;
    }
    try {
      Run(*site, words);
    } catch (const std::exception& e) {
      std::string what = e.what();
      for (char& c : what) c = c == '\n' ? ' ' : c;
      Say("ERR " + what);
    }
    Say("END");
  }
  site.reset();
  return 0;
}
