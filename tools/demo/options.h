// Command line of the demo.
#pragma once

#include <string>

namespace tavrel {
namespace demo {

struct Options {
  int seconds = 8;        // length of the teleoperation run, 2 to 600
  std::string simulator;  // the simulator program
  std::string plot;       // the PNG written at the end
};

// Exits with status 2 and the usage on standard error for bad arguments.
Options ParseOptions(int argc, char** argv);

}  // namespace demo
}  // namespace tavrel
