// Transparent Cartesian teleoperation of one leader/follower pair on the
// local network: the operator moves the leader, the follower reproduces the
// motion and the contact forces it meets are fed back to the leader.
//
//   transparent_lan_teleop --leader Kappa2-123456 --follower Kappa2-654321 [--seconds 60]
//       [--interface 192.168.2.10 ...] [--feedback 1.0] [--no-ft-zeroing]
//
// The robots must be powered, their emergency stops released and in
// automatic mode, and nothing may touch them while their force-torque
// sensors are zeroed at start. Ctrl-C stops the teleoperation early; the
// robots then hold their pose. Needs root or real-time limits (the 1 ms loop
// runs with SCHED_FIFO and locked memory). Exit status 0 when the time ran
// out or Ctrl-C came, 1 when the teleoperation stopped by itself or failed,
// 2 for bad arguments.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <tavrel/qov/data.h>
#include <tavrel/qov/transparent_lan.h>

namespace {

std::atomic<bool> g_interrupted{false};

extern "C" void OnSignal(int) { g_interrupted.store(true); }

struct Args {
  std::string leader, follower;
  std::vector<std::string> interfaces;  // IPv4 addresses; empty: every interface
  double seconds = 60.0;
  double feedback = 1.0;
  bool zero_ft = true;
};

[[noreturn]] void Usage(const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "transparent_lan_teleop: %s\n", problem.c_str());
  std::fprintf(stderr,
               "usage: transparent_lan_teleop --leader SN --follower SN [--seconds S] [--interface IPV4 ...] "
               "[--feedback F] [--no-ft-zeroing]\n");
  std::exit(2);
}

double Number(const char* text, const char* option) {
  char* end = nullptr;
  const double v = std::strtod(text, &end);
  if (end == text || *end != '\0') Usage(std::string(option) + " needs a number");
  return v;
}

Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--no-ft-zeroing") {
      a.zero_ft = false;
      continue;
    }
    if (i + 1 >= argc) Usage(opt == "--help" ? "" : opt + " needs a value");
    const char* value = argv[++i];
    if (opt == "--leader") {
      a.leader = value;
    } else if (opt == "--follower") {
      a.follower = value;
    } else if (opt == "--interface") {
      a.interfaces.push_back(value);
    } else if (opt == "--seconds") {
      a.seconds = Number(value, "--seconds");
      if (!(a.seconds > 0.0 && a.seconds <= 86400.0)) Usage("--seconds must be above 0 and at most 86400");
    } else if (opt == "--feedback") {
      a.feedback = Number(value, "--feedback");  // the library checks its range
    } else {
      Usage("unknown option " + opt);
    }
  }
  if (a.leader.empty() || a.follower.empty()) Usage("--leader and --follower are needed");
  return a;
}

void Show(const tavrel::qov::TeleopStatus& status) {
  const tavrel::qov::TeleopIssue& issue = status.primary;
  const std::string text =
      issue.code == tavrel::qov::TeleopIssueCode::NONE ? "ok" : issue.title + ": " + issue.suggestion;
  std::printf("engaged=%d restricted=%d %s\n", status.engaged ? 1 : 0, status.motion_restricted ? 1 : 0,
              text.c_str());
  std::fflush(stdout);
}

int Run(const Args& args) {
  using Clock = std::chrono::steady_clock;
  std::printf("connecting to %s (leader) and %s (follower)\n", args.leader.c_str(), args.follower.c_str());
  std::fflush(stdout);
  tavrel::qov::TransparentCartesianTeleopLAN teleop({{args.leader, args.follower}}, args.interfaces);
  teleop.Init(true, args.zero_ft ? tavrel::qov::ZeroFTSensor::Enable : tavrel::qov::ZeroFTSensor::Disable);
  teleop.SetWrenchFeedbackScalingFactor(0, args.feedback);
  teleop.Start();
  teleop.Engage(0, true);
  std::printf("teleoperation engaged\n");
  std::fflush(stdout);

  int status = 0;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(args.seconds));
  auto next_report = Clock::now();
  while (Clock::now() < deadline) {
    if (g_interrupted.load()) {
      std::printf("interrupted\n");
      break;
    }
    if (teleop.stopped(0) || teleop.any_fault()) {
      std::printf("teleoperation stopped by itself:\n");
      Show(teleop.GetTeleopStatus(0));
      status = 1;
      break;
    }
    if (Clock::now() >= next_report) {
      Show(teleop.GetTeleopStatus(0));
      next_report += std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!teleop.stopped(0)) teleop.Engage(0, false);
  teleop.Stop();
  std::printf("robots holding their pose; done\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = Parse(argc, argv);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  try {
    return Run(args);
  } catch (const std::exception& e) {
    // The object's destructor has stopped the pair and its tasks by now.
    std::fprintf(stderr, "transparent_lan_teleop: %s\n", e.what());
    return 1;
  }
}
