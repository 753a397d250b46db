// The threads of this process, for tests that check nothing is left running
// or which threads a class started.
#pragma once

#include <dirent.h>
#include <sched.h>

#include <cstdlib>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace tavrel {
namespace test {

// True while the thread `tid` of this process still holds the address space.
// A thread that was just joined can stay listed under /proc/self/task for a
// moment while the kernel finishes its exit (long enough to be seen on a
// loaded machine), but by then it has let go of the address space and its
// virtual size reads 0.
inline bool ThreadHoldsAddressSpace(const char* tid) {
  std::ifstream stat(std::string("/proc/self/task/") + tid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;  // already gone
  const size_t comm_end = line.rfind(')');
  if (comm_end == std::string::npos) return false;
  std::istringstream fields(line.substr(comm_end + 1));
  std::string field;
  // The virtual size is the 23rd field, the 21st after the command name.
  for (int i = 0; i < 21; ++i) {
    if (!(fields >> field)) return false;
  }
  return field != "0";
}

// Number of live threads of this process. Some runtimes (sanitizers) start a
// helper thread on the first thread creation; start one first so that it does
// not show up between two counts.
inline int ThreadCount() {
  static const bool warmed_up = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed_up;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.' && ThreadHoldsAddressSpace(e->d_name)) ++n;
    }
    closedir(d);
  }
  return n;
}

// Threads of this process by name, with their real-time priorities.
inline std::multimap<std::string, int> TaskPriorities() {
  std::multimap<std::string, int> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    sched_param param{};
    if (sched_getparam(std::atoi(e->d_name), &param) == 0) out.emplace(name, param.sched_priority);
  }
  closedir(dir);
  return out;
}

}  // namespace test
}  // namespace tavrel
