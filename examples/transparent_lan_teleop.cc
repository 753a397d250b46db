// Transparent Cartesian teleoperation of one leader/follower pair on the
// local network: the operator moves the leader, the follower reproduces the
// motion and the contact forces it meets are fed back to the leader.
//
//   transparent_lan_teleop --leader Kappa2-123456 --follower Kappa2-654321 [--seconds 60]
//       [--interface 192.168.2.10 ...] [--feedback 1.0] [--no-ft-zeroing]
//
// The robots must be powered, their emergency stops released and in
// automatic mode, and nothing may touch them while their force-torque
// sensors are zeroed at start. The arguments are checked before anything
// connects. Needs root or real-time limits (the 1 ms loop runs with
// SCHED_FIFO and locked memory).
//
// Ctrl-C (SIGINT) or SIGTERM stops the run in any step: nothing more is
// enabled, zeroed, started or engaged, robots already prepared are stopped
// and hold their pose, and one line says the run was interrupted. Init is
// stopped between its steps (its waits for the robots end at once); a
// connection under way finishes first.
//
// Exit status: 0 when the time ran out; 1 when the teleoperation could not
// start, stopped by itself or the robots could not be stopped; 2 for bad
// arguments (0 for --help); 128 + the signal's number when interrupted (130
// for SIGINT, 143 for SIGTERM).
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tavrel/qov/data.h>
#include <tavrel/qov/transparent_lan.h>

namespace {

// SIGINT and SIGTERM stay blocked in every thread (the library's threads
// inherit the mask from main) and are taken between the steps. A handler
// would run on whichever thread the kernel picks, possibly a library thread
// that a loaded machine runs late, so a step could begin after the signal.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The first stop request's signal number, 0 before one. Taken by the main
// thread, or during Init by the thread that watches for it (one at a time).
std::atomic<int> g_stop_signal{0};

// Whether a stop was asked for, waiting up to `wait` for one. Later signals
// stay pending: the first one decides the exit status.
bool StopRequested(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
  if (g_stop_signal.load() != 0) return true;
  const sigset_t set = StopSignals();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(wait);
  const timespec timeout{static_cast<time_t>(s.count()),
                         static_cast<long>(std::chrono::nanoseconds(wait - s).count())};
  const int taken = sigtimedwait(&set, nullptr, &timeout);
  if (taken > 0) g_stop_signal.store(taken);
  return g_stop_signal.load() != 0;
}

int InterruptedStatus() { return 128 + g_stop_signal.load(); }

// One line, the first time only.
void SayInterrupted(const char* what_follows) {
  static std::atomic<bool> said{false};
  if (said.exchange(true)) return;
  std::printf("interrupted by %s: %s\n", g_stop_signal.load() == SIGTERM ? "SIGTERM" : "SIGINT", what_follows);
  std::fflush(stdout);
}

struct Args {
  std::string leader, follower;
  std::vector<std::string> interfaces;  // IPv4 addresses; empty: every interface
  double seconds = 60.0;
  double feedback = 1.0;
  bool zero_ft = true;
};

const char kUsage[] =
    "usage: transparent_lan_teleop --leader SN --follower SN [--seconds S] [--interface IPV4 ...] "
    "[--feedback F] [--no-ft-zeroing]\n";

[[noreturn]] void Usage(const std::string& problem) {
  std::fprintf(stderr, "transparent_lan_teleop: %s\n%s", problem.c_str(), kUsage);
  std::exit(2);
}

[[noreturn]] void Help() {
  std::printf(
      "%s\n"
      "Transparent Cartesian teleoperation of one leader/follower pair on the local network.\n\n"
      "  --leader SN        serial number of the leader robot (<model>-<number>, e.g. Kappa2-123456)\n"
      "  --follower SN      serial number of the follower robot\n"
      "  --seconds S        how long to teleoperate, above 0 and at most 86400 (default 60)\n"
      "  --interface IPV4   IPv4 address of a network interface to reach the robots on (repeatable;\n"
      "                     default: every interface; 127.0.0.1 for the simulator on this computer)\n"
      "  --feedback F       wrench feedback scale, 0 to %g (1: full transparency; default 1)\n"
      "  --no-ft-zeroing    skip zeroing the force-torque sensors at start\n"
      "  --help             this text\n\n"
      "Ctrl-C or SIGTERM stops the robots at any step. Exit status: 0 when the time ran out, 1 on a\n"
      "failure, 2 for bad arguments, 128 + the signal's number when interrupted (130, 143).\n",
      kUsage, tavrel::qov::kMaxWrenchFeedbackScale);
  std::exit(0);
}

double Number(const char* text, const char* option) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0') Usage(std::string(option) + " needs a number, not '" + text + "'");
  return v;
}

// <model>-<number> (the robot client also takes "_"), letters and digits on
// both sides: what the robot client can look up at all.
bool IsSerialNumber(const std::string& text) {
  const size_t sep = text.find_first_of("-_");
  if (sep == std::string::npos || sep == 0 || sep + 1 == text.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (i != sep && !std::isalnum(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// The robot client reads "_" as "-": both spellings name one robot.
std::string SameRobotForm(std::string serial) {
  for (char& c : serial) {
    if (c == '_') c = '-';
  }
  return serial;
}

// Dotted decimal without leading zeros, as the teleoperation classes take it.
bool IsIpv4Address(const std::string& text) {
  in_addr address{};
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) Help();
  }
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--no-ft-zeroing") {
      a.zero_ft = false;
      continue;
    }
    if (opt != "--leader" && opt != "--follower" && opt != "--interface" && opt != "--seconds" &&
        opt != "--feedback") {
      Usage("unknown option " + opt);
    }
    if (i + 1 >= argc) Usage(opt + " needs a value");
    const char* value = argv[++i];
    if (opt == "--leader" || opt == "--follower") {
      if (!IsSerialNumber(value)) {
        Usage(opt + " '" + value + "' is not a robot serial number (<model>-<number>, e.g. Kappa2-123456)");
      }
      (opt == "--leader" ? a.leader : a.follower) = value;
    } else if (opt == "--interface") {
      if (!IsIpv4Address(value)) {
        Usage(std::string("--interface takes the IPv4 address of a network interface (e.g. 127.0.0.1), not '") +
              value + "'");
      }
      a.interfaces.push_back(value);
    } else if (opt == "--seconds") {
      a.seconds = Number(value, "--seconds");
      if (!(a.seconds > 0.0 && a.seconds <= 86400.0)) Usage("--seconds must be above 0 and at most 86400");
    } else {
      a.feedback = Number(value, "--feedback");
      if (!(a.feedback >= 0.0 && a.feedback <= tavrel::qov::kMaxWrenchFeedbackScale)) {
        char text[64];
        std::snprintf(text, sizeof(text), "--feedback must be from 0 to %g", tavrel::qov::kMaxWrenchFeedbackScale);
        Usage(text);
      }
    }
  }
  if (a.leader.empty() || a.follower.empty()) Usage("--leader and --follower are needed");
  if (SameRobotForm(a.leader) == SameRobotForm(a.follower)) Usage("--leader and --follower name the same robot");
  return a;
}

// Where the robots were looked for, and how to look elsewhere: the library's
// connection checklist cannot know the whitelist came from the command line.
void SayWhereSearched(const std::vector<std::string>& interfaces) {
  if (interfaces.empty()) {
    std::fprintf(stderr,
                 "transparent_lan_teleop: searched on every interface (no --interface given); to search given "
                 "ones, name each by its IPv4 address with --interface (127.0.0.1 for the simulator on this "
                 "computer)\n");
    return;
  }
  std::string list;
  for (const std::string& address : interfaces) list += (list.empty() ? "" : ", ") + address;
  std::fprintf(stderr,
               "transparent_lan_teleop: searched on the interfaces %s only (--interface); name the interface "
               "that reaches the robots with --interface, or leave --interface out to search every interface\n",
               list.c_str());
}

void Show(const tavrel::qov::TeleopStatus& status) {
  const tavrel::qov::TeleopIssue& issue = status.primary;
  const std::string text =
      issue.code == tavrel::qov::TeleopIssueCode::NONE ? "ok" : issue.title + ": " + issue.suggestion;
  std::printf("engaged=%d restricted=%d %s\n", status.engaged ? 1 : 0, status.motion_restricted ? 1 : 0,
              text.c_str());
  std::fflush(stdout);
}

// Until the time runs out (0), the pair stops by itself (1) or a stop is asked for (0).
int Teleoperate(tavrel::qov::TransparentCartesianTeleopLAN& teleop, double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto next_report = Clock::now();
  while (Clock::now() < deadline && !StopRequested()) {
    if (teleop.stopped(0) || teleop.any_fault()) {
      std::printf("teleoperation stopped by itself:\n");
      Show(teleop.GetTeleopStatus(0));
      return 1;
    }
    if (Clock::now() >= next_report) {
      Show(teleop.GetTeleopStatus(0));
      next_report += std::chrono::seconds(1);
    }
    if (StopRequested(std::chrono::milliseconds(50))) break;
  }
  return 0;
}

// Init, while a second thread takes a stop request and hands it to the
// library: its Stop, safe beside Init, ends Init before the next step. An
// Init ended so has failed for the stop, which the caller then carries out
// as for any other step.
void InitUnlessStopped(tavrel::qov::TransparentCartesianTeleopLAN& teleop, tavrel::qov::ZeroFTSensor zeroing) {
  std::atomic<bool> init_over{false};
  std::thread watcher([&] {
    while (!init_over.load()) {
      if (!StopRequested(std::chrono::milliseconds(50))) continue;
      SayInterrupted("stopping the robots");
      try {
        teleop.Stop();
      } catch (const std::exception&) {
        // The caller's own Stop meets the same error and reports it.
      }
      return;
    }
  });
  std::exception_ptr init_error;
  try {
    teleop.Init(true, zeroing);
  } catch (...) {
    init_error = std::current_exception();
  }
  init_over.store(true);
  watcher.join();
  // Ended by the stop, Init fails in its own words: the stop is the reason.
  if (init_error && !StopRequested()) std::rethrow_exception(init_error);
}

int Run(const Args& args) {
  std::printf("connecting to %s (leader) and %s (follower)\n", args.leader.c_str(), args.follower.c_str());
  std::fflush(stdout);
  tavrel::qov::TransparentCartesianTeleopLAN teleop({{args.leader, args.follower}}, args.interfaces);
  if (StopRequested()) {
    SayInterrupted("nothing was enabled");
    return InterruptedStatus();
  }

  int status = 0;
  // A stop request is honoured before each step, and within Init.
  const std::function<void()> steps[] = {
      [&] {
        InitUnlessStopped(teleop,
                          args.zero_ft ? tavrel::qov::ZeroFTSensor::Enable : tavrel::qov::ZeroFTSensor::Disable);
      },
      [&] { teleop.SetWrenchFeedbackScalingFactor(0, args.feedback); },
      [&] { teleop.Start(); },
      [&] {
        teleop.Engage(0, true);
        std::printf("teleoperation engaged\n");
        std::fflush(stdout);
      },
      [&] { status = Teleoperate(teleop, args.seconds); },
  };
  for (const auto& step : steps) {
    if (StopRequested()) break;
    step();
  }
  // A pair that stopped by itself is the news, whatever came after.
  const bool said = status == 0 && StopRequested();
  if (said) SayInterrupted("stopping the robots");
  if (!teleop.stopped(0)) teleop.Engage(0, false);
  teleop.Stop();
  std::printf("robots holding their pose; done\n");
  if (status != 0 || !StopRequested()) return status;
  if (!said) SayInterrupted("the robots were stopping already");
  return InterruptedStatus();
}

}  // namespace

int main(int argc, char** argv) {
  BlockStopSignals();  // before anything starts a thread
  const Args args = Parse(argc, argv);
  try {
    return Run(args);
  } catch (const std::exception& e) {
    // The object's destructor has stopped the pair and its tasks by now.
    std::fprintf(stderr, "transparent_lan_teleop: %s\n", e.what());
    if (std::strstr(e.what(), "] Failed to connect to [") != nullptr) SayWhereSearched(args.interfaces);
    return 1;
  }
}
