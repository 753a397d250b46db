// Starts the robot-controller simulator as a child process and talks to its
// control channel. The child is killed and reaped when the object goes.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tavrel {
namespace test {

// A serial number no other test process uses at the same time.
inline std::string UniqueSerial(const std::string& tag) {
  return "SIM" + tag + "-" + std::to_string(static_cast<long>(getpid())) + "-1";
}

// The build tree's simulator: from TAVREL_BUILD_DIR, else from this test's
// own place in the build tree (<build>/tests/<folder>/<test>).
inline std::string SimulatorPath() {
  const char* dir = std::getenv("TAVREL_BUILD_DIR");
  if (dir != nullptr && *dir != '\0') return std::string(dir) + "/tools/robot_sim/tavrel_robot_sim";
  char exe[4096] = {0};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  std::string path = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("./x");
  for (int up = 0; up < 3; ++up) path = path.substr(0, path.rfind('/'));
  return path + "/tools/robot_sim/tavrel_robot_sim";
}

class SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& serials,
                      const std::vector<std::string>& whitelist = {"lo"}) {
    Start(serials, whitelist);
  }
  ~SimProcess() { Stop(); }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Sends one control line; returns the answer lines before "END". Throws
  // when the simulator answers "ERR" or has gone.
  std::vector<std::string> Command(const std::string& line) {
    if (to_ == nullptr) throw std::runtime_error("simulator not running");
    std::fprintf(to_, "%s\n", line.c_str());
    std::fflush(to_);
    std::vector<std::string> lines;
    for (;;) {
      std::string l = ReadLine();
      if (l == "END") break;
      if (l.rfind("ERR", 0) == 0) {
        ReadLine();  // its END
        throw std::runtime_error("simulator: " + l + " (for: " + line + ")");
      }
      lines.push_back(l);
    }
    return lines;
  }

  // Ends the simulator abruptly (no goodbye on the wire).
  void Kill9() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    Close();
  }

  pid_t pid() const { return pid_; }

 private:
  void Start(const std::vector<std::string>& serials, const std::vector<std::string>& whitelist) {
    int in_pipe[2], out_pipe[2];
    if (pipe(in_pipe) != 0 || pipe(out_pipe) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {SimulatorPath()};
    for (const auto& s : serials) {
      args.push_back("--serial");
      args.push_back(s);
    }
    for (const auto& w : whitelist) {
      args.push_back("--whitelist");
      args.push_back(w);
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(in_pipe[0], 0);
      dup2(out_pipe[1], 1);
      close(in_pipe[0]);
      close(in_pipe[1]);
      close(out_pipe[0]);
      close(out_pipe[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      std::perror("execv tavrel_robot_sim");
      _exit(127);
    }
    close(in_pipe[0]);
    close(out_pipe[1]);
    to_ = fdopen(in_pipe[1], "w");
    from_ = fdopen(out_pipe[0], "r");
    const std::string first = ReadLine();
    if (first != "READY") throw std::runtime_error("simulator did not start: " + first);
  }

  std::string ReadLine() {
    std::string out;
    for (;;) {
      const int c = std::fgetc(from_);
      if (c == EOF) throw std::runtime_error("simulator closed its output");
      if (c == '\n') return out;
      out += static_cast<char>(c);
    }
  }

  void Close() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    to_ = from_ = nullptr;
  }

  void Stop() {
    if (pid_ <= 0) return;
    if (to_) {
      std::fprintf(to_, "quit\n");
      std::fflush(to_);
    }
    Close();
    // Give it a moment to leave cleanly, then make sure.
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// Polls `cond` every 5 ms until it holds or `timeout` passes.
template <typename Cond>
bool WaitFor(Cond cond, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

}  // namespace test
}  // namespace tavrel
