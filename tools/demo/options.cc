/*
 * Turns the command line into Options and fills in every default. It checks that the simulator and
 * both output files are usable before anything runs. Flags are parsed first, with each problem
 * exiting through Usage with status 2; --help exits 0 at the point it appears. Defaults come from
 * the folder of the running executable, and the trace path is derived from the final plot path, so
 * the file checks always see both real paths.
 */
#include "tools/demo/options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavrel {
namespace demo {

namespace {

const char* const kUsage =
    "usage: tavrel_demo [--seconds N] [--simulator PATH] [--plot FILE.png] [--stuck-follower]\n";

const char* const kHelp =
    "  --seconds N       seconds of teleoperation, 2 to 600 (default 8)\n"
    "  --simulator PATH  the robot-controller simulator (default: the one of this build tree)\n"
    "  --plot FILE.png   the plot (default: tavrel_demo.png beside this program); the trace\n"
    "                    goes beside it as FILE.csv\n"
    "  --stuck-follower  from the release on, the simulated follower falls back to where it\n"
    "                    started and follows no command: a run that must fail its judgement\n"
    "\n"
    "The trace (CSV) has one row per sample of both arms' states, about every 5 ms, each\n"
    "with its own time; the first row is the first sample after the leader's first command:\n"
    "  t_s                    time the sample was read, since the loop started (s)\n"
    "  leader_dx_m            leader TCP displacement along x since the start (m)\n"
    "  follower_dx_m          follower TCP displacement along x since the start (m)\n"
    "  gap_m                  |leader displacement - follower displacement|, 3D (m)\n"
    "  leader_force_N         leader's force sensor along x, world frame: the operator's push (N)\n"
    "  contact_force_N        follower's force sensor along x, world frame: its contact (N)\n"
    "  leader_cmd_vx_m_per_s  velocity along x of the latest command the leader had received (m/s)\n"
    "  leader_vx_m_per_s      leader TCP velocity along x as it reports it (m/s)\n"
    "  engaged                1 while the pair was engaged, else 0\n"
    "\n"
    "Exit status: 0 on success, 1 on a failure, 2 for bad arguments, 128+N when stopped by\n"
    "signal N (SIGINT, SIGTERM).\n";

// Never returns: it exits with status 2, so callers need no code after a call to it.
[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr, "tavrel_demo: %s\n%s", problem.c_str(), kUsage);
  std::exit(2);
}

// This build tree's folder of the demo: <build>/tools/demo.
std::string OwnFolder() {
  // readlink does not add a terminating NUL, so the buffer is zeroed, one byte is kept free, and
  // the path is built from the returned length n.
  char exe[4096] = {0};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return ".";
  const std::string path(exe, static_cast<size_t>(n));
  return path.substr(0, path.rfind('/'));
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The trace's name: the plot's with .csv for its extension.
std::string TraceBeside(const std::string& plot) {
  // Examples: `out/run.png` becomes `out/run.csv`, and in `dir/.rc` the dot right after the slash
  // is not an extension, so it gives `dir/.rc.csv`.
  const size_t slash = plot.rfind('/');
  const size_t dot = plot.rfind('.');
  const bool has_extension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  return (has_extension ? plot.substr(0, dot) : plot) + ".csv";
}

// Empty when the file at `path` can be written (its folder exists and takes
// a new file, or the file itself opens for writing), else why not. Nothing
// is created or truncated.
std::string Unwritable(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A bare name is checked in `.` and `/x` in `/`; any other path uses everything before its last
  // slash.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  if (stat(folder.c_str(), &st) != 0) return "no folder " + folder + " (" + std::strerror(errno) + ")";
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return path + " is a folder";
    // The file is opened without O_CREAT or O_TRUNC, so an existing file keeps its contents.
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return "cannot write " + path + " (" + std::strerror(errno) + ")";
    close(fd);
    return "";
  }
  // Permissions alone do not tell (root, read-only file systems): a probe
  // file is made and removed.
  std::string probe = (folder == "/" ? "" : folder) + "/.tavrel_demo_XXXXXX";
  // mkstemp replaces the XXXXXX in place inside probe, so the unlink below removes exactly the
  // file it created.
  const int fd = mkstemp(probe.data());
  if (fd < 0) return "cannot write into " + folder + " (" + std::strerror(errno) + ")";
  close(fd);
  unlink(probe.c_str());
  return "";
}

}  // namespace

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Arguments are handled in order, so a bad argument before --help exits with 2 before help is
    // printed.
    if (arg == "--help" || arg == "-h") {
      std::printf("%s%s", kUsage, kHelp);
      std::exit(0);
    }
    if (arg == "--stuck-follower") {
      o.stuck_follower = true;
      continue;
    }
    if (arg != "--seconds" && arg != "--simulator" && arg != "--plot") Usage("unknown argument " + arg);
    // Every remaining flag takes a value, and the value is consumed by advancing i past it.
    if (i + 1 >= argc) Usage(arg + " needs a value");
    const char* value = argv[++i];
    if (arg == "--seconds") {
      char* end = nullptr;
      // errno is cleared first, so an out-of-range value can be told apart by the ERANGE that
      // strtol sets.
      errno = 0;
      const long v = std::strtol(value, &end, 10);
      // This refuses no digits at all, trailing text such as `5s`, overflow, and anything outside
      // 2 to 600.
      if (end == value || *end != '\0' || errno != 0 || v < 2 || v > 600) {
        Usage("--seconds needs a whole number from 2 to 600");
      }
      o.seconds = static_cast<int>(v);
    } else if (arg == "--simulator") {
      o.simulator = value;
      if (o.simulator.empty()) Usage("--simulator needs a path");
    } else {
      o.plot = value;
      if (o.plot.empty()) Usage("--plot needs a file name");
    }
  }
  const std::string here = OwnFolder();
  const bool default_simulator = o.simulator.empty();
  // The default is a sibling folder of the demo's: for `<build>/tools/demo` it is
  // `<build>/tools/robot_sim/tavrel_robot_sim`.
  if (default_simulator) o.simulator = here.substr(0, here.rfind('/')) + "/robot_sim/tavrel_robot_sim";
  if (o.plot.empty()) o.plot = here + "/tavrel_demo.png";
  o.trace = TraceBeside(o.plot);

  struct stat st {};
  // The program must exist, be a regular file and be executable by this user.
  if (stat(o.simulator.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(o.simulator.c_str(), X_OK) != 0) {
    Usage("--simulator: no program at " + o.simulator +
          (default_simulator ? " (build the target tavrel_robot_sim, or give --simulator)" : ""));
  }
  // TraceBeside turns `x.csv` into `x.csv`, so the plot and the trace would be one file.
  if (EndsWith(o.plot, ".csv")) Usage("--plot: " + o.plot + " would be overwritten by the trace (" + o.trace + ")");
  for (const std::string& file : {o.plot, o.trace}) {
    const std::string problem = Unwritable(file);
    if (!problem.empty()) Usage("--plot: " + problem);
  }
  return o;
}

}  // namespace demo
}  // namespace tavrel
