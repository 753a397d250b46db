/*
 * Renders the trace to a PNG by running the plotting script in a python3 child process. It runs
 * headless because the child's environment has MPLBACKEND forced to Agg and DISPLAY removed. The
 * parent polls the child every 20 ms instead of blocking. It kills and reaps the child when a stop
 * signal arrives or 60 s pass, and returns an error text (empty on success) that the caller
 * prints.
 */
#include "tools/demo/plot.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "tools/demo/stop.h"

// The process environment, copied below as the base of the child's environment.
extern char** environ;

namespace tavrel {
namespace demo {

std::string PlotTrace(const std::string& csv_path, const std::string& png_path, double wall_mm) {
  const std::string script = TAVREL_DEMO_PLOT_SCRIPT;
  // The system's interpreter, where Debian's matplotlib is; another python3
  // earlier on PATH may lack it.
  const std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  char wall[32];
  // %g prints a whole number without decimals, e.g. 50 as `50`.
  std::snprintf(wall, sizeof(wall), "%g", wall_mm);
  std::vector<std::string> args = {python, script, csv_path, png_path, wall};
  std::vector<char*> argv;
  // posix_spawnp takes non-const char pointers. The strings in args and env_text stay alive until
  // the call returns.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text = {"MPLBACKEND=Agg"};
  for (char** e = environ; *e != nullptr; ++e) {
    // Existing MPLBACKEND and DISPLAY entries are dropped, so the Agg entry added first is the
    // only backend setting.
    if (std::strncmp(*e, "MPLBACKEND=", 11) != 0 && std::strncmp(*e, "DISPLAY=", 8) != 0) env_text.push_back(*e);
  }
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  pid_t pid = -1;
  // With the bare name `python3` the program is looked up on PATH. The call returns an error
  // number instead of setting errno, hence strerror(rc).
  const int rc = posix_spawnp(&pid, python.c_str(), nullptr, nullptr, argv.data(), env.data());
  if (rc != 0) return "cannot run " + python + ": " + std::strerror(rc) + " (install python3-matplotlib)";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child still runs, so the loop can check for a stop or the
    // deadline between waits.
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) return std::string("waiting for the plot: ") + std::strerror(errno);
    if (g_stop_signal.load() != 0) {  // a stop asked for: the plot is not waited for
      // The killed child is reaped at once so it does not linger as a zombie.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return "stopped";
    }
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return "the plotting script did not finish within 60 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Only a normal exit with status 0 counts as success; a nonzero exit or death by a signal gives
  // the failure text.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return "the plotting script failed (" + script + "; python3-matplotlib installed?)";
}

}  // namespace demo
}  // namespace tavrel
