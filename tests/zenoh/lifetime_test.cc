// A session closed or released from inside its own callbacks, on the layer's
// reader and timer threads and inside a reply: nothing may hang, throw out of
// a destructor or touch freed memory.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "zenoh/test_support.h"

namespace {

using namespace zenoh_test;

std::unique_ptr<zenoh::Session> open_ptr(const std::string& text) {
  return std::make_unique<zenoh::Session>(zenoh::Session::open(zenoh::Config::from_str(text)));
}

TEST(ZenohCallbackLifetime, SubscriberReleasesItsSessionOnTheReaderThread) {
  int port = free_port();
  auto listener = open_ptr(peer_listen(port));
  auto connector = open_ptr(peer_connect(port));
  std::mutex m;
  std::unique_ptr<zenoh::Session> victim = std::move(connector);
  std::atomic<int> calls{0};
  std::atomic<bool> released{false};
  auto sub = victim->declare_subscriber(
      zenoh::KeyExpr("life/sub"),
      [&](const zenoh::Sample&) {
        ++calls;
        std::unique_ptr<zenoh::Session> gone;
        {
          std::lock_guard<std::mutex> lk(m);
          gone = std::move(victim);
        }
        gone.reset();  // the last holder of the session, on the link's reader thread
        released = true;
      },
      zenoh::closures::none);
  auto pub = listener->declare_publisher(zenoh::KeyExpr("life/sub"));
  // Several samples in one go, so more messages follow in the same batch.
  ASSERT_TRUE(wait_for(
      [&] {
        for (int i = 0; i < 20; ++i) pub.put(zenoh::Bytes("x"));
        return released.load();
      },
      5000));
  EXPECT_TRUE(wait_for([&] { return zenoh::detail::session_link_count(*listener) == 0; }, 3000));
  EXPECT_GE(calls.load(), 1);
}

TEST(ZenohCallbackLifetime, QueryDropCallbackReleasesItsSessionOnTheTimerThread) {
  auto session = open_ptr("{ mode: 'peer' }");
  std::mutex m;
  std::vector<zenoh::Query> held;  // never answered: the query ends at its time-out
  auto q = session->declare_queryable(
      zenoh::KeyExpr("life/held"),
      [&](const zenoh::Query& query) {
        std::lock_guard<std::mutex> lk(m);
        held.push_back(query);
      },
      zenoh::closures::none);
  std::atomic<int> drops{0};
  std::atomic<bool> released{false};
  std::unique_ptr<zenoh::Session>* slot = &session;
  zenoh::Session::GetOptions opts;
  opts.timeout_ms = 100;
  session->get(
      zenoh::KeyExpr("life/held"), "", [](const zenoh::Reply&) {},
      [&, slot] {
        ++drops;
        slot->reset();  // the last holder of the session, on the timer thread
        released = true;
      },
      std::move(opts));
  ASSERT_TRUE(wait_for([&] { return released.load(); }, 3000));
  EXPECT_FALSE(session);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(drops.load(), 1);
  std::lock_guard<std::mutex> lk(m);
  held.clear();
}

TEST(ZenohCallbackLifetime, ReplyCallbackClosesItsSessionThenTheDropRunsOnce) {
  auto session = open_ptr("{ mode: 'peer' }");
  auto q = session->declare_queryable(
      zenoh::KeyExpr("life/answer"),
      [](const zenoh::Query& query) { query.reply(zenoh::KeyExpr("life/answer"), zenoh::Bytes("yes")); },
      zenoh::closures::none);
  std::atomic<int> replies{0}, drops{0};
  std::atomic<bool> reply_running{false}, drop_inside_reply{false};
  zenoh::Session::GetOptions opts;
  opts.timeout_ms = 1000;
  zenoh::Session* s = session.get();
  std::thread caller([&] {
    s->get(
        zenoh::KeyExpr("life/answer"), "",
        [&, s](const zenoh::Reply&) {
          reply_running = true;
          ++replies;
          s->close();
          reply_running = false;
        },
        [&] {
          if (reply_running) drop_inside_reply = true;
          ++drops;
        },
        std::move(opts));
  });
  bool done = wait_for([&] { return drops.load() == 1; }, 3000);
  if (!done) {
    caller.detach();  // stuck in a self-deadlock: do not hang the suite
    FAIL() << "closing the session inside a reply callback hangs";
  }
  caller.join();
  EXPECT_EQ(replies.load(), 1);
  EXPECT_EQ(drops.load(), 1);
  EXPECT_FALSE(drop_inside_reply.load()) << "the drop callback runs after the last reply, not inside it";
  EXPECT_TRUE(session->is_closed());
}

}  // namespace
