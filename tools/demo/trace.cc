#include "tools/demo/trace.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tavrel {
namespace demo {

bool Trace::WriteCsv(const std::string& path) const {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f, "t,leader_dx,follower_dx,gap,operator_force,contact_force,felt_force,engaged\n");
  for (const TraceRow& r : rows_) {
    std::fprintf(f, "%.4f,%.7f,%.7f,%.8f,%.4f,%.4f,%.4f,%d\n", r.t, r.leader_dx, r.follower_dx, r.gap,
                 r.operator_force, r.contact_force, r.felt_force, r.engaged ? 1 : 0);
  }
  return std::fclose(f) == 0;
}

double Percentile(std::vector<double> values, double percent) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const double rank = std::ceil(percent / 100.0 * static_cast<double>(values.size()));
  const size_t i = rank < 1.0 ? 0 : std::min(values.size() - 1, static_cast<size_t>(rank) - 1);
  return values[i];
}

}  // namespace demo
}  // namespace tavrel
