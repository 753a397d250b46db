// A child program that dies of a signal or of a sanitizer report fails the
// test that started it, even when the test never asks how it ended: the
// simulator client and the zenoh tests' child helper both check.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/child_status.h"
#include "common/sim_process.h"
#include "zenoh/test_support.h"

namespace tavrel {
namespace test {
namespace {

// A stand-in for a child program: says READY, answers "ping" with END, and
// on "quit" (or SIGTERM) ends as `ending` says.
class FakeChild {
 public:
  explicit FakeChild(const std::string& ending) {
    char dir[] = "/tmp/tavrel-child-XXXXXX";
    if (mkdtemp(dir) == nullptr) throw std::runtime_error("no temporary folder");
    dir_ = dir;
    path_ = dir_ + "/child.sh";
    std::ofstream(path_) << "#!/bin/sh\n"
                            "ulimit -c 0\n"
                            "finish() { " << ending << "; }\n"
                            "trap finish TERM\n"
                            "echo READY\n"
                            "while read line; do\n"
                            "  case \"$line\" in ping) echo END ;; quit) finish ;; esac\n"
                            "done\n"
                            "finish\n";
    chmod(path_.c_str(), 0700);
  }
  ~FakeChild() {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

struct Ending {
  std::string what;
  std::string script;  // how the child ends
  std::string failure;  // "" when the end is a normal one
};

const std::vector<Ending>& Endings() {
  static const std::vector<Ending> endings = {
      {"a clean exit", "exit 0", ""},
      {"a sanitizer report", "exit " + std::to_string(kSanitizerExitStatus),
       "ended with a sanitizer report (exit status " + std::to_string(kSanitizerExitStatus) + ")"},
      {"a crash", "kill -SEGV $$", "ended by signal 11 (Segmentation fault)"},
      {"an abort", "kill -ABRT $$", "ended by signal 6 (Aborted)"},
  };
  return endings;
}

TEST(ChildEnd, ASimulatorThatDiedFailsTheTestThatStartedIt) {
  for (const Ending& e : Endings()) {
    FakeChild child(e.script);
    SimOptions options;
    options.program = child.path();
    auto run = [&] {
      SimProcess sim({"Kappa2-X1"}, options);
      EXPECT_TRUE(sim.Command("ping").empty());
    };
    if (e.failure.empty()) {
      run();
    } else {
      EXPECT_NONFATAL_FAILURE(run(), child.path() + " " + e.failure);
    }
  }
  // Ended on purpose: the test's own doing, nothing to report.
  FakeChild child("exit 66");
  SimOptions options;
  options.program = child.path();
  SimProcess sim({"Kappa2-X1"}, options);
  sim.Kill9();
}

TEST(ChildEnd, AChildProcessThatDiedFailsTheTestThatStartedIt) {
  for (const Ending& e : Endings()) {
    FakeChild child(e.script);
    auto run = [&] {
      zenoh_test::ChildProcess process({child.path()});
      EXPECT_EQ(process.read_line(10000), "READY") << e.what;
    };
    if (e.failure.empty()) {
      run();
    } else {
      EXPECT_NONFATAL_FAILURE(run(), child.path() + " " + e.failure);
    }
  }
}

TEST(ChildEnd, AChildEndedBySigtermIsNoFailureButAReportOnItsWayOutIs) {
  {
    FakeChild child("trap - TERM; kill -TERM $$");  // the default action: ended by the signal
    zenoh_test::ChildProcess process({child.path()});
    ASSERT_EQ(process.read_line(10000), "READY");
    EXPECT_EQ(process.terminate(10000), -1);
  }
  FakeChild child("exit " + std::to_string(kSanitizerExitStatus));
  zenoh_test::ChildProcess process({child.path()});
  ASSERT_EQ(process.read_line(10000), "READY");
  int status = 0;
  EXPECT_NONFATAL_FAILURE(status = process.terminate(10000), "ended with a sanitizer report");
  EXPECT_EQ(status, kSanitizerExitStatus);
  process.kill_now();  // reaped already: nothing happens
}

}  // namespace
}  // namespace test
}  // namespace tavrel
