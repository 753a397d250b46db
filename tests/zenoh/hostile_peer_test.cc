// Peers that are hostile, broken or merely slow: handshake fields that
// would make the session spin or fail every send, links that idle or drip
// bytes to hold their slots, connection floods, and a host that runs out of
// threads. Attacks are bounded in count and time, on loopback.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/capture.h"
#include "zenoh/raw_peer.h"
#include "zenoh/test_support.h"

namespace {

using namespace zenoh_test;

// Link warnings come at most once a second per cause; over `took` that
// allows this many lines (the causes of log_limit.h, one more second for
// the windows a span cuts across).
size_t allowed_lines(std::chrono::steady_clock::duration took) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(took).count();
  return 6 * static_cast<size_t>(seconds + 2);
}

size_t lines_with(const tavrel::test::LogCapture& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& l : log.Lines()) n += l.find(text) != std::string::npos;
  return n;
}

bool is_close(const wire::TransportMessage& m, uint8_t reason) {
  auto* c = std::get_if<wire::Close>(&m);
  return c && c->reason == reason;
}

// A batch size too small for a fragment header and some data would leave
// every send failing, or the fragmenting loop queueing empty fragments
// without end. The handshake refuses it, whichever side announces it.
TEST(ZenohHandshakeLimits, BatchSizeBelowTheFloorIsRefusedBothWays) {
  struct Case {
    uint16_t batch_size;
    bool accepted;
  };
  const Case cases[] = {{0, false}, {5, false}, {127, false}, {128, true}, {2048, true}};

  // The session accepts the link (and has declarations to send on it).
  int port = free_port();
  auto session = open_session(peer_listen(port));
  auto sub = session.declare_subscriber(zenoh::KeyExpr("test/floor/" + std::string(300, 'k')),
                                        [](const zenoh::Sample&) {}, zenoh::closures::none);
  uint8_t id = 0x10;
  for (const Case& c : cases) {
    RawPeer raw(port);
    raw.send_raw(init_syn_bytes(wire::WhatAmI::kPeer, id++, c.batch_size));
    std::vector<uint8_t> hold;
    wire::TransportMessage msg;
    if (c.accepted) {
      ASSERT_TRUE(raw.recv_msg(msg, hold)) << c.batch_size;
      auto* ack = std::get_if<wire::InitAck>(&msg);
      ASSERT_NE(ack, nullptr) << c.batch_size;
      EXPECT_EQ(ack->batch_size, c.batch_size);
    } else {
      const bool answered = raw.recv_msg(msg, hold);
      EXPECT_TRUE(!answered || is_close(msg, wire::close_reason::kInvalid)) << c.batch_size;
      EXPECT_TRUE(raw.closed_by_peer()) << c.batch_size;
    }
  }
  EXPECT_EQ(zenoh::detail::session_link_count(session), 0u) << "no handshake was completed";

  // The session opens the link; the raw listener answers with the size.
  RawListener listener;
  auto text = "{ mode: 'peer', connect: { endpoints: ['" + endpoint(listener.port()) +
              "'], timeout_ms: 500, retry: { period_init_ms: 50, period_max_ms: 100 } } }";
  OpenInBackground opener(text);
  for (const Case& c : cases) {
    auto raw = listener.accept();
    ASSERT_TRUE(raw) << c.batch_size;
    std::vector<uint8_t> hold;
    wire::TransportMessage msg;
    ASSERT_TRUE(raw->recv_msg(msg, hold)) << c.batch_size;
    ASSERT_TRUE(std::holds_alternative<wire::InitSyn>(msg));
    wire::InitAck ack;
    ack.zid = test_zid(0x33, id++);
    ack.batch_size = c.batch_size;
    ack.patch = 1;
    raw->send_msg(ack);
    ASSERT_TRUE(raw->recv_msg(msg, hold)) << c.batch_size;
    if (c.accepted) {
      EXPECT_TRUE(std::holds_alternative<wire::OpenSyn>(msg)) << c.batch_size;
    } else {
      EXPECT_TRUE(is_close(msg, wire::close_reason::kInvalid)) << c.batch_size;
    }
  }
}

// The negotiated batch size counts the two length bytes; a message too
// large for one batch travels as fragments that each carry part of it.
TEST(ZenohHandshakeLimits, BatchesStayWithinTheBatchSizeIncludingItsPrefix) {
  int port = free_port();
  auto session = open_session(peer_listen(port));
  for (uint16_t batch_size : {uint16_t{128}, uint16_t{2048}}) {
    RawPeer raw(port);
    ASSERT_TRUE(raw.handshake(init_syn_bytes(wire::WhatAmI::kPeer, static_cast<uint8_t>(batch_size >> 4), batch_size)));
    ASSERT_TRUE(raw.skip_startup_declarations());
    wire::Declare d;
    d.body = wire::DeclareSubscriber{1, wire::WireExpr{0, "test/batch/**", false}};
    raw.send_net(d);
    // Payload sizes around the batch size, and one that needs many fragments.
    std::vector<size_t> sizes;
    for (size_t n = batch_size - 40u; n < batch_size + 8u; ++n) sizes.push_back(n);
    sizes.push_back(5000);
    zenoh::Session::PublisherOptions opts;
    opts.congestion_control = zenoh::Z_CONGESTION_CONTROL_BLOCK;
    auto pub = session.declare_publisher(zenoh::KeyExpr("test/batch/x"), std::move(opts));
    // The subscriber reaches the session before the first put.
    bool probed = false;
    for (int i = 0; i < 60 && !probed; ++i) {
      pub.put(zenoh::Bytes("probe"));
      probed = raw.until([](const wire::NetworkMessage& nm) { return std::holds_alternative<wire::Push>(nm); }, 50);
    }
    ASSERT_TRUE(probed);
    std::vector<uint8_t> hold;
    while (raw.recv_batch(hold, 200)) {
    }
    for (size_t n : sizes) pub.put(zenoh::Bytes(std::vector<uint8_t>(n, 7)));
    std::vector<size_t> delivered;
    std::vector<uint8_t> message;  // fragments gathered so far
    while (delivered.size() < sizes.size() && raw.recv_batch(hold, 3000)) {
      ASSERT_LE(hold.size() + wire::kBatchPrefixSize, batch_size);
      wire::Reader r(hold.data(), hold.size());
      wire::TransportMessage msg;
      ASSERT_TRUE(wire::Decode(r, msg)) << r.error();
      const wire::Push* push = nullptr;
      wire::NetworkMessage whole;
      if (auto* f = std::get_if<wire::Frame>(&msg)) {
        if (!f->messages.empty()) push = std::get_if<wire::Push>(&f->messages[0]);
      } else if (auto* frag = std::get_if<wire::Fragment>(&msg)) {
        ASSERT_GT(frag->payload.size, 0u) << "a fragment without data";
        message.insert(message.end(), frag->payload.begin(), frag->payload.end());
        if (frag->more) continue;
        wire::Reader mr(message.data(), message.size());
        ASSERT_TRUE(wire::Decode(mr, whole)) << mr.error();
        push = std::get_if<wire::Push>(&whole);
      }
      if (push) delivered.push_back(std::get<wire::Put>(push->body).payload.size);
      if (!std::holds_alternative<wire::KeepAlive>(msg)) message.clear();
    }
    EXPECT_EQ(delivered, sizes) << "batch size " << batch_size;
  }
}

// A peer cannot impose a lease longer than ours, and bytes that never make
// a whole batch do not show it alive: silent or dripping links expire on our
// lease, while a peer sending keep-alives keeps its link.
TEST(ZenohLiveness, IdleAndDrippingLinksExpireOnOurLease) {
  int port = free_port();
  // A lease far longer than the keep-alives' period: a loaded machine may
  // hold this thread back for a while between two of them.
  auto session = open_session(peer_listen(port, 3000));
  RawPeer silent(port), dripping(port), alive(port);
  const uint64_t a_day = 24ull * 3600 * 1000;
  ASSERT_TRUE(silent.handshake(init_syn_bytes(wire::WhatAmI::kPeer, 1), nullptr, 0, a_day));
  ASSERT_TRUE(dripping.handshake(init_syn_bytes(wire::WhatAmI::kPeer, 2), nullptr, 0, a_day));
  ASSERT_TRUE(alive.handshake(init_syn_bytes(wire::WhatAmI::kPeer, 3), nullptr, 0, a_day));
  // The session adopts a link just after its OpenAck went out.
  ASSERT_TRUE(wait_for([&] { return zenoh::detail::session_link_count(session) == 3; }, kEventWaitMs));
  dripping.send_raw({0xff, 0xff});  // a batch of 65535 bytes, which never comes
  // Far below the day the peers asked for.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kEventWaitMs);
  while (std::chrono::steady_clock::now() < until && zenoh::detail::session_link_count(session) > 1) {
    dripping.send_raw({0x00});
    alive.send_raw({0x01, 0x00, 0x04});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(zenoh::detail::session_link_count(session), 1u);
  EXPECT_TRUE(silent.closed_by_peer(500));
  EXPECT_TRUE(dripping.closed_by_peer(500));
  EXPECT_FALSE(alive.closed_by_peer(300)) << "a link with keep-alives expired";
}

// 200 connections that never finish their handshake (silent, or dripping
// bytes of a batch that never completes), from several addresses including
// the legitimate peer's own, must not keep that peer out.
TEST(ZenohAdmission, LegitimatePeerGetsInPastIdleAndSlowConnections) {
  tavrel::test::LogCapture log;
  const auto began = std::chrono::steady_clock::now();
  int port = free_port();
  // Stalled handshakes time out only after two minutes here, so a peer let in
  // within the bound below got in past them, not after them.
  constexpr int kStalledFor = 120000;
  auto session = open_session(peer_listen(port, 10000, kStalledFor));
  std::atomic<int> got{0};
  auto sub = session.declare_subscriber(zenoh::KeyExpr("test/admission"), [&](const zenoh::Sample&) { got++; },
                                        zenoh::closures::none);
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (int i = 0; i < 200; ++i) {
    const std::string source = "127.0.0." + std::to_string(1 + i % 8);
    idle.push_back(std::make_unique<RawPeer>(port, source.c_str()));
    if (i % 2 == 1) idle.back()->send_raw({0xff, 0xff});  // the start of a batch that never completes
  }
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    for (int round = 0; round < 50 && !stop; ++round) {
      for (size_t i = 1; i < idle.size(); i += 2) idle[i]->send_raw({0x00});
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // The session has met them all once it has dropped every one that does not
  // fit in its handshake slots.
  EXPECT_TRUE(wait_for(
      [&] {
        size_t gone = 0;
        for (const auto& p : idle) gone += p->hung_up();
        return gone + 32 >= idle.size();
      },
      10000 * kSlowBuild));
  const auto start = std::chrono::steady_clock::now();
  auto legit = open_session(peer_connect(port));
  const bool joined =
      wait_for([&] { return zenoh::detail::session_link_count(session) >= 1; }, kEventWaitMs * kSlowBuild);
  static_assert(kEventWaitMs * kSlowBuild < kStalledFor, "the bound must tell eviction from time-out");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(joined) << "the legitimate peer waited "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(wait_for(
      [&] {
        legit.put(zenoh::KeyExpr("test/admission"), zenoh::Bytes("in"));
        return got.load() > 0;
      },
      kEventWaitMs));
  stop = true;
  drip.join();
  // Each cause logs at most once a second, however many connections it met.
  EXPECT_LE(lines_with(log, "zenoh:"), allowed_lines(std::chrono::steady_clock::now() - began));
}

// A flood of connections that fail their handshake logs a few lines, not one
// each, and says how many it left out.
TEST(ZenohAdmission, RefusalsLogAtMostOncePerSecondPerCause) {
  tavrel::test::LogCapture log;
  const auto began = std::chrono::steady_clock::now();
  int port = free_port();
  auto session = open_session(peer_listen(port));
  for (int i = 0; i < 300; ++i) {
    RawPeer raw(port);
    raw.send_raw(from_hex("0100ff"));  // no transport message
    EXPECT_TRUE(raw.closed_by_peer()) << i;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  RawPeer last(port);  // one more after a quiet second: its line carries the count
  last.send_raw(from_hex("0100ff"));
  EXPECT_TRUE(last.closed_by_peer());
  const size_t lines = lines_with(log, "handshake with");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, std::min<size_t>(allowed_lines(std::chrono::steady_clock::now() - began), 100));
  EXPECT_GE(lines_with(log, "more like it)"), 1u);
}

#ifndef ZENOH_THREAD_LIMIT_SHIM
#define ZENOH_THREAD_LIMIT_SHIM ""
#endif

// On a host out of threads, a link that cannot get its threads is refused
// and logged; the process and the links it has go on, and once threads are
// free again a peer gets in.
TEST(ZenohAdmission, LinkWithoutThreadsIsRefusedAndTheSessionGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the preloaded thread limit cannot sit beside a sanitizer's runtime";
#endif
  int port = free_port();
  // The child's own threads (timer, accept) plus room for a few links.
  PeerProcess child(peer_listen(port),
                    {std::string("LD_PRELOAD=") + ZENOH_THREAD_LIMIT_SHIM, "ZENOH_TEST_THREAD_LIMIT=9"});
  ASSERT_EQ(child.expect("ok open"), "ok open");
  ASSERT_EQ(child.ask("sub test/threads", "ok"), "ok sub");
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 40; ++i) {
    auto raw = std::make_unique<RawPeer>(port);
    raw->handshake(init_syn_bytes(wire::WhatAmI::kPeer, static_cast<uint8_t>(i)));
    peers.push_back(std::move(raw));
  }
  EXPECT_NE(child.find("cannot start a thread"), "");
  const std::string links = child.ask("links", "links");
  ASSERT_NE(links, "") << "the process did not survive";
  EXPECT_LT(std::stoi(links.substr(6)), 40);
  peers.clear();
  EXPECT_TRUE(wait_for([&] { return child.ask("links", "links") == "links 0"; }, 5000));
  auto legit = open_session(peer_connect(port));
  EXPECT_TRUE(wait_for(
      [&] {
        legit.put(zenoh::KeyExpr("test/threads"), zenoh::Bytes("1234"));
        return parse_stats(child.ask("stats test/threads", "stats")).count > 0;
      },
      5000));
}

}  // namespace
