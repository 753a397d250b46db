/*
 * Turns the demo's records into files and figures: trace rows become a CSV, the simulator's
 * CARTESIAN record lines become received commands, and their receive times become interval
 * statistics through nearest-rank percentiles.
 */
#include "tools/demo/trace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace tavrel {
namespace demo {

namespace {

// "a,b,c" with exactly `count` numbers.
bool Numbers(const std::string& text, size_t count, std::vector<double>& out) {
  out.clear();
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    char* end = nullptr;
    const double v = std::strtod(item.c_str(), &end);
    // Rejects an empty item (as in "1,,2"), text left after a number, and infinities or NaN; the
    // count is checked only after all items are read.
    if (item.empty() || *end != '\0' || !std::isfinite(v)) return false;
    out.push_back(v);
  }
  return out.size() == count;
}

}  // namespace

bool Trace::WriteCsv(const std::string& path) const {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f, "%s\n", kTraceColumns);
  for (const TraceRow& r : rows_) {
    std::fprintf(f, "%.6f,%.7f,%.7f,%.8f,%.4f,%.4f,%.7f,%.7f,%d\n", r.t, r.leader_dx, r.follower_dx, r.gap,
                 r.leader_force, r.contact_force, r.leader_cmd_vx, r.leader_vx, r.engaged ? 1 : 0);
  }
  // The result of fclose decides, so a failure while flushing the buffered rows also returns
  // false.
  return std::fclose(f) == 0;
}

bool ParseCartesianLog(const std::vector<std::string>& lines, std::vector<ReceivedCommand>& out, std::string& bad) {
  std::vector<double> pose, velocity, wrench;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    std::string tag, pose_text, velocity_text, wrench_text, rest;
    long long index = 0, ns = 0;
    // A line must hold exactly six fields, tagged CARTESIAN, with 7 pose, 6 velocity and 6 wrench
    // numbers; commands parsed before a bad line stay in `out`, which is appended to and never
    // cleared.
    if (!(in >> tag >> index >> ns >> pose_text >> velocity_text >> wrench_text) || (in >> rest) ||
        tag != "CARTESIAN" || !Numbers(pose_text, 7, pose) || !Numbers(velocity_text, 6, velocity) ||
        !Numbers(wrench_text, 6, wrench)) {
      bad = line;
      return false;
    }
    ReceivedCommand c;
    c.receive_ns = ns;
    c.vx = velocity[0];
    for (double w : wrench) c.wrench_max = std::max(c.wrench_max, std::fabs(w));
    out.push_back(c);
  }
  return true;
}

IntervalStats Intervals(const std::vector<ReceivedCommand>& commands, double late_ms) {
  IntervalStats s;
  s.commands = commands.size();
  std::vector<double> ms;
  // n commands give n-1 intervals, so with fewer than two every percentile is 0; an interval
  // counts as late only when it is strictly longer than late_ms.
  for (size_t i = 1; i < commands.size(); ++i) {
    ms.push_back(static_cast<double>(commands[i].receive_ns - commands[i - 1].receive_ns) / 1e6);
    if (ms.back() > late_ms) ++s.late;
  }
  s.p50_ms = Percentile(ms, 50);
  s.p99_ms = Percentile(ms, 99);
  s.max_ms = Percentile(ms, 100);
  return s;
}

double Percentile(std::vector<double> values, double percent) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  // Nearest rank: with 4 values, 50 gives rank 2 (the second smallest), 99 gives ceil(3.96) = 4
  // (the largest), and 0 gives rank 0, clamped to the smallest.
  const double rank = std::ceil(percent / 100.0 * static_cast<double>(values.size()));
  const size_t i = rank < 1.0 ? 0 : std::min(values.size() - 1, static_cast<size_t>(rank) - 1);
  return values[i];
}

}  // namespace demo
}  // namespace tavrel
