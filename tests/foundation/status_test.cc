/*
 * Tests the general status category: which codes it names, that made statuses all point at one
 * category object, how Ok and Failure classify each state, and that the category's address is the
 * same on every thread. The checks go through the free functions _MakeZelState, _ZelIsOk and
 * _ZelIsFailure.
 */
#include "tavrel/base/status.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Only the exact codes 100000, 200000, 300000 and 400000 have names. Neighbours such as 100001 or
// 250000, and codes 0 and -100000, all read as unrecognized.
TEST(ZelStatus, CategoryNamesEveryKnownCodeAndOnlyThose) {
  const ZelStateCategory& category = ZelGeneralStateCategory();
  EXPECT_STREQ(category.name(), "General");
  struct Case {
    int code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {100000, "OK"},           {200000, "Warning"},        {300000, "Fault"},
      {400000, "Critical fault"}, {0, "(unrecognized)"},    {250000, "(unrecognized)"},
      {-100000, "(unrecognized)"}, {100001, "(unrecognized)"},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(category.message(c.code), c.text) << "code " << c.code;
  }
}

TEST(ZelStatus, MadeStatusesShareTheOneCategory) {
  const ZelSt a = _MakeZelState(kZelFault);
  const ZelSt b = _MakeZelState(kZelFault);
  EXPECT_EQ(a.code, 300000);
  EXPECT_EQ(a.code, b.code);
  EXPECT_EQ(a.category, b.category);
  EXPECT_EQ(a.category, &ZelGeneralStateCategory());
  EXPECT_STREQ(a.category->message(a.code), "Fault");
}

// A warning (200000) is neither ok nor a failure. Only fault and critical fault count as failures.
TEST(ZelStatus, WarningPassesFailureTestButNotOkTest) {
  struct Case {
    ZelGeneralState state;
    bool ok;
    bool failure;
  };
  const std::vector<Case> cases = {
      {kZelOk, true, false},
      {kZelWarning, false, false},
      {kZelFault, false, true},
      {kZelCriticalFault, false, true},
  };
  for (const Case& c : cases) {
    const ZelSt st = _MakeZelState(c.state);
    EXPECT_EQ(_ZelIsOk(st), c.ok) << st.code;
    EXPECT_EQ(_ZelIsFailure(st), c.failure) << st.code;
  }
}

// Each of 16 threads takes the category's address at the same time, and every address must equal
// the first one.
TEST(ZelStatus, ConcurrentFirstUseYieldsOneObject) {
  std::vector<const ZelStateCategory*> seen(16, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = &ZelGeneralStateCategory(); });
  }
  for (auto& t : threads) t.join();
  for (const auto* p : seen) EXPECT_EQ(p, seen[0]);
}

}  // namespace
