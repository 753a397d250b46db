// What links make a router hold of messages that come in fragments: a flood
// of never-finished ones on every link the router takes cannot make it hold
// more than its bound, and a client's own fragmented messages still get
// through.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zenoh/router_clients.h"
#include "zenoh/session/limits.h"

namespace {

using namespace zenoh_test;
namespace zd = zenoh::detail;

// Fragments of one message of `size` bytes on one channel, each in a batch
// of its own, the last one never sent.
std::vector<std::vector<uint8_t>> unfinished(bool reliable, size_t size, uint32_t first_sn) {
  constexpr size_t kPiece = 60000;
  static const std::vector<uint8_t> bytes(kPiece, 0xab);
  std::vector<std::vector<uint8_t>> out;
  uint32_t sn = first_sn;
  for (size_t sent = 0; sent < size; sent += kPiece) {
    wire::Fragment f;
    f.reliable = reliable;
    f.more = true;
    f.sn = sn++;
    f.first = sent == 0;
    f.payload = wire::Slice(bytes.data(), std::min(kPiece, size - sent));
    std::vector<uint8_t> buf;
    wire::Writer w(buf);
    const size_t mark = wire::BeginBatch(w);
    wire::Encode(w, f);
    wire::EndBatch(w, mark);
    out.push_back(std::move(buf));
  }
  return out;
}

// Every link the router program takes, from 16 addresses (8 each, their
// cap), but the two of a client pair linked first, sends on both channels
// a fragmented message just under the largest one taken, and never its
// end. The router holds at most its bound of such messages (the links
// holding the most are closed to stay within it) and stays under 300 MB;
// the pair meanwhile loses none of its samples, each followed now and then
// by a message of 400 KB that goes in fragments.
TEST(ZenohRouterReassembly, NeverFinishedMessagesOnEveryLinkStayWithinTheBound) {
  const int port = free_port();
  RouterProgram router(port);
  ASSERT_TRUE(router.serving());

  auto sub_session = open_session(client_connect(port, static_cast<int>(kLongLeaseMs)));
  Counter probes, small, large;
  const std::string big(400 * 1000, 'L');
  auto sub = sub_session.declare_subscriber(
      zenoh::KeyExpr("reassembly/data"),
      [&](const zenoh::Sample& s) {
        const std::string text = s.get_payload().as_string();
        if (text == big) large.add();
        else if (text == "counted") small.add();
        else probes.add();
      },
      zenoh::closures::none);
  auto pub_session = open_session(client_connect(port, static_cast<int>(kLongLeaseMs)));
  auto pub = blocking_publisher(pub_session, "reassembly/data");
  ASSERT_TRUE(wait_for_route(pub, probes));
  const double before_mib = router.peak_mib();

  std::atomic<int> sent_small{0}, sent_large{0};
  Repeater publisher(std::chrono::milliseconds(2), [&](int i) {
    pub.put(zenoh::Bytes("counted"));
    ++sent_small;
    if (i % 50 == 0) {
      pub.put(zenoh::Bytes(big));
      ++sent_large;
    }
  });

  // Linked first, all of them, then the flood, one link after another. A
  // sanitizer build, whose copies of the fragments are many times slower,
  // floods from fewer links, still more than twice the bound.
  const size_t links = kSlowBuild > 1 ? 40 : zd::kMaxLinks - 2;
  const size_t size = zd::kMaxReassembly - 64 * 1024;
  std::vector<std::unique_ptr<RawClient>> flood;
  for (size_t i = 0; i < links; ++i) {
    const std::string source = "127.0.3." + std::to_string(1 + i / zd::kMaxLinksPerAddress);
    flood.push_back(std::make_unique<RawClient>(port, source, static_cast<uint8_t>(i)));
    ASSERT_TRUE(flood.back()->ok()) << "link " << i;
  }
  for (auto& c : flood) {
    for (const bool reliable : {true, false}) {
      for (const auto& batch : unfinished(reliable, size, 0)) c->raw().send_raw(batch);
    }
  }
  // Whatever the router took in by now, it has handled: a flooder still
  // linked answers after its fragments.
  size_t open = 0;
  for (auto& c : flood) {
    if (!c->raw().hung_up() && c->synced(2000 * kSlowBuild)) ++open;
  }
  publisher.stop();
  const int small_sent = sent_small.load(), large_sent = sent_large.load();
  EXPECT_TRUE(small.wait_for_count(small_sent, kEventWaitMs * kSlowBuild))
      << small.get() << " of " << small_sent << " samples came";
  EXPECT_TRUE(large.wait_for_count(large_sent, kEventWaitMs * kSlowBuild))
      << large.get() << " of " << large_sent << " large samples came";
  EXPECT_EQ(small.get(), small_sent);
  EXPECT_EQ(large.get(), large_sent);

  const double peak_mb = router.peak_mib() * 1.048576;
  std::printf("%zu links sent %zu-byte unfinished messages on both channels, %zu of them still linked; the pair "
              "got %d samples and %d of 400 KB; router peak resident size %.0f MB (%.0f MB before the flood)\n",
              links, size, open, small.get(), large.get(), peak_mb, before_mib * 1.048576);
  // Many flooders were closed to keep the bound: what they held does not
  // fit in it.
  EXPECT_LT(open, links);
  EXPECT_NE(router.process().find("holds the most of unfinished fragmented messages", kEventWaitMs * kSlowBuild), "");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's shadow memory says nothing of the router's own.
  EXPECT_LT(peak_mb, 300.0);
#endif
}

}  // namespace
