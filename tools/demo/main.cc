// Demo: transparent Cartesian teleoperation of two simulated arms.
//
// Starts the robot-controller simulator as a child process on the loopback
// interface with a leader and a follower arm and runs the public
// teleoperation class on them: a scripted operator pushes the leader, the
// follower reproduces the motion until it meets a wall, and the contact
// force is fed back. It engages, pushes, releases, disengages and stops,
// prints what it measured (tracking error, forces, the leader's commanded
// velocity, the command intervals the robots saw), and writes a plot.
//
//   tavrel_demo [--seconds N] [--simulator PATH] [--plot FILE.png]
//
// N: seconds of teleoperation, 2 to 600 (default 8). PATH: the simulator
// (default: tools/robot_sim/tavrel_robot_sim of the same build tree).
// FILE.png: the plot (default: tavrel_demo.png beside this program; the
// trace goes beside it as .csv). Needs root or real-time rights and
// python3-matplotlib. Exit status 0 on success, 1 on a failure (the reason
// on standard error), 2 for bad arguments, 130 when interrupted.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tools/demo/options.h"
#include "tools/demo/plot.h"
#include "tools/demo/teleop_run.h"
#include "tools/demo/trace.h"

namespace {

extern "C" void OnSignal(int) { tavrel::demo::g_interrupted.store(true); }

int Run(const tavrel::demo::Options& options) {
  using namespace tavrel::demo;
  Trace trace;
  try {
    RunTeleoperation(options, trace);
  } catch (const Interrupted&) {
    std::fprintf(stderr, "tavrel_demo: interrupted, stopped\n");
    return 130;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tavrel_demo: error: %s\n", e.what());
    return 1;
  }
  std::string csv = options.plot;
  const size_t dot = csv.rfind('.');
  csv = (dot == std::string::npos || csv.find('/', dot) != std::string::npos ? csv : csv.substr(0, dot)) + ".csv";
  if (!trace.WriteCsv(csv)) {
    std::fprintf(stderr, "tavrel_demo: error: cannot write %s\n", csv.c_str());
    return 1;
  }
  const std::string problem = PlotTrace(csv, options.plot, trace.wall_mm);
  if (!problem.empty()) {
    std::fprintf(stderr, "tavrel_demo: error: %s\n", problem.c_str());
    return 1;
  }
  std::printf("plot: %s\ntrace: %s\ndemo finished\n", options.plot.c_str(), csv.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const tavrel::demo::Options options = tavrel::demo::ParseOptions(argc, argv);
  // No stray profile file in the working directory may change the robots'
  // DDS settings (unless the caller decided otherwise).
  setenv("SKIP_DEFAULT_XML_FILE", "1", 0);
  // A simulator that went away must fail a command, not end the demo.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the demo at once
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return Run(options);
}
