// What waits to be written to a link is bounded in bytes, whatever the
// message: transports over loopback TCP to raw sockets that the test reads,
// or leaves unread, with bounds small enough to reach in a moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/capture.h"
#include "zenoh/link/link.h"
#include "zenoh/link/locator.h"
#include "zenoh/raw_peer.h"
#include "zenoh/session/limits.h"
#include "zenoh/session/transport.h"
#include "zenoh/test_support.h"

namespace {

using namespace zenoh_test;
using zenoh::detail::SendBudget;
using zenoh::detail::SendLimits;
using zenoh::detail::Transport;
using Mode = Transport::SendMode;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1u << 20;

// Takes what the transports read, and records which of them closed, in order.
class Owner : public zenoh::detail::TransportOwner {
 public:
  explicit Owner(const SendLimits& limits) : budget_(std::make_shared<SendBudget>(limits)) {}
  bool on_network_message(Transport&, const wire::NetworkMessage&, bool) override { return true; }
  void on_transport_closed(Transport& t) override {
    std::lock_guard<std::mutex> lk(m_);
    closed_.push_back(t.id());
    cv_.notify_all();
  }
  std::shared_ptr<SendBudget> send_budget() override { return budget_; }

  const SendBudget& budget() const { return *budget_; }
  std::vector<uint64_t> closed() {
    std::lock_guard<std::mutex> lk(m_);
    return closed_;
  }
  bool was_closed(uint64_t id) {
    auto c = closed();
    return std::find(c.begin(), c.end(), id) != c.end();
  }
  bool wait_closed(uint64_t id, int timeout_ms) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms),
                        [&] { return std::find(closed_.begin(), closed_.end(), id) != closed_.end(); });
  }

 private:
  std::shared_ptr<SendBudget> budget_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<uint64_t> closed_;
};

// The far end of a link: a raw socket that reads nothing until asked to,
// then a thread that reads everything and counts the messages that came
// whole (a frame's messages, a fragmented message's last fragment).
class FarEnd {
 public:
  explicit FarEnd(std::unique_ptr<RawPeer> raw) : raw_(std::move(raw)) {}
  ~FarEnd() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }
  void start_reading() {
    reader_ = std::thread([this] {
      std::vector<uint8_t> batch;
      while (!stop_) {
        if (!raw_->recv_batch(batch, 50)) {
          if (raw_->hung_up()) break;
          continue;
        }
        wire::Reader r(batch.data(), batch.size());
        wire::TransportMessage msg;
        if (!wire::Decode(r, msg)) continue;
        if (auto* f = std::get_if<wire::Frame>(&msg)) whole_ += f->messages.size();
        if (auto* f = std::get_if<wire::Fragment>(&msg)) whole_ += f->more ? 0 : 1;
      }
      ended_ = true;
    });
  }
  size_t whole() const { return whole_; }
  bool ended() const { return ended_; }
  // Reads what was sent until the link's CLOSE or end; false when neither
  // comes within timeout_ms.
  bool drains_to_end(int timeout_ms) { return raw_->closed_by_peer(timeout_ms); }

 private:
  std::unique_ptr<RawPeer> raw_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<size_t> whole_{0};
  std::thread reader_;
};

// A link whose peer takes nothing until the link is shut: what is sent to
// it stays in the transport's queue, all of it. Over loopback TCP the
// kernel would take in some MiB of it first, as fast as the transport's
// writer thread gets to run, so what a link holds would depend on when that
// thread ran.
class HeldLink : public zenoh::detail::Link {
 public:
  explicit HeldLink(std::unique_ptr<Link> inner) : inner_(std::move(inner)) { description_ = inner_->describe(); }
  ssize_t read_some(uint8_t* buf, size_t n, int timeout_ms) override { return inner_->read_some(buf, n, timeout_ms); }
  bool write_all(const uint8_t*, size_t) override {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return shut_; });
    return false;
  }
  void shutdown() override {
    {
      std::lock_guard<std::mutex> lk(m_);
      shut_ = true;
    }
    cv_.notify_all();
    inner_->shutdown();
  }

 private:
  std::unique_ptr<Link> inner_;
  std::mutex m_;
  std::condition_variable cv_;
  bool shut_ = false;
};

// Transports of one node, each to a far end of its own.
class Node {
 public:
  explicit Node(const SendLimits& limits) : owner_(std::make_shared<Owner>(limits)) {}
  ~Node() {
    for (auto& t : transports_) t->close(wire::close_reason::kGeneric);
    for (auto& t : transports_) t->join(Clock::now());
  }

  // A new link; its index. `held`: its peer takes nothing (HeldLink).
  size_t add(bool held = false) {
    std::string why;
    zenoh::detail::Locator where;
    EXPECT_TRUE(zenoh::detail::Locator::parse(endpoint(listener_.port()), &where, &why)) << why;
    std::unique_ptr<zenoh::detail::Link> link = zenoh::detail::connect_link(where, {}, 2000, &why);
    EXPECT_NE(link, nullptr) << why;
    if (held && link) link = std::make_unique<HeldLink>(std::move(link));
    far_.push_back(std::make_unique<FarEnd>(listener_.accept(kEventWaitMs)));
    zenoh::detail::TransportParams params;
    params.my_lease_ms = params.peer_lease_ms = 60000;  // nothing here expires
    auto t = std::make_shared<Transport>(transports_.size() + 1, std::move(link), params, wire::BatchReader(),
                                         owner_, zenoh::detail::kQueueCapacity);
    EXPECT_TRUE(t->start(&why)) << why;
    transports_.push_back(t);
    return transports_.size() - 1;
  }
  Transport& link(size_t i) { return *transports_[i]; }
  FarEnd& far(size_t i) { return *far_[i]; }
  Owner& owner() { return *owner_; }
  bool closed(size_t i) { return owner_->was_closed(transports_[i]->id()); }

 private:
  std::shared_ptr<Owner> owner_;
  RawListener listener_{8192};
  std::vector<std::shared_ptr<Transport>> transports_;
  std::vector<std::unique_ptr<FarEnd>> far_;
};

// A push carrying `bytes` bytes, which it holds.
class Message {
 public:
  explicit Message(size_t bytes) : payload_(bytes, 0x5a) {
    wire::Push push;
    push.key = wire::WireExpr{0, "queue/test", false};
    wire::Put put;
    put.payload = wire::Slice(payload_);
    push.body = put;
    msg_ = push;
  }
  Message(const Message&) = delete;
  Message& operator=(const Message&) = delete;
  operator const wire::NetworkMessage&() const { return msg_; }

 private:
  std::vector<uint8_t> payload_;
  wire::NetworkMessage msg_;
};

// Sends `msg` to link i until it is refused, at most `most` times; the
// largest number of bytes that waited for the link meanwhile.
size_t send_until_refused(Node& node, size_t i, const wire::NetworkMessage& msg, Mode mode, int most) {
  size_t largest = 0;
  for (int n = 0; n < most; ++n) {
    const bool sent = node.link(i).send(msg, true, mode);
    largest = std::max(largest, node.link(i).queued_bytes());
    if (!sent) break;
  }
  return largest;
}

// Sends `msg` to link i until at least `bytes` wait for it (at most `most`
// messages).
bool fill(Node& node, size_t i, const wire::NetworkMessage& msg, size_t bytes, int most = 2000) {
  for (int n = 0; n < most && node.link(i).queued_bytes() < bytes; ++n) {
    if (!node.link(i).send(msg, true, Mode::Control)) return false;
  }
  return node.link(i).queued_bytes() >= bytes;
}

size_t lines_with(const tavrel::test::LogCapture& log, const std::string& text) {
  size_t n = 0;
  for (const std::string& l : log.Lines()) n += l.find(text) != std::string::npos;
  return n;
}

// Against a peer that never reads, what waits stays within the link's bound
// (give or take one batch's buffer) for every kind of message: real-time
// messages past it are dropped and the link stays; a blocking sender waits
// no longer than the stall time, and the link is closed, as it is at once
// when an answer or declaration finds it full. A closed link gives all it
// held back to the node.
TEST(ZenohSendQueue, WhatWaitsForALinkThatDoesNotReadStaysWithinItsBound) {
  const SendLimits limits{1 * kMiB, 64 * kMiB, std::chrono::milliseconds(200)};
  const Message message(60000);
  struct Case {
    const char* what;
    Mode mode;
    bool closes;
  };
  const Case cases[] = {
      {"real-time", Mode::Drop, false},
      {"blocking", Mode::Block, true},
      {"declarations and answers", Mode::Control, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tavrel::test::LogCapture log;
    Node node(limits);
    const size_t i = node.add();
    const auto start = Clock::now();
    const size_t largest = send_until_refused(node, i, message, c.mode, 1000);
    const auto took = Clock::now() - start;
    EXPECT_LE(largest, limits.link_bytes + 64 * 1024);
    EXPECT_GE(largest, limits.link_bytes / 2) << "the queue did not fill: the test shows nothing";
    if (!c.closes) {
      EXPECT_GT(node.link(i).dropped_messages(), 0u);
      EXPECT_FALSE(node.owner().wait_closed(node.link(i).id(), 300)) << "a real-time flood closed the link";
      EXPECT_TRUE(node.link(i).send(Message(10), true, Mode::Control)) << "the link still takes answers";
      continue;
    }
    // A blocking sender used to sit 5 s behind such a link.
    EXPECT_LT(took, std::chrono::seconds(4));
    EXPECT_TRUE(node.owner().wait_closed(node.link(i).id(), kEventWaitMs));
    EXPECT_TRUE(node.far(i).drains_to_end(kEventWaitMs)) << "the peer's socket did not end";
    EXPECT_TRUE(wait_for([&] { return node.owner().budget().total() == 0; }, kEventWaitMs))
        << node.owner().budget().total() << " bytes still counted for a closed link";
    EXPECT_EQ(lines_with(log, "does not read"), 1u) << log.text();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the next case's line is not held back
  }
}

// When the links together reach the node's bound, room is made by closing
// one lagging link each time it is reached: of the links that lag, other
// than the one asking for room, those that have lagged for the stall time
// before those that have not, and the one holding most first, as they are
// at that moment. Never the link asking, nor one that reads. A newcomer
// that has only just begun to lag thus goes after the older laggards while
// it is still new, however much it holds.
TEST(ZenohSendQueue, NodeBoundClosesTheLongestLaggardsHoldingMostFirst) {
  tavrel::test::LogCapture log;
  // The newcomer must still count as new at the second closing: a stall
  // time far longer than the few dozen sends in between, even in a
  // sanitizer build on a loaded machine (checked below).
  const SendLimits limits{1 * kMiB, 1600 * 1024, std::chrono::milliseconds(2000)};
  const Message message(30000);
  Node node(limits);
  // The laggards' peers take nothing, so each holds exactly what it was sent.
  const size_t old_big = node.add(true), old_small = node.add(true), reader = node.add(),
               newcomer = node.add(true), asker = node.add(true);
  // The reader takes more than any other link, and keeps its queue short.
  node.far(reader).start_reading();
  for (int n = 0; n < 200; ++n) ASSERT_TRUE(node.link(reader).send(message, true, Mode::Block));
  ASSERT_TRUE(wait_for([&] { return node.far(reader).whole() == 200; }, kEventWaitMs));
  ASSERT_TRUE(fill(node, old_big, message, 500 * 1024));
  ASSERT_TRUE(fill(node, old_small, message, 250 * 1024));
  std::this_thread::sleep_for(limits.stall + std::chrono::milliseconds(100));
  const auto newcomer_from = Clock::now();  // it begins to lag after this
  ASSERT_TRUE(fill(node, newcomer, message, 700 * 1024));
  ASSERT_EQ(node.owner().closed(), std::vector<uint64_t>{}) << "closed before the node's bound was reached";
  // The newcomer holds most, and the asker's own bound leaves it room to
  // take the node past its bound with the newcomer alone left.
  ASSERT_GT(node.link(newcomer).queued_bytes(), node.link(old_big).queued_bytes());
  ASSERT_GT(node.link(newcomer).queued_bytes() + limits.link_bytes, limits.node_bytes + 64 * 1024);

  // The asker's traffic takes the node past its bound again and again,
  // until it reaches its own link's bound. Links are closed to make room
  // within the send that needs it: the order is seen after each send.
  std::vector<size_t> order;
  Clock::time_point second_closed{};
  for (int n = 0; n < 200; ++n) {
    const bool sent = node.link(asker).send(message, true, Mode::Control);
    for (size_t i : {old_big, old_small, reader, newcomer}) {
      if (node.link(i).evicted() && std::find(order.begin(), order.end(), i) == order.end()) order.push_back(i);
    }
    if (order.size() >= 2 && second_closed == Clock::time_point{}) second_closed = Clock::now();
    if (!sent) break;
  }
  ASSERT_EQ(order.size(), 3u) << log.text();
  if (second_closed - newcomer_from < limits.stall) {
    EXPECT_EQ(order, (std::vector<size_t>{old_big, old_small, newcomer})) << log.text();
  } else {
    // So slow a machine let the newcomer lag for the stall time before the
    // second closing, and it may have gone before an older laggard as the
    // one holding most; the older ones still go in their order.
    const std::vector<size_t> laggards{old_big, old_small, newcomer};
    ASSERT_TRUE(std::is_permutation(order.begin(), order.end(), laggards.begin())) << log.text();
    EXPECT_LT(std::find(order.begin(), order.end(), old_big), std::find(order.begin(), order.end(), old_small))
        << log.text();
  }
  EXPECT_TRUE(node.owner().wait_closed(node.link(asker).id(), kEventWaitMs)) << "the asker passed its own bound";
  EXPECT_FALSE(node.link(asker).evicted());
  EXPECT_FALSE(node.closed(reader));
  for (size_t i : {old_big, old_small, newcomer}) {
    EXPECT_TRUE(node.owner().wait_closed(node.link(i).id(), kEventWaitMs)) << i;
    EXPECT_TRUE(node.far(i).drains_to_end(kEventWaitMs)) << i;
  }
  EXPECT_TRUE(wait_for([&] { return node.owner().budget().total() == 0; }, kEventWaitMs))
      << node.owner().budget().total() << " bytes still counted for closed links";
  EXPECT_GE(lines_with(log, "does not keep up"), 1u) << log.text();
  // The reader got all it was sent, and still gets more.
  for (int n = 0; n < 10; ++n) ASSERT_TRUE(node.link(reader).send(message, true, Mode::Block));
  EXPECT_TRUE(wait_for([&] { return node.far(reader).whole() == 210; }, kEventWaitMs)) << node.far(reader).whole();
}

// The shipped bounds leave room for ordinary traffic: a reading link takes
// a 1 kHz stream of real-time samples of a few hundred bytes with replies of
// 4 MiB among them, and is never closed.
TEST(ZenohSendQueue, OrdinaryTrafficNeverClosesALinkThatReads) {
  Node node(SendLimits{zenoh::detail::kLinkQueueBytes, zenoh::detail::kNodeQueueBytes,
                       zenoh::detail::kRouterQueueStall});
  const size_t i = node.add();
  node.far(i).start_reading();
  const Message sample(300);
  const Message reply(4 * kMiB);
  size_t replies = 0;
  for (int ms = 0; ms < 1500; ++ms) {
    node.link(i).send(sample, false, Mode::Drop);
    if (ms % 300 == 150) replies += node.link(i).send(reply, true, Mode::Control);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(replies, 5u);
  EXPECT_FALSE(node.closed(i));
  // Every reply comes whole, and samples flow.
  EXPECT_TRUE(wait_for([&] { return node.far(i).whole() >= 5 + 1500 - node.link(i).dropped_messages(); },
                       kEventWaitMs))
      << node.far(i).whole() << " messages, " << node.link(i).dropped_messages() << " samples dropped";
  EXPECT_FALSE(node.far(i).ended());
}

}  // namespace
