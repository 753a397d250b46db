// Test main for every test program. GoogleTest marks each test of a suite
// whose SetUpTestSuite failed as skipped, and ctest counts skipped tests as
// not run rather than failed; this main turns them into failures so a broken
// fixture (a simulator that did not start, say) can never pass CI quietly.
// Likewise a child program (a simulator, a peer) that died of a signal or of a
// sanitizer report fails the test that started it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "common/child_status.h"

namespace {

// True while the tests run; a child helper that outlives them (a suite's
// static one) is ended during the program's exit, when no test can fail.
std::atomic<bool> g_tests_running{false};

// A child program that died under a test fails that test; after the tests,
// the whole program.
void FailOnChildEnd(const std::string& what) {
  if (g_tests_running.load()) {
    ADD_FAILURE() << what;
    return;
  }
  std::fprintf(stderr, "child program: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

class SuiteSetUpFailureIsAFailure : public ::testing::EmptyTestEventListener {
 public:
  void OnTestEnd(const ::testing::TestInfo& info) override {
    const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
    if (info.result()->Skipped() && suite != nullptr && suite->ad_hoc_test_result().Failed()) {
      ADD_FAILURE() << "the test suite's set-up failed, so this test did not run";
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // End events reach listeners in reverse order: appended after the printer,
  // ours runs first, so the printer already reports the failure.
  ::testing::UnitTest::GetInstance()->listeners().Append(new SuiteSetUpFailureIsAFailure);
  tavrel::test::SetChildEndHandler(&FailOnChildEnd);
  g_tests_running.store(true);
  const int result = RUN_ALL_TESTS();
  g_tests_running.store(false);
  // A filter that selects nothing (a renamed suite, say) would pass quietly.
  if (result == 0 && !GTEST_FLAG_GET(list_tests) && ::testing::UnitTest::GetInstance()->test_to_run_count() == 0) {
    std::fprintf(stderr, "no test matches the filter \"%s\"\n", GTEST_FLAG_GET(filter).c_str());
    return 1;
  }
  return result;
}
