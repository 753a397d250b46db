// Turns a trace into a PNG with the plotting script beside the demo's
// sources (python3 with matplotlib, headless).
#pragma once

#include <string>

namespace tavrel {
namespace demo {

// Runs the script on `csv_path` and writes `png_path`, with the follower's
// wall marked at `wall_mm`; empty on success, else what went wrong (a missing
// python3 or matplotlib says so). Waits up to 60 s.
std::string PlotTrace(const std::string& csv_path, const std::string& png_path, double wall_mm);

}  // namespace demo
}  // namespace tavrel
