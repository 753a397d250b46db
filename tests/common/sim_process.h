// The robot-controller simulator (tools/robot_sim) as a child process, driven
// through its control channel: one command per line on its standard input,
// answer lines up to "END", "ERR <reason>" on failure.
//
// Hardened so that a broken simulator fails the caller quickly and never
// outlives it: every read has a time-out, writing to a simulator that died
// raises no SIGPIPE, the channel is close-on-exec (a second simulator does not
// hold the first one's channel open), and the child runs in its own process
// group with a parent-death signal. That signal follows the thread that
// created the object: make it on a thread that outlives it (the test's own).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/wait.h"

namespace tavrel {
namespace test {

// The simulator of this build tree.
std::string SimulatorPath();

// A serial that no other process running at the same time uses: the model
// text, then "-", then the tag and this process's id (letters and digits only,
// as serials must be).
std::string UniqueSerial(const std::string& tag, const std::string& model = "Kappa2");

struct SimOptions {
  std::string program;                        // empty: SimulatorPath()
  std::vector<std::string> whitelist{"lo"};   // network interfaces it may use
  std::vector<std::string> extra_args;        // e.g. {"--urdf", "arm8_rail"}
  // Stretched in a slow (sanitizer) build, as a caller's own limits should be.
  std::chrono::milliseconds start_timeout{30000 * kSlowBuild};   // until it prints READY
  std::chrono::milliseconds answer_timeout{20000 * kSlowBuild};  // per answer line
  std::chrono::milliseconds end_timeout{20000 * kSlowBuild};     // to leave by itself after "quit"
};

// One line of the simulator's "motions" answer: "MOTION <seq> <receive ns>
// <joint positions> <multi commands> <first value> ...".
struct SimMotion {
  uint64_t seq = 0;
  int64_t receive_ns = 0;  // steady clock
  size_t joint_positions = 0;
  size_t multi_commands = 0;
  float first_value = 0;  // the first joint position, else the Cartesian pose's x
};
// False for a line that is not one.
bool ParseMotion(const std::string& line, SimMotion& out);

class SimProcess {
 public:
  // Starts a simulator serving `serials` and waits until it is ready; throws
  // std::runtime_error saying why when it cannot start.
  explicit SimProcess(const std::vector<std::string>& serials, const SimOptions& options = SimOptions());
  // Ends it as End() does; an end End() would describe is reported through
  // ReportChildEnd (common/child_status.h), so it fails the running test.
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Sends one command line and returns the answer lines before "END". Throws
  // std::runtime_error on "ERR", on a simulator that has gone, and on one
  // that stays silent past the answer time-out (which is then killed).
  std::vector<std::string> Command(const std::string& line);

  // Ends the simulator abruptly (no goodbye on the wire) and reaps it.
  void Kill9();
  // Freezes and thaws it (SIGSTOP, SIGCONT): a controller that stops answering
  // without closing anything.
  void Pause();
  void Resume();

  // Ends the simulator: "quit", then end of input; killed with its process
  // group when it has not left within the end time-out (taking its DDS
  // participants down can take seconds on a loaded machine). Empty when it
  // left by itself with status 0, else what happened. Does nothing the second
  // time.
  std::string End();

  pid_t pid() const { return pid_; }

 private:
  enum class Read { kLine, kTimeout, kClosed };
  Read ReadLine(std::string& line, std::chrono::milliseconds timeout);
  void CloseChannel();

  SimOptions options_;
  pid_t pid_ = -1;
  int channel_ = -1;  // our end of the child's standard input and output
  std::string buffer_;
};

}  // namespace test
}  // namespace tavrel
