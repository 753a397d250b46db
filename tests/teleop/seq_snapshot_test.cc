// The sequence-lock snapshot: nothing before the first publication, and a
// reader racing a publisher only ever gets whole publications.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "teleop/seq_snapshot.h"

namespace tavrel::qov_client {
namespace {

TEST(SeqSnapshot, ReadsNothingBeforeTheFirstPublication) {
  SeqSnapshot<4> snapshot;
  std::array<double, 4> out{7, 7, 7, 7};
  EXPECT_FALSE(snapshot.Read(out));
  EXPECT_EQ(out, (std::array<double, 4>{7, 7, 7, 7}));
  snapshot.Publish({1, 2, 3, 4});
  ASSERT_TRUE(snapshot.Read(out));
  EXPECT_EQ(out, (std::array<double, 4>{1, 2, 3, 4}));
}

TEST(SeqSnapshot, AReaderNeverSeesAHalfWrittenPublication) {
  SeqSnapshot<4> snapshot;
  const auto publication = [](double v) { return std::array<double, 4>{v, -v, 2 * v, v + 0.5}; };
  snapshot.Publish(publication(0));
  std::atomic<bool> reading{false}, done{false};
  std::thread publisher([&] {
    // On a loaded machine this thread could otherwise be done before the
    // reader has read once.
    while (!reading) std::this_thread::yield();
    for (int i = 1; i <= 200000; ++i) snapshot.Publish(publication(i));
    done = true;
  });
  long reads = 0, torn = 0, out_of_order = 0;
  double last = 0;
  reading = true;
  while (!done || reads == 0) {
    std::array<double, 4> s{};
    if (!snapshot.Read(s) || s != publication(s[0])) ++torn;
    if (s[0] < last) ++out_of_order;
    last = s[0];
    ++reads;
  }
  publisher.join();
  EXPECT_GT(reads, 0);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(out_of_order, 0);  // publications are seen in order
}

}  // namespace
}  // namespace tavrel::qov_client
