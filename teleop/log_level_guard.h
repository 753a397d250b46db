// Quiets the process-wide logger around noisy robot operations and puts the
// level back when the scope ends, on every path out of it, exceptions
// included. The level is process-wide: guards on two threads at once restore
// in the order they end.
#pragma once

#include <spdlog/spdlog.h>

namespace tavrel {
namespace qov_client {

class LogLevelGuard {
 public:
  // Raises the threshold to `quieter`; a level the application already set
  // higher stays, so a guard never makes logging more verbose.
  explicit LogLevelGuard(spdlog::level::level_enum quieter) : saved_(spdlog::get_level()) {
    if (quieter > saved_) spdlog::set_level(quieter);
  }
  ~LogLevelGuard() { spdlog::set_level(saved_); }
  LogLevelGuard(const LogLevelGuard&) = delete;
  LogLevelGuard& operator=(const LogLevelGuard&) = delete;

 private:
  const spdlog::level::level_enum saved_;
};

}  // namespace qov_client
}  // namespace tavrel
