// Test main for every test program. GoogleTest marks each test of a suite
// whose SetUpTestSuite failed as skipped, and ctest counts skipped tests as
// not run rather than failed; this main turns them into failures so a broken
// fixture (a simulator that did not start, say) can never pass CI quietly.
#include <gtest/gtest.h>

namespace {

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
  return RUN_ALL_TESTS();
}
