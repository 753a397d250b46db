// The simulator client every test, benchmark and the demo use: it answers in
// step, fails quickly with a reason, and never leaves a simulator running.
#include "common/sim_process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

#include "common/expect.h"
#include "common/wait.h"

namespace tavrel {
namespace test {
namespace {

// Nothing runs under `pid` any more (a zombie left for a reaper counts as gone).
bool ProcessGone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const size_t name_end = line.rfind(')');
  return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'Z';
}

TEST(SimProcess, AnswersInStepAndRefusesWithTheSimulatorsReason) {
  SimProcess sim({UniqueSerial("KIT")});
  EXPECT_TRUE(sim.Command("ping").empty());
  ExpectThrowText<std::runtime_error>([&] { sim.Command("Kappa2-NOSUCH1 ready"); },
                                      "simulator: ERR unknown serial Kappa2-NOSUCH1 (for: Kappa2-NOSUCH1 ready)");
  EXPECT_TRUE(sim.Command("ping").empty()) << "a refusal leaves the channel in step";
  sim.Pause();
  sim.Resume();
  EXPECT_TRUE(sim.Command("ping").empty()) << "a thawed simulator answers again";
  EXPECT_EQ(sim.End(), "") << "it leaves by itself with status 0";
  ExpectThrowText<std::runtime_error>([&] { sim.Command("ping"); }, "simulator: gone (command: ping)");
}

TEST(SimProcess, ASilentSimulatorFailsTheCommandInTimeAndIsEnded) {
  SimOptions options;
  options.answer_timeout = std::chrono::milliseconds(300);
  SimProcess sim({UniqueSerial("KIT")}, options);
  const pid_t pid = sim.pid();
  sim.Pause();
  ExpectThrowText<std::runtime_error>([&] { sim.Command("ping"); },
                                      "simulator: no answer within 300 ms to: ping (ended it)");
  EXPECT_EQ(sim.pid(), -1);
  EXPECT_TRUE(ProcessGone(pid));
  // So its late answer can never be taken for the next command's.
  ExpectThrowText<std::runtime_error>([&] { sim.Command("ping"); }, "simulator: gone (command: ping)");
}

TEST(SimProcess, KilledSimulatorFailsTheNextCommand) {
  SimProcess sim({UniqueSerial("KIT")});
  const pid_t pid = sim.pid();
  sim.Kill9();
  EXPECT_TRUE(ProcessGone(pid));
  ExpectThrowText<std::runtime_error>([&] { sim.Command("ping"); }, "simulator: gone (command: ping)");
  EXPECT_EQ(sim.End(), "");
}

TEST(SimProcess, AProgramThatDoesNotStartIsNamed) {
  struct Case {
    std::string program;
    std::string error;
  };
  const Case cases[] = {
      {"/nonexistent/tavrel_robot_sim",
       "simulator: not found at /nonexistent/tavrel_robot_sim (build the target tavrel_robot_sim)"},
      {"/bin/true", "simulator: ended before it was ready (/bin/true)"},
      {"/bin/echo", "simulator: did not start: --serial Kappa2-X1 --whitelist lo"},
  };
  for (const Case& c : cases) {
    SimOptions options;
    options.program = c.program;
    ExpectThrowText<std::runtime_error>([&] { SimProcess sim({"Kappa2-X1"}, options); }, c.error);
  }
}

// A test process that crashes or is killed by the ctest time-out runs no
// destructor; its simulator must go with it, even one too stuck to notice
// its input has closed (a frozen one here).
TEST(SimProcess, NoSimulatorOutlivesACallerThatDied) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    close(fds[0]);
    pid_t sim_pid = -1;
    try {
      auto* sim = new SimProcess({UniqueSerial("KIT")});  // never ended
      sim->Pause();
      sim_pid = sim->pid();
    } catch (...) {
    }
    (void)!write(fds[1], &sim_pid, sizeof(sim_pid));
    _exit(0);
  }
  close(fds[1]);
  pid_t sim_pid = -1;
  const ssize_t n = read(fds[0], &sim_pid, sizeof(sim_pid));
  close(fds[0]);
  waitpid(caller, nullptr, 0);
  ASSERT_EQ(n, static_cast<ssize_t>(sizeof(sim_pid)));
  ASSERT_GT(sim_pid, 0) << "the simulator did not start in the caller";
  const bool gone = WaitFor([&] { return ProcessGone(sim_pid); });
  EXPECT_TRUE(gone) << "simulator " << sim_pid << " outlived its caller";
  if (!gone) kill(sim_pid, SIGKILL);
}

}  // namespace
}  // namespace test
}  // namespace tavrel
