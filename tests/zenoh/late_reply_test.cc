// A query kept past its callback and answered later from another thread:
// replies may come after the callback returned, and the querier's final
// answer comes only when the last copy of the query is let go.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zenoh/test_support.h"

namespace {

using namespace zenoh_test;

// Queries handed from the queryable's callback to a worker thread.
class Mailbox {
 public:
  void put(const zenoh::Query& q) {
    std::lock_guard<std::mutex> lk(m_);
    queries_.push_back(q);
    cv_.notify_all();
  }
  std::optional<zenoh::Query> take(int timeout_ms) {
    std::unique_lock<std::mutex> lk(m_);
    if (!cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return !queries_.empty(); })) {
      return std::nullopt;
    }
    zenoh::Query q = queries_.front();
    queries_.pop_front();
    return q;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<zenoh::Query> queries_;
};

struct Querier {
  std::mutex m;
  std::vector<std::string> replies;
  int drops = 0;
  size_t reply_count() {
    std::lock_guard<std::mutex> lk(m);
    return replies.size();
  }
  int drop_count() {
    std::lock_guard<std::mutex> lk(m);
    return drops;
  }
};

void ask(zenoh::Session& s, const std::string& key, Querier& q) {
  zenoh::Session::GetOptions opts;
  opts.timeout_ms = 10000;
  s.get(
      zenoh::KeyExpr(key), "",
      [&q](const zenoh::Reply& r) {
        std::lock_guard<std::mutex> lk(q.m);
        q.replies.push_back(r.is_ok() ? r.get_ok().get_payload().as_string() : "<error>");
      },
      [&q] {
        std::lock_guard<std::mutex> lk(q.m);
        q.drops++;
      },
      std::move(opts));
}

TEST(ZenohLateReply, KeptQueryIsAnsweredFromAWorkerAndEndsWhenLetGo) {
  struct Case {
    const char* what;
    bool remote;
  };
  for (const Case& c : {Case{"over a link", true}, Case{"within the session", false}}) {
    SCOPED_TRACE(c.what);
    int port = free_port();
    auto server = zenoh::Session::open(zenoh::Config::from_str(peer_listen(port)));
    Mailbox mailbox;
    std::atomic<int> callbacks_returned{0};
    zenoh::Session::QueryableOptions qo;
    qo.complete = true;
    auto q = server.declare_queryable(
        zenoh::KeyExpr("test/late"),
        [&](const zenoh::Query& query) {
          mailbox.put(query);  // kept; answered elsewhere
          callbacks_returned++;
        },
        zenoh::closures::none, std::move(qo));
    std::optional<zenoh::Session> client;
    if (c.remote) client.emplace(zenoh::Session::open(zenoh::Config::from_str(peer_connect(port))));
    zenoh::Session& asking = c.remote ? *client : server;

    Querier querier;
    ask(asking, "test/late", querier);
    std::optional<zenoh::Query> kept = mailbox.take(5000);
    ASSERT_TRUE(kept.has_value());
    ASSERT_TRUE(wait_for([&] { return callbacks_returned.load() == 1; }, 2000));

    // The worker replies after the callback returned, twice.
    std::thread worker([&] {
      kept->reply(zenoh::KeyExpr("test/late"), zenoh::Bytes("one"));
      kept->reply(zenoh::KeyExpr("test/late"), zenoh::Bytes("two"));
    });
    worker.join();
    ASSERT_TRUE(wait_for([&] { return querier.reply_count() == 2; }, 3000));
    // Still held: no final answer yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(querier.drop_count(), 0);

    // Let go on another thread: the final answer follows, once.
    std::thread([&] { kept.reset(); }).join();
    EXPECT_TRUE(wait_for([&] { return querier.drop_count() == 1; }, 3000));
    std::lock_guard<std::mutex> lk(querier.m);
    EXPECT_EQ(querier.replies, (std::vector<std::string>{"one", "two"}));
  }
}

// A query kept beyond its session's life: replying fails with the binding's
// error, and letting it go is harmless.
TEST(ZenohLateReply, ReplyAfterTheSessionClosedFailsCleanly) {
  auto session = std::make_unique<zenoh::Session>(zenoh::Session::open(zenoh::Config::from_str("{ mode: 'peer' }")));
  Mailbox mailbox;
  auto q = session->declare_queryable(
      zenoh::KeyExpr("test/late/closed"), [&](const zenoh::Query& query) { mailbox.put(query); },
      zenoh::closures::none);
  Querier querier;
  ask(*session, "test/late/closed", querier);
  std::optional<zenoh::Query> kept = mailbox.take(3000);
  ASSERT_TRUE(kept.has_value());
  session->close();
  EXPECT_EQ(querier.drop_count(), 1) << "closing ends the query";
  zenoh::ZResult err = zenoh::Z_OK;
  kept->reply(zenoh::KeyExpr("test/late/closed"), zenoh::Bytes("late"), zenoh::Query::ReplyOptions::create_default(),
              &err);
  EXPECT_NE(err, zenoh::Z_OK);
  EXPECT_THROW(kept->reply(zenoh::KeyExpr("test/late/closed"), zenoh::Bytes("late")), zenoh::ZException);
  session.reset();
  kept.reset();
  EXPECT_EQ(querier.reply_count(), 0u);
  EXPECT_EQ(querier.drop_count(), 1);
}

}  // namespace
