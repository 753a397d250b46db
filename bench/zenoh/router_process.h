// Router programs run as child processes of a benchmark, pinned to
// processors of their own, and what can be read of them (and of the kernel)
// from outside: any build of the router can be measured. Shared by the
// lockout matrix and the accept ceiling.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace router_process {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Set by SIGINT/SIGTERM (on_signal); everything that waits looks at it.
inline std::atomic<bool> g_interrupted{false};
inline void on_signal(int) { g_interrupted = true; }

// A router program to measure, and its name in the figures.
struct Router {
  std::string label;
  std::string path;
};

// ---- Processors.

inline bool parse_cpus(const std::string& text, cpu_set_t& set, int& count) {
  CPU_ZERO(&set);
  count = 0;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) {
    int a = -1, b = -1;
    if (std::sscanf(part.c_str(), "%d-%d", &a, &b) == 2) {
    } else if (std::sscanf(part.c_str(), "%d", &a) == 1) {
      b = a;
    } else {
      return false;
    }
    if (a < 0 || b < a || b >= CPU_SETSIZE) return false;
    for (int c = a; c <= b; ++c) {
      if (!CPU_ISSET(c, &set)) ++count;
      CPU_SET(c, &set);
    }
  }
  return count > 0;
}

// What each benchmark checks before it starts: every router named is a
// program it may run, and both lists of processors parse. Says what is
// wrong, as `program`.
inline bool check_setup(const char* program, const std::vector<Router>& routers, const std::string& router_text,
                        cpu_set_t& router_cpus, int& router_count, const std::string& driver_text,
                        cpu_set_t& driver_cpus, int& driver_count) {
  for (const Router& r : routers) {
    if (::access(r.path.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "%s: %s: %s is no program\n", program, r.label.c_str(), r.path.c_str());
      return false;
    }
  }
  if (!parse_cpus(router_text, router_cpus, router_count) || !parse_cpus(driver_text, driver_cpus, driver_count)) {
    std::fprintf(stderr, "%s: processors are a list such as 6,7 or 4-5\n", program);
    return false;
  }
  return true;
}

// ---- What the kernel says.

// TcpExt ListenOverflows and ListenDrops, Udp RcvbufErrors: machine-wide.
struct KernelCounts {
  long long listen_overflows = 0;
  long long listen_drops = 0;
  long long udp_rcvbuf_errors = 0;
};

// The values of the `prefix` line pair ("TcpExt:") of /proc/net/netstat or
// /proc/net/snmp, by name.
inline std::map<std::string, long long> proc_table(const char* file, const std::string& prefix) {
  std::map<std::string, long long> out;
  std::ifstream in(file);
  std::string names, values;
  while (std::getline(in, names)) {
    if (names.rfind(prefix, 0) != 0) continue;
    if (!std::getline(in, values) || values.rfind(prefix, 0) != 0) break;
    std::stringstream n(names.substr(prefix.size())), v(values.substr(prefix.size()));
    std::string name;
    long long value = 0;
    while (n >> name && v >> value) out[name] = value;
    break;
  }
  return out;
}

inline KernelCounts kernel_counts() {
  KernelCounts k;
  auto tcp = proc_table("/proc/net/netstat", "TcpExt:");
  k.listen_overflows = tcp["ListenOverflows"];
  k.listen_drops = tcp["ListenDrops"];
  auto udp = proc_table("/proc/net/snmp", "Udp:");
  k.udp_rcvbuf_errors = udp["RcvbufErrors"];
  return k;
}

// A number field of /proc/<pid>/status ("Threads:", "VmRSS:" in kB); -1
// when the process is gone.
inline long status_field(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0) return std::atol(line.c_str() + n);
  }
  return -1;
}

inline long open_fds(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  long n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- Child processes: the router and the load beside it.

// The processor time (ns) a process of ours has used so far, every thread
// of it, those ended too; -1 when it cannot be read. Exact where the ticks
// of /proc/<pid>/stat are 10 ms.
inline long long process_cpu_ns(pid_t pid) {
  clockid_t clock;
  timespec t{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return -1;
  return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// A program run in a process group of its own (a Ctrl-C at the terminal
// reaches the driver only, which ends its children itself), pinned to
// `cpus`, its output to `log` ("" for none). With `open_files`, its limit
// on open files (soft and hard) is that.
inline pid_t spawn(const std::vector<std::string>& argv, const cpu_set_t& cpus, const std::string& log,
                   rlim_t open_files = 0) {
  const int out = ::open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::sched_setaffinity(0, sizeof cpus, &cpus);
    if (open_files > 0) {
      const rlimit r{open_files, open_files};
      if (::setrlimit(RLIMIT_NOFILE, &r) != 0) ::_exit(126);
    }
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out);
  return pid;
}

// SIGTERM to a child of ours, then SIGKILL to its group after `limit`;
// its waitpid() status.
inline int end_child(pid_t pid, milliseconds limit) {
  int status = 0;
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + limit;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(milliseconds(10));
  }
  return status;
}

class RouterChild {
 public:
  RouterChild(const std::string& program, const std::string& config, const std::string& log, const cpu_set_t& cpus,
              rlim_t open_files = 0)
      : log_(log) {
    pid_ = spawn({program, "-c", config}, cpus, log, open_files);
  }
  ~RouterChild() { stop(); }
  RouterChild(const RouterChild&) = delete;
  RouterChild& operator=(const RouterChild&) = delete;

  pid_t pid() const { return pid_; }
  // Whether it said it serves within `limit`.
  bool serving(milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline && !g_interrupted) {
      if (read_file(log_).find("serving on") != std::string::npos) return true;
      if (!running()) return false;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return read_file(log_).find("serving on") != std::string::npos;
  }
  // Still running; once it ended, its waitpid() status is in status().
  // One thread at a time asks.
  bool running() {
    if (ended_) return false;
    if (pid_ <= 0 || ::waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  int status() const { return status_; }
  void stop() {
    if (pid_ > 0 && running()) status_ = end_child(pid_, milliseconds(5000));
    ended_ = true;
  }
  std::string log_tail(size_t lines) const {
    const std::string all = read_file(log_);
    size_t at = all.size();
    for (size_t n = 0; at > 0 && n <= lines; --at) n += all[at - 1] == '\n';
    return all.substr(at);
  }

 private:
  const std::string log_;
  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = 0;
};

// stress-ng keeping the router's processors busy, for as long as it lives.
class BusyLoad {
 public:
  BusyLoad(const std::string& cpus_text, const cpu_set_t& cpus, int count) {
    pid_ = spawn({"stress-ng", "--cpu", std::to_string(count), "--taskset", cpus_text}, cpus, "");
  }
  ~BusyLoad() {
    if (pid_ > 0) end_child(pid_, milliseconds(5000));
  }
  BusyLoad(const BusyLoad&) = delete;
  BusyLoad& operator=(const BusyLoad&) = delete;
  // It started and still runs.
  bool running() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

// Runs this thread, and every thread made from it from now on, on
// `cpus`; SIGINT and SIGTERM call `on_signal`, SIGPIPE is ignored. False,
// said on stderr for `program`, when the processors cannot be had.
inline bool become_driver(const char* program, const cpu_set_t& cpus, const std::string& cpus_text,
                          void (*on_signal)(int)) {
  if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
    std::fprintf(stderr, "%s: cannot run on processors %s: %s\n", program, cpus_text.c_str(), std::strerror(errno));
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}

}  // namespace router_process
