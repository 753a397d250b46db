// What the demo records while it runs, 200 times a second, and the figures
// it prints from it.
#pragma once

#include <string>
#include <vector>

namespace tavrel {
namespace demo {

struct TraceRow {
  double t = 0.0;              // s since the pair started
  double leader_dx = 0.0;      // leader TCP displacement along x since engaging (m)
  double follower_dx = 0.0;    // the follower's (m)
  double gap = 0.0;            // |leader displacement - follower displacement| (m), 3D
  double operator_force = 0.0; // the scripted hand on the leader, x (N)
  double contact_force = 0.0;  // the follower's contact force, x (N)
  double felt_force = 0.0;     // what is fed back to the leader: factor x contact (N)
  bool engaged = false;
};

class Trace {
 public:
  void Add(const TraceRow& row) { rows_.push_back(row); }
  const std::vector<TraceRow>& rows() const { return rows_; }
  // Writes the rows as CSV with a header line; false when the file cannot be written.
  bool WriteCsv(const std::string& path) const;

 private:
  std::vector<TraceRow> rows_;
};

// The value below which `percent` of the values lie (0 for none).
double Percentile(std::vector<double> values, double percent);

}  // namespace demo
}  // namespace tavrel
