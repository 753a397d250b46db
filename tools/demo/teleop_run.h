// The demo's teleoperation run: two simulated arms, the leader pushed by a
// scripted operator, the follower meeting a wall. Engages, pushes, releases,
// disengages, stops, and reports what it measured: tracking error, the
// robots' forces, the velocity the loop commanded to the leader and the
// intervals at which the robots received their commands, with a trace for
// the plot.
#pragma once

#include <string>

#include "tools/demo/options.h"
#include "tools/demo/stop.h"
#include "tools/demo/trace.h"

namespace tavrel {
namespace demo {

// Runs the demo; fills `trace`. Throws std::runtime_error with the reason of
// a failure (every judgement that failed), Interrupted when a stop was asked
// for (tools/demo/stop.h). Everything it started is stopped before it
// returns or throws.
void RunTeleoperation(const Options& options, Trace& trace);

}  // namespace demo
}  // namespace tavrel
