// What the demo records while it runs, 200 times a second, what the robots
// received (from the simulator's records), and the figures it prints.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel {
namespace demo {

// One sample of both arms' states (a new one of each). Every value is read,
// none computed from another: positions, velocities and forces from the
// robots' states through the library's public API, commanded values from
// what the simulated leader received.
struct TraceRow {
  double t = 0.0;              // s since the loop started streaming, when the sample was read
  int64_t steady_ns = 0;       // when the sample was taken (steady clock), to place the commands
  double leader_dx = 0.0;      // leader TCP displacement along x since the start (m)
  double follower_dx = 0.0;    // the follower's (m)
  double gap = 0.0;            // |leader displacement - follower displacement| (m), 3D
  double leader_force = 0.0;   // the leader's force sensor along x, world frame: the operator's push (N)
  double contact_force = 0.0;  // the follower's force sensor along x, world frame: its contact (N)
  double leader_cmd_vx = 0.0;  // velocity along x of the latest command the leader received (m/s)
  double leader_vx = 0.0;      // the leader's TCP velocity along x as it reports it (m/s)
  bool engaged = false;
};

// The CSV's header: each column's unit ends its name (engaged: 1 or 0).
constexpr const char* kTraceColumns =
    "t_s,leader_dx_m,follower_dx_m,gap_m,leader_force_N,contact_force_N,leader_cmd_vx_m_per_s,leader_vx_m_per_s,"
    "engaged";

class Trace {
 public:
  void Add(const TraceRow& row) { rows_.push_back(row); }
  const std::vector<TraceRow>& rows() const { return rows_; }
  std::vector<TraceRow>& rows() { return rows_; }
  // Writes the rows as CSV under a header line of kTraceColumns; false when
  // the file cannot be written.
  bool WriteCsv(const std::string& path) const;
  // Where the follower's wall stood: mm along x from its start.
  double wall_mm = 0.0;

 private:
  std::vector<TraceRow> rows_;
};

// One motion command as the simulated robot received it.
struct ReceivedCommand {
  int64_t receive_ns = 0;  // steady clock
  double vx = 0.0;         // commanded TCP velocity along x (m/s)
  double wrench_max = 0.0; // largest |component| of the commanded wrench
};

// Parses the simulator's "CARTESIAN <index> <ns> <pose> <velocity> <wrench>"
// lines onto `out`; false (with the line in `bad`) for a line it cannot read.
bool ParseCartesianLog(const std::vector<std::string>& lines, std::vector<ReceivedCommand>& out, std::string& bad);

// Intervals between consecutive commands as the robot received them.
struct IntervalStats {
  size_t commands = 0;
  double p50_ms = 0.0, p99_ms = 0.0, max_ms = 0.0;
  size_t late = 0;  // intervals longer than the late limit
};
IntervalStats Intervals(const std::vector<ReceivedCommand>& commands, double late_ms);

// The value below which `percent` of the values lie (0 for none).
double Percentile(std::vector<double> values, double percent);

}  // namespace demo
}  // namespace tavrel
