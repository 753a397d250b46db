// Command line of the demo.
#pragma once

#include <string>

namespace tavrel {
namespace demo {

struct Options {
  int seconds = 8;             // length of the teleoperation run, 2 to 600
  std::string simulator;       // the simulator program
  std::string plot;            // the PNG written at the end
  std::string trace;           // the CSV written beside it
  bool stuck_follower = false; // from the release on the follower follows nothing
};

// Checks every argument before anything runs: a bad one exits with status
// 2, what is wrong and the usage on standard error; --help prints the usage
// and the trace's columns and exits with 0.
Options ParseOptions(int argc, char** argv);

}  // namespace demo
}  // namespace tavrel
