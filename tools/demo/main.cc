// Demo: transparent Cartesian teleoperation of two simulated arms.
//
// Starts the robot-controller simulator as a child process on the loopback
// interface with a leader and a follower arm and runs the public
// teleoperation class on them: a scripted operator pushes the leader, the
// follower reproduces the motion until it meets a wall, and the contact
// force is fed back. It engages, pushes, releases, waits for the arms to
// come to rest, disengages and stops, prints what it measured (tracking
// error, forces, the leader's commanded velocity, the command intervals the
// robots saw), and writes a trace and a plot.
//
//   tavrel_demo [--seconds N] [--simulator PATH] [--plot FILE.png] [--stuck-follower]
//
// tavrel_demo --help says what each option and each column of the trace
// means. Every argument is checked before anything starts. Needs root or
// real-time rights and python3-matplotlib. Exit status 0 on success, 1 on a
// failure (the reason on standard error), 2 for bad arguments, 128+N when
// stopped by signal N (SIGINT, SIGTERM): then nothing more is enabled,
// zeroed, started or engaged, and a started pair is stopped.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "tools/demo/options.h"
#include "tools/demo/plot.h"
#include "tools/demo/stop.h"
#include "tools/demo/teleop_run.h"
#include "tools/demo/trace.h"

namespace {

extern "C" void OnSignal(int signal_number) {
  int none = 0;
  tavrel::demo::g_stop_signal.compare_exchange_strong(none, signal_number);
}

// The status tells what stopped the run; one line has said so.
int Stopped() {
  tavrel::demo::TellStop();
  return 128 + tavrel::demo::g_stop_signal.load();
}

int Run(const tavrel::demo::Options& options) {
  using namespace tavrel::demo;
  Trace trace;
  try {
    RunTeleoperation(options, trace);
  } catch (const Interrupted&) {
    return Stopped();
  } catch (const std::exception& e) {
    // A call cut short by the signal fails in its own words: the stop is the reason.
    if (g_stop_signal.load() != 0) return Stopped();
    std::fprintf(stderr, "tavrel_demo: error: %s\n", e.what());
    return 1;
  }
  if (g_stop_signal.load() != 0) return Stopped();
  if (!trace.WriteCsv(options.trace)) {
    std::fprintf(stderr, "tavrel_demo: error: cannot write %s\n", options.trace.c_str());
    return 1;
  }
  const std::string problem = PlotTrace(options.trace, options.plot, trace.wall_mm);
  if (g_stop_signal.load() != 0) return Stopped();
  if (!problem.empty()) {
    std::fprintf(stderr, "tavrel_demo: error: %s\n", problem.c_str());
    return 1;
  }
  std::printf("plot: %s\ntrace: %s\ndemo finished\n", options.plot.c_str(), options.trace.c_str());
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
  // A second Ctrl-C ends the demo at once; calls the signal cuts into go on.
  sa.sa_flags = SA_RESETHAND | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return Run(options);
}
