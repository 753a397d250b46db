// Reading back what the simulator received, for the teleoperation tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <tavrel/mox/robot.h>

#include "common/capture.h"
#include "common/sim_process.h"
#include "foundation/impl_access.h"
#include "robot/robot_impl.h"

namespace tavrel::test {

// "a,b,c" as numbers.
inline std::vector<double> Numbers(const std::string& text) {
  std::vector<double> v;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) v.push_back(std::stod(item));
  return v;
}

// The line of `command`'s answer for `serial` that starts with `key`, without the key.
inline std::string SimValue(SimProcess& sim, const std::string& serial, const std::string& command,
                            const std::string& key) {
  for (const auto& line : sim.Command(serial + " " + command)) {
    if (line.rfind(key + " ", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

// One part ("J_POSITION", "C_POSE", ...) of the latest motion command of `serial`.
inline std::vector<double> LastMotion(SimProcess& sim, const std::string& serial, const std::string& part) {
  return Numbers(SimValue(sim, serial, "last_motion", part));
}

// Sequence numbers of the motion commands `serial` received, in arrival order.
inline std::vector<uint64_t> Sequences(SimProcess& sim, const std::string& serial) {
  std::vector<uint64_t> seqs;
  for (const auto& line : sim.Command(serial + " motions")) {
    SimMotion m;
    if (ParseMotion(line, m)) seqs.push_back(m.seq);
  }
  return seqs;
}

// Motion commands `robot` sent since its last mode switch: its sequence
// counter. Unlike the simulator's records it has no commands in flight, so a
// test can tell what was sent before an event from what came after it.
inline uint64_t CommandsSent(const mox::Robot& robot) {
  std::lock_guard<std::mutex> lock(ImplAccess::Of(robot)->command_mutex);
  return ImplAccess::Of(robot)->command_seq;
}

// One operation request as the simulator recorded it (clear_records empties the list).
struct SimOperation {
  int id = 0;
  std::string long_text;  // the command text of a primitive
  std::vector<int> ints;  // e.g. the mode of a mode switch (operation 7)
};

inline std::vector<SimOperation> Operations(SimProcess& sim, const std::string& serial) {
  std::vector<SimOperation> ops;
  for (const auto& line : sim.Command(serial + " requests")) {
    std::vector<std::string> fields;
    std::stringstream in(line);
    for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
    if (fields.size() >= 3 && fields[0] == "REQ" && fields[1] == "op") {
      SimOperation op{std::stoi(fields[2]), fields.size() >= 9 ? fields[8] : std::string(), {}};
      std::stringstream ints(fields.size() >= 4 ? fields[3] : std::string());
      for (std::string v; std::getline(ints, v, ',');) {
        if (!v.empty()) op.ints.push_back(std::stoi(v));
      }
      ops.push_back(std::move(op));
    }
  }
  return ops;
}

// How many operation requests with `id` the simulator recorded.
inline size_t CountOperations(SimProcess& sim, const std::string& serial, int id) {
  size_t n = 0;
  for (const auto& op : Operations(sim, serial)) n += op.id == id;
  return n;
}

// A loop stopped by a robot that stopped being operational says so under
// `tag`: with the step's own line, or with the robot's refusal of the stream
// when the robot went down between the step's check and its command.
inline bool LoggedNotOperational(const LogCapture& log, const std::string& tag) {
  for (const auto& line : log.Lines()) {
    if (line == "warning|" + tag + " One or more robots is not operational, please reinitialize and start again." ||
        line.rfind("warning|" + tag + " Robot is not operational: ", 0) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace tavrel::test
