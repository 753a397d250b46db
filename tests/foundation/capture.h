// Test helpers shared by the foundation tests.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <dirent.h>

namespace tavrel_test {

// Redirects std::cout for the lifetime of the object.
class CoutCapture {
 public:
  CoutCapture() : old_(std::cout.rdbuf(buffer_.rdbuf())) {}
  ~CoutCapture() { std::cout.rdbuf(old_); }
  std::string text() const { return buffer_.str(); }

 private:
  std::stringstream buffer_;
  std::streambuf* old_;
};

// Polls `done` every millisecond for up to `limit`; true when it came true.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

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

inline bool Contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace tavrel_test
