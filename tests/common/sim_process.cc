#include "common/sim_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/child_status.h"

namespace tavrel {
namespace test {

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Fail(const std::string& what) { throw std::runtime_error("simulator: " + what); }

}  // namespace

std::string SimulatorPath() { return TAVREL_SIMULATOR_PROGRAM; }

std::string UniqueSerial(const std::string& tag, const std::string& model) {
  // The counter keeps apart the simulators one test process starts in turn,
  // so a late sample of the previous one can never reach the next test.
  static std::atomic<int> counter{0};
  return model + "-" + tag + std::to_string(static_cast<long>(getpid())) + "N" + std::to_string(++counter);
}

bool ParseMotion(const std::string& line, SimMotion& out) {
  std::istringstream in(line);
  std::string tag;
  return in >> tag >> out.seq >> out.receive_ns >> out.joint_positions >> out.multi_commands >> out.first_value &&
         tag == "MOTION";
}

SimProcess::SimProcess(const std::vector<std::string>& serials, const SimOptions& options) : options_(options) {
  if (options_.program.empty()) options_.program = SimulatorPath();
  const std::string& program = options_.program;
  if (access(program.c_str(), X_OK) != 0) {
    Fail("not found at " + program + " (build the target tavrel_robot_sim)");
  }
  // A socket rather than pipes: writing to a simulator that died then fails
  // (MSG_NOSIGNAL) instead of raising SIGPIPE in the caller.
  int fds[2] = {-1, -1};
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    Fail(std::string("cannot create its channel: ") + std::strerror(errno));
  }
  std::vector<std::string> args = {program};
  for (const auto& s : serials) {
    args.push_back("--serial");
    args.push_back(s);
  }
  for (const auto& w : options_.whitelist) {
    args.push_back("--whitelist");
    args.push_back(w);
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    const std::string reason = std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    Fail("cannot start: " + reason);
  }
  if (pid_ == 0) {
    // Own process group, so a Ctrl-C at the terminal reaches only the caller,
    // which then ends the simulator in order; and none outlives a caller that
    // was killed or crashed.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(1);
    dup2(fds[1], 0);
    dup2(fds[1], 1);
    execv(argv[0], argv.data());
    std::perror("cannot run the simulator");
    _exit(127);
  }
  setpgid(pid_, pid_);  // as the child does, whichever runs first
  close(fds[1]);
  channel_ = fds[0];
  std::string line;
  const Read r = ReadLine(line, options_.start_timeout);
  if (r != Read::kLine || line != "READY") {
    End();  // no destructor runs for an object that was never made
    if (r == Read::kClosed) Fail("ended before it was ready (" + program + ")");
    if (r == Read::kTimeout) {
      Fail("did not start (no READY within " + std::to_string(options_.start_timeout.count()) + " ms)");
    }
    Fail("did not start: " + line);
  }
}

SimProcess::~SimProcess() {
  // A test that never asks how its simulator ended still fails when it died.
  const std::string how = End();
  if (!how.empty()) ReportChildEnd(options_.program + " " + how);
}

std::vector<std::string> SimProcess::Command(const std::string& command) {
  const std::string text = command + "\n";
  if (channel_ < 0 ||
      send(channel_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    Fail("gone (command: " + command + ")");
  }
  std::vector<std::string> lines;
  for (std::string line;;) {
    const Read r = ReadLine(line, options_.answer_timeout);
    if (r == Read::kClosed) Fail("gone (command: " + command + ")");
    if (r == Read::kTimeout) {
      // Its late answer would be taken for the next command's: a simulator
      // that fell silent is ended.
      Kill9();
      Fail("no answer within " + std::to_string(options_.answer_timeout.count()) + " ms to: " + command +
           " (ended it)");
    }
    if (line == "END") return lines;
    if (line.rfind("ERR", 0) == 0) {
      std::string end;
      ReadLine(end, options_.answer_timeout);
      Fail(line + " (for: " + command + ")");
    }
    lines.push_back(line);
  }
}

void SimProcess::Kill9() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  CloseChannel();
}

void SimProcess::Pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void SimProcess::Resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

std::string SimProcess::End() {
  if (pid_ <= 0) {
    CloseChannel();
    return "";
  }
  Resume();  // a frozen simulator cannot read its quit
  if (channel_ >= 0) {
    const char quit[] = "quit\n";
    (void)send(channel_, quit, sizeof(quit) - 1, MSG_NOSIGNAL);
    shutdown(channel_, SHUT_WR);
  }
  int status = 0;
  std::string how;
  const auto until = Clock::now() + options_.end_timeout;
  for (;;) {
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      how = AbnormalEnd(status);
      if (how.empty() && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        how = "ended with status " + std::to_string(WEXITSTATUS(status));
      }
      break;
    }
    if (r < 0 || Clock::now() >= until) {
      // Its own process group: anything it started goes too.
      if (kill(-pid_, SIGKILL) != 0) kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      how = "did not end by itself and was killed";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  CloseChannel();
  return how;
}

SimProcess::Read SimProcess::ReadLine(std::string& line, std::chrono::milliseconds timeout) {
  const auto until = Clock::now() + timeout;
  for (;;) {
    const size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return Read::kLine;
    }
    if (channel_ < 0) return Read::kClosed;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return Read::kTimeout;
    pollfd p{channel_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (r < 0 && errno != EINTR) return Read::kClosed;
    if (r <= 0) continue;
    char chunk[4096];
    const ssize_t n = read(channel_, chunk, sizeof(chunk));
    if (n == 0) return Read::kClosed;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Read::kClosed;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

void SimProcess::CloseChannel() {
  if (channel_ >= 0) close(channel_);
  channel_ = -1;
  buffer_.clear();
}

}  // namespace test
}  // namespace tavrel
