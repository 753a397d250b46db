// Robot-controller simulator: plays the controller's side of the robot link
// for one or more serial numbers on DDS domain 10.
//
//   tavrel_robot_sim --serial SN [--serial SN2 ...] [--whitelist IF ...] [--dof N] [--urdf FILE] [--ready]
//
// --ready makes every robot ready from the start (enabled, no fault, IDLE), as
// the control channel's "<serial> ready" does, so a program of one's own can
// connect and enable them without driving the channel.
// --urdf names the description every robot serves (a fixture name such as
// "arm8_rail" or a path; default the 7-joint arm fixture); without --dof the
// robots then have its joint count.
//
// Control channel: one command per line on standard input, "<serial> <command>
// [args]" or "quit"; every answer ends with a line "END" (after "ERR <reason>"
// on failure). "READY" is printed once every endpoint exists. End of input
// ends the program, so the simulator never outlives the process that drives it.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/robot_sim/behaviour.h"
#include "tools/robot_sim/files.h"
#include "tools/robot_sim/wire.h"

namespace {

struct Robot {
  std::unique_ptr<tavrel::robot_sim::Behaviour> behaviour;
  std::unique_ptr<tavrel::robot_sim::SimWire> wire;
};

int Usage() {
  std::fprintf(stderr,
               "usage: tavrel_robot_sim --serial SN [--serial SN ...] [--whitelist IF ...] [--dof N] [--urdf FILE] "
               "[--ready]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> serials;
  std::vector<std::string> whitelist;
  int dof = 7;
  bool dof_given = false;
  std::string urdf;
  bool ready = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--ready") {
      ready = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    if (a == "--serial") {
      serials.push_back(argv[++i]);
    } else if (a == "--whitelist") {
      whitelist.push_back(argv[++i]);
    } else if (a == "--dof") {
      dof = std::atoi(argv[++i]);
      if (dof < 1 || dof > 100) return Usage();
      dof_given = true;
    } else if (a == "--urdf") {
      urdf = argv[++i];
    } else {
      return Usage();
    }
  }
  if (serials.empty()) return Usage();
  if (!urdf.empty()) {
    try {
      const tavrel::robot_sim::UrdfFile file = tavrel::robot_sim::LoadUrdfFile(tavrel::robot_sim::ResolveUrdfPath(urdf));
      if (!dof_given) dof = file.dof;
      if (dof < 1 || dof > 100) return Usage();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tavrel_robot_sim: %s\n", e.what());
      return 2;
    }
  }
  // No stray profile file in the working directory may change the QoS
  // (unless the caller decided otherwise).
  setenv("SKIP_DEFAULT_XML_FILE", "1", 0);

  std::map<std::string, Robot> robots;
  for (const auto& serial : serials) {
    // The controller knows its serial with "-"; "_" in a given serial reads as "-".
    std::string key = serial;
    for (char& c : key) {
      if (c == '_') c = '-';
    }
    Robot r;
    r.behaviour = std::make_unique<tavrel::robot_sim::Behaviour>(key, dof);
    if (!urdf.empty()) {
      std::vector<std::string> out;
      if (!r.behaviour->Control({"urdf", urdf}, out)) {
        std::fprintf(stderr, "tavrel_robot_sim: %s\n", out.empty() ? "bad URDF" : out.back().c_str());
        return 2;
      }
    }
    if (ready) {
      std::vector<std::string> out;
      if (!r.behaviour->Control({"ready"}, out)) {
        std::fprintf(stderr, "tavrel_robot_sim: %s\n", out.empty() ? "cannot make the robot ready" : out.back().c_str());
        return 2;
      }
    }
    r.wire = std::make_unique<tavrel::robot_sim::SimWire>(*r.behaviour, whitelist);
    r.wire->Start();
    robots.emplace(key, std::move(r));
  }
  std::cout << "READY" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::vector<std::string> args;
    for (std::string tok; in >> tok;) args.push_back(tok);
    if (args.empty()) continue;
    if (args[0] == "quit") break;
    std::vector<std::string> out;
    bool ok = false;
    if (args[0] == "ping") {
      ok = true;
    } else {
      std::string key = args[0];
      for (char& c : key) {
        if (c == '_') c = '-';
      }
      auto it = robots.find(key);
      if (it == robots.end()) {
        out.push_back("unknown serial " + args[0]);
      } else {
        args.erase(args.begin());
        ok = it->second.behaviour->Control(args, out);
        it->second.wire->FlushEvents();
      }
    }
    if (!ok) {
      std::cout << "ERR " << (out.empty() ? std::string("failed") : out.back()) << "\n";
    } else {
      for (const auto& l : out) std::cout << l << "\n";
    }
    std::cout << "END" << std::endl;
  }
  robots.clear();
  return 0;
}
