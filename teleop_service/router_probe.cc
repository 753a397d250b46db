/*
 * Picks the candidate router with the shortest ping round trip. ProbeFastestRouter starts one
 * thread per candidate. Each thread takes the candidate's host, runs IcmpProbeRttMs once per
 * interface (or once with none), keeps its smallest time and updates a shared best under a mutex.
 * IcmpProbeRttMs checks the names and builds a ping argument list. RunChild spawns ping without a
 * shell, collects its stdout until exit or a deadline, and reaps it; the round trip is then parsed
 * from that output.
 */
#include "teleop_service/router_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <regex>

#include "teleop/config_checks.h"
#include "teleop_service/network_settings.h"
#include "teleop_service/session_config.h"

extern char** environ;

namespace tavrel::teleop_service {

namespace {

constexpr const char* kTag = "[tavrel::teleop_service::ProbeFastestRouter]";
// Beyond ping's own wait: room for resolving a built-in router's name.
constexpr uint32_t kDefaultGraceMs = 5000;
// Enough for any ping report; more is read and dropped.
constexpr size_t kMaxOutput = 64 * 1024;

// The caller's environment with LC_ALL=C, so the round trip is printed with
// a decimal point whatever the site's locale.
std::vector<std::string> ChildEnvironment() {
  // Every existing LC_ALL entry is dropped, so the one appended below is the only one the child
  // sees.
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    if (std::strncmp(*e, "LC_ALL=", 7) != 0) {
      env.emplace_back(*e);
    }
  }
  env.emplace_back("LC_ALL=C");
  return env;
}

// The pointers point into `texts`, which must outlive them unchanged until the spawn; the trailing
// null ends the list as exec-style calls require.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) {
    out.push_back(t.data());
  }
  out.push_back(nullptr);
  return out;
}

struct ChildResult {
  bool exited_ok = false;
  std::string output;
};

// Runs argv[0] from PATH with stdout into a pipe, stdin and stderr on
// /dev/null, in a process group of its own so that a ping that outlives
// `deadline` is ended with everything it started.
bool RunChild(std::vector<std::string> args, std::chrono::steady_clock::time_point deadline, ChildResult& result) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of other spawned programs; the child still gets the write end,
  // because the dup2 onto stdout clears that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  // Group id 0 makes the child lead a new group whose id is its pid, which is the group kill(-pid,
  // ...) below ends.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp = Pointers(env);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return false;
  }

  bool ended = false;
  char buf[256];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      ended = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waits at most one second at a time, so the deadline is rechecked even when ping prints
    // nothing; on EINTR, ready is negative and the check below retries.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      ended = true;
      break;
    }
    if (ready <= 0) {
      continue;
    }
    const ssize_t n = ::read(fds[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    // Output past kMaxOutput is still read, so the child never blocks on a full pipe, but it is
    // not kept: with 64 KiB stored, room is 0.
    const size_t room = kMaxOutput - std::min(kMaxOutput, result.output.size());
    result.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  ::close(fds[0]);
  int status = 0;
  // Reaps the child on every path after a successful spawn, including after SIGKILL, so no zombie
  // is left.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exited_ok = !ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return true;
}

}  // namespace

namespace detail {

std::string CandidateHost(const std::string& candidate) {
  const size_t slash = candidate.find('/');
  std::string rest = slash == std::string::npos ? candidate : candidate.substr(slash + 1);
  const size_t colon = rest.rfind(':');
  return colon == std::string::npos ? rest : rest.substr(0, colon);
}

uint32_t PingWaitSeconds(uint32_t timeout_ms) {
  // Done in 64 bits so adding 999 cannot overflow near the uint32 maximum: 1500 ms gives 2 s, and
  // 0 gives 0, raised to 1.
  const uint32_t seconds = static_cast<uint32_t>((static_cast<uint64_t>(timeout_ms) + 999) / 1000);
  return seconds < 1 ? 1 : seconds;
}

int64_t IcmpProbeRttMs(const std::string& host, uint32_t timeout_ms, const std::string& interface_name) {
  return IcmpProbeRttMs(host, timeout_ms, interface_name, kDefaultGraceMs);
}

int64_t IcmpProbeRttMs(const std::string& host, uint32_t timeout_ms, const std::string& interface_name,
                       uint32_t grace_ms) {
  // Only names that cannot read as an option or reach anything unexpected.
  if (!IsValidIpv4Address(host) && !IsBuiltInRouterHost(host)) {
    spdlog::warn("{} Not probing host {}: neither an IPv4 address nor a built-in router", kTag, PrintableText(host));
    return -1;
  }
  if (!interface_name.empty() && !IsAllowedInterfaceName(interface_name)) {
    spdlog::warn("{} Not probing through interface {}: invalid name", kTag, PrintableText(interface_name));
    return -1;
  }
  const uint32_t wait_s = PingWaitSeconds(timeout_ms);
  std::vector<std::string> args = {"ping", "-c", "1", "-W", std::to_string(wait_s)};
  if (!interface_name.empty()) {
    args.push_back("-I");
    args.push_back(interface_name);
  }
  args.push_back(host);
  // E.g. a 1500 ms timeout gives a hard deadline of 2 s plus the default 5000 ms grace, 7 s in
  // all.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait_s) +
                        std::chrono::milliseconds(grace_ms);
  ChildResult result;
  if (!RunChild(std::move(args), deadline, result) || !result.exited_ok) {
    return -1;
  }
  static const std::regex kTime(R"(time=(\d+\.?\d*)\s*ms)", std::regex::ECMAScript);
  std::smatch match;
  if (!std::regex_search(result.output, match, kTime)) {
    return -1;
  }
  const double ms = std::strtod(match[1].str().c_str(), nullptr);
  // Also rejects NaN and values too large for int64_t, so the cast stays defined; "time=12.7 ms"
  // yields 12.
  if (!(ms >= 0.0 && ms < 9.0e18)) {
    return -1;
  }
  return static_cast<int64_t>(ms);
}

}  // namespace detail

std::string ProbeFastestRouter(const std::vector<std::string>& candidates, uint32_t timeout_ms,
                               const std::vector<std::string>& interfaces) {
  if (candidates.empty()) {
    return "";
  }
  if (candidates.size() == 1) {
    return candidates.front();
  }
  std::mutex best_mutex;
  int64_t best_rtt = std::numeric_limits<int64_t>::max();  // guarded by best_mutex
  std::string best;                                       // guarded by best_mutex

  // The candidate is copied into each task; the rest is captured by reference, which holds only
  // because every started task is joined below before returning.
  auto probe = [&](std::string candidate) {
    const std::string host = detail::CandidateHost(candidate);
    int64_t rtt = -1;
    if (interfaces.empty()) {
      rtt = detail::IcmpProbeRttMs(host, timeout_ms, "");
    } else {
      for (const std::string& name : interfaces) {
        const int64_t one = detail::IcmpProbeRttMs(host, timeout_ms, name);
        // Failed probes (-1) are ignored; the smallest time over all interfaces is this
        // candidate's round trip.
        if (one >= 0 && (rtt < 0 || one < rtt)) {
          rtt = one;
        }
      }
    }
    std::lock_guard<std::mutex> lock(best_mutex);
    // Strict less-than: on equal times, the candidate that took the lock first stays.
    if (rtt >= 0 && rtt < best_rtt) {
      best_rtt = rtt;
      best = candidate;
    }
  };

  std::vector<std::future<void>> tasks;
  std::exception_ptr error;
  try {
    for (const std::string& candidate : candidates) {
      tasks.push_back(std::async(std::launch::async, probe, candidate));
    }
  } catch (...) {
    error = std::current_exception();
  }
  for (std::future<void>& task : tasks) {
    try {
      task.get();
    } catch (...) {
      if (!error) {
        error = std::current_exception();
      }
    }
  }
  if (error) {
    std::rethrow_exception(error);
  }
  if (best_rtt == std::numeric_limits<int64_t>::max()) {
    spdlog::warn("{} No router answered; using the first candidate {}", kTag, candidates.front());
    return candidates.front();
  }
  spdlog::info("{} Selected router {} ({} ms)", kTag, best, best_rtt);
  return best;
}

}  // namespace tavrel::teleop_service
