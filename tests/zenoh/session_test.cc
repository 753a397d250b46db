// Two sessions in two processes over 127.0.0.1: this test process and a
// zenoh_test_peer child.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "zenoh/exchange.h"
#include "zenoh/test_support.h"

namespace {

using namespace zenoh_test;

TEST(ZenohPeerToPeer, ReliableAndBestEffortAt1kHzArriveWithoutLoss) {
  int port = free_port();
  auto session = open_session(peer_listen(port));
  PeerProcess child(peer_connect(port));
  ASSERT_EQ(child.expect("ok open"), "ok open");
  ASSERT_NO_FATAL_FAILURE(exchange_at_1khz(session, child));
}

TEST(ZenohPeerToPeer, QueriesGetRepliesEndOnceAndTimeOut) {
  int port = free_port();
  auto session = open_session(peer_listen(port));
  zenoh::Session::QueryableOptions qo;
  qo.complete = true;
  auto local = session.declare_queryable(
      zenoh::KeyExpr("test/local"),
      [](const zenoh::Query& q) { q.reply(zenoh::KeyExpr("test/local"), zenoh::Bytes("here")); },
      zenoh::closures::none, std::move(qo));
  zenoh::Session::QueryableOptions qo2;
  qo2.complete = true;
  auto served = session.declare_queryable(
      zenoh::KeyExpr("test/served"),
      [](const zenoh::Query& q) {
        std::string body = "pong:";
        if (auto p = q.get_payload()) body += p->get().as_string();
        q.reply(zenoh::KeyExpr("test/served"), zenoh::Bytes(body));
        q.reply(zenoh::KeyExpr("test/served"), zenoh::Bytes("second"));
      },
      zenoh::closures::none, std::move(qo2));

  PeerProcess child(peer_connect(port));
  ASSERT_EQ(child.expect("ok open"), "ok open");

  // The child asks us: both replies, then the end of the query.
  child.send("get test/served 2000 ping");
  EXPECT_EQ(child.expect("reply"), "reply pong:ping");
  EXPECT_EQ(child.expect("reply"), "reply second");
  std::string done = child.expect("done");
  EXPECT_EQ(done.substr(0, 7), "done 2 ") << done;

  // Nobody serves this key: the query ends at once instead of waiting 5 s.
  done = child.ask("get test/nobody 5000 x", "done");
  ASSERT_EQ(done.substr(0, 7), "done 0 ") << done;
  EXPECT_LT(std::stoi(done.substr(7)), 2500);

  // We ask the child; a queryable of our own session answers too.
  ASSERT_EQ(child.ask("queryable test/child answer:", "ok"), "ok queryable");
  ASSERT_EQ(child.ask("silent test/slow", "ok"), "ok silent");
  ASSERT_TRUE(wait_for(
      [&] {
        GetResult probe;
        run_get(session, "test/child", 1000, probe, "x");
        return !probe.replies.empty();
      },
      5000));
  {
    GetResult r;
    run_get(session, "test/child", 2000, r, "hello");
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0], "answer:hello");
    EXPECT_EQ(r.drops, 1);
  }
  {
    GetResult r;
    run_get(session, "test/local", 0, r);
    ASSERT_EQ(r.replies.size(), 1u);
    EXPECT_EQ(r.replies[0], "here");
    EXPECT_EQ(r.drops, 1);
  }
  {
    // The child's queryable keeps the query and never answers: the time-out ends it.
    GetResult r;
    auto elapsed = run_get(session, "test/slow", 300, r);
    EXPECT_TRUE(r.replies.empty());
    EXPECT_EQ(r.drops, 1);
    EXPECT_GE(elapsed.count(), 250);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard<std::mutex> lk(r.m);
    EXPECT_EQ(r.drops, 1) << "drop callback must run exactly once";
  }
}

TEST(ZenohClientMode, ClientPublishesAndQueriesThroughListeningPeer) {
  int port = free_port();
  auto session = open_session(peer_listen(port));
  std::atomic<int> got{0};
  auto sub = session.declare_subscriber(
      zenoh::KeyExpr("test/client/**"), [&](const zenoh::Sample&) { got++; }, zenoh::closures::none);
  zenoh::Session::QueryableOptions qo;
  qo.complete = true;
  auto q = session.declare_queryable(
      zenoh::KeyExpr("test/client/rpc"),
      [](const zenoh::Query& query) { query.reply(zenoh::KeyExpr("test/client/rpc"), zenoh::Bytes("ack")); },
      zenoh::closures::none, std::move(qo));

  PeerProcess child(client_connect(port));
  ASSERT_EQ(child.expect("ok open"), "ok open");
  ASSERT_EQ(child.ask("pub test/client/data 200 1000 reliable block", "ok", 10000), "ok pub");
  EXPECT_TRUE(wait_for([&] { return got.load() == 200; }, 3000)) << got.load();
  child.send("get test/client/rpc 2000 x");
  EXPECT_EQ(child.expect("reply"), "reply ack");
  EXPECT_EQ(child.expect("done").substr(0, 7), "done 1 ");
  // And data flows from the listening peer to the client.
  ASSERT_EQ(child.ask("sub test/client/down", "ok"), "ok sub");
  ASSERT_TRUE(sync_on_probe(session, child, "test/client/down"));
}

TEST(ZenohLease, SilentPeerExpiresAndAReturningPeerIsReconnected) {
  int port = free_port();
  const int lease = 1000;
  auto child_a = std::make_unique<PeerProcess>(peer_listen(port, lease));
  ASSERT_EQ(child_a->expect("ok open"), "ok open");
  ASSERT_EQ(child_a->ask("sub test/lease", "ok"), "ok sub");

  auto session = open_session(peer_connect(port, lease));
  ASSERT_TRUE(sync_on_probe(session, *child_a, "test/lease"));
  EXPECT_EQ(zenoh::detail::session_link_count(session), 1u);

  // A stopped process keeps its socket open but says nothing: only the lease
  // can tell that it is gone.
  child_a->pause();
  auto paused_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_for([&] { return zenoh::detail::session_link_count(session) == 0; }, 5000));
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - paused_at);
  EXPECT_GE(took.count(), lease / 2);
  child_a->kill_now();
  child_a.reset();

  PeerProcess child_b(peer_listen(port, lease));
  ASSERT_EQ(child_b.expect("ok open"), "ok open");
  ASSERT_EQ(child_b.ask("sub test/lease", "ok"), "ok sub");
  EXPECT_TRUE(sync_on_probe(session, child_b, "test/lease"));
  EXPECT_EQ(zenoh::detail::session_link_count(session), 1u);
}

TEST(ZenohPeerToPeer, KilledPeerEndsPendingQueryAndLink) {
  int port = free_port();
  auto session = open_session(peer_listen(port));
  auto child = std::make_unique<PeerProcess>(peer_connect(port));
  ASSERT_EQ(child->expect("ok open"), "ok open");
  ASSERT_EQ(child->ask("silent test/dies", "ok"), "ok silent");
  ASSERT_TRUE(wait_for(
      [&] {
        // The silent queryable is known once a query stays open past its final.
        GetResult probe;
        auto t = run_get(session, "test/dies", 150, probe);
        return t.count() >= 140;
      },
      5000));
  GetResult r;
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    child->kill_now();
  });
  auto elapsed = run_get(session, "test/dies", 8000, r);
  killer.join();
  EXPECT_EQ(r.drops, 1);
  EXPECT_LT(elapsed.count(), 5000) << "a lost link must count as the final answer";
  EXPECT_TRUE(wait_for([&] { return zenoh::detail::session_link_count(session) == 0; }, 2000));
}

}  // namespace

namespace {

TEST(ZenohCongestion, DropPublisherNeverWaitsForAStalledPeer) {
  int port = zenoh_test::free_port();
  auto session = open_session(zenoh_test::peer_listen(port));
  auto child = std::make_unique<zenoh_test::PeerProcess>(zenoh_test::peer_connect(port));
  ASSERT_EQ(child->expect("ok open"), "ok open");
  ASSERT_EQ(child->ask("sub test/flood", "ok"), "ok sub");
  ASSERT_TRUE(sync_on_probe(session, *child, "test/flood"));
  // The stopped peer reads nothing: socket buffers and the send queue fill.
  child->pause();
  const auto paused_at = std::chrono::steady_clock::now();
  zenoh::Session::PublisherOptions opts;
  opts.congestion_control = zenoh::Z_CONGESTION_CONTROL_DROP;
  opts.reliability = zenoh::Z_RELIABILITY_BEST_EFFORT;
  opts.is_express = true;
  auto pub = session.declare_publisher(zenoh::KeyExpr("test/flood"), std::move(opts));
  // A waiting publisher would sit 5 s in the first put that meets the full
  // queue, and then lose the link. The slowest put is judged, not the whole
  // flood, whose duration only says how loaded the machine is. The flood
  // ends within half the stopped peer's lease (10 s) once it sent several
  // times what the queue and socket buffers hold: on a slow machine the
  // lease would end the link whatever the publisher did.
  constexpr int kPuts = 20000;
  constexpr int kPastTheQueue = 4000;  // 32 MB
  auto flooding = [&](int i) {
    return i < kPuts && (i < kPastTheQueue || std::chrono::steady_clock::now() - paused_at < std::chrono::seconds(5));
  };
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; flooding(i); ++i) {
    const auto start = std::chrono::steady_clock::now();
    pub.put(zenoh::Bytes(std::vector<uint8_t>(8192, 1)));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
  }
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), 2500);
  EXPECT_EQ(zenoh::detail::session_link_count(session), 1u) << "a dropping publisher keeps the link";
  child->kill_now();
}

}  // namespace

namespace {

zenoh::Session local_session() { return zenoh::Session::open(zenoh::Config::from_str("{ mode: 'peer' }")); }

TEST(ZenohLocal, HeldQueryEndsAtItsTimeOutAndLaterRepliesAreDropped) {
  auto session = local_session();
  std::mutex m;
  std::vector<zenoh::Query> held;
  zenoh::Session::QueryableOptions qo;
  qo.complete = true;
  auto q = session.declare_queryable(
      zenoh::KeyExpr("test/held"),
      [&](const zenoh::Query& query) {
        std::lock_guard<std::mutex> lk(m);
        held.push_back(query);
      },
      zenoh::closures::none, std::move(qo));
  GetResult r;
  auto elapsed = run_get(session, "test/held", 200, r);
  EXPECT_EQ(r.drops, 1);
  EXPECT_GE(elapsed.count(), 150);
  {
    std::lock_guard<std::mutex> lk(m);
    ASSERT_EQ(held.size(), 1u);
    held[0].reply(zenoh::KeyExpr("test/held"), zenoh::Bytes("late"));
    held.clear();
  }
  std::lock_guard<std::mutex> lk(r.m);
  EXPECT_TRUE(r.replies.empty()) << "a reply after the end of the query is not delivered";
  EXPECT_EQ(r.drops, 1);
}

TEST(ZenohLocal, ReplyOnAKeyOutsideTheQueryIsRefused) {
  auto session = local_session();
  std::string error;
  auto q = session.declare_queryable(
      zenoh::KeyExpr("test/strict/*"),
      [&](const zenoh::Query& query) {
        try {
          query.reply(zenoh::KeyExpr("test/other"), zenoh::Bytes("x"));
        } catch (const zenoh::ZException& e) {
          error = e.what();
        }
        query.reply(zenoh::KeyExpr("test/strict/a"), zenoh::Bytes("fine"));
      },
      zenoh::closures::none);
  GetResult r;
  run_get(session, "test/strict/a", 1000, r);
  EXPECT_EQ(error.rfind("Failed to send reply", 0), 0u) << error;
  ASSERT_EQ(r.replies.size(), 1u);
  EXPECT_EQ(r.replies[0], "fine");
}

TEST(ZenohLocal, UndeclareWaitsForARunningCallbackThenDrops) {
  auto session = local_session();
  std::atomic<bool> in_callback{false}, callback_done{false}, dropped{false};
  auto sub = std::make_unique<zenoh::Subscriber<void>>(session.declare_subscriber(
      zenoh::KeyExpr("test/slowsub"),
      [&](const zenoh::Sample&) {
        in_callback = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        callback_done = true;
      },
      [&] { dropped = true; }));
  std::thread publisher([&] { session.put(zenoh::KeyExpr("test/slowsub"), zenoh::Bytes("x")); });
  ASSERT_TRUE(zenoh_test::wait_for([&] { return in_callback.load(); }, 2000));
  sub.reset();  // undeclares
  EXPECT_TRUE(callback_done.load()) << "undeclaring returned while the callback still ran";
  publisher.join();
  EXPECT_TRUE(dropped.load());
  session.put(zenoh::KeyExpr("test/slowsub"), zenoh::Bytes("y"));  // nobody left; no call
}

}  // namespace

namespace {

TEST(ZenohFragments, ValueLargerThanABatchArrivesWhole) {
  int port = zenoh_test::free_port();
  auto listener = open_session(zenoh_test::peer_listen(port));
  std::mutex m;
  std::vector<uint8_t> got;
  auto sub = listener.declare_subscriber(
      zenoh::KeyExpr("test/big"),
      [&](const zenoh::Sample& s) {
        std::lock_guard<std::mutex> lk(m);
        got = s.get_payload().as_vector();
      },
      zenoh::closures::none);
  auto sender = open_session(zenoh_test::peer_connect(port));
  std::vector<uint8_t> value(300000);
  for (size_t i = 0; i < value.size(); ++i) value[i] = static_cast<uint8_t>(i * 7 + i / 251);
  zenoh::Session::PutOptions opts;
  opts.congestion_control = zenoh::Z_CONGESTION_CONTROL_BLOCK;
  sender.put(zenoh::KeyExpr("test/big"), zenoh::Bytes(value), std::move(opts));
  ASSERT_TRUE(zenoh_test::wait_for([&] { std::lock_guard<std::mutex> lk(m); return !got.empty(); }, 3000));
  std::lock_guard<std::mutex> lk(m);
  EXPECT_TRUE(got == value) << "got " << got.size() << " bytes";
}

}  // namespace

namespace {

TEST(ZenohClose, ClosingDoesNotWaitForAConnectionAttempt) {
  // A socket that listens but never answers: the kernel completes the TCP
  // connection, the handshake then waits for the whole open time-out (5 s).
  int port = zenoh_test::free_port();
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(lfd, 4);
  auto session = open_session("{ mode: 'peer', connect: { endpoints: ['" + zenoh_test::endpoint(port) +
                              "'], timeout_ms: 200 }, transport: { unicast: { open_timeout: 5000 } } }");
  auto start = std::chrono::steady_clock::now();
  session.close();
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(took.count(), 2000);
  EXPECT_TRUE(session.is_closed());
  ::close(lfd);
}

// A session kept in a static object is closed while the process exits,
// after static objects made later are gone, and its links go on writing
// (keep-alives) until then: they must use nothing those took with them.
// Here the listener is static and links only once a static that is slow to
// go is made: the link's first use of anything made on demand comes after
// both, so it is gone before the listener closes. The connecting side is
// never closed. An address-sanitizer build catches what is used after it went.
[[noreturn]] void ExitWithSessionsOpen() {
  struct SlowToGo {
    ~SlowToGo() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }
  };
  const int port = zenoh_test::free_port();
  static zenoh::Session listener = open_session(zenoh_test::peer_listen(port, 100));
  static SlowToGo slow;
  (void)slow;
  // Never closed; kept where a leak checker sees it is still reachable.
  static zenoh::Session* volatile connector = nullptr;
  connector = new zenoh::Session(open_session(zenoh_test::peer_connect(port, 100)));
  (void)connector;
  // Keep-alives go both ways every 25 ms meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::exit(0);
}

TEST(ZenohClose, SessionsStillOpenWhileTheProcessExitsUseNothingAlreadyGone) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWithSessionsOpen(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

namespace {

TEST(ZenohNamespace, KeysTravelWithThePrefixAndArriveWithout) {
  int port = zenoh_test::free_port();
  auto a = open_session("{ mode: 'peer', namespace: 'team-a', listen: { endpoints: ['" +
                        zenoh_test::endpoint(port) + "'] } }");
  std::mutex m;
  std::vector<std::string> in_ns, plain;
  auto b = open_session("{ mode: 'peer', namespace: 'team-a', connect: { endpoints: ['" +
                        zenoh_test::endpoint(port) + "'] } }");
  auto c = open_session("{ mode: 'peer', connect: { endpoints: ['" + zenoh_test::endpoint(port) + "'] } }");
  auto sub_b = b.declare_subscriber(
      zenoh::KeyExpr("pair/leader_tx"),
      [&](const zenoh::Sample& s) {
        std::lock_guard<std::mutex> lk(m);
        in_ns.push_back(std::string(s.get_keyexpr().as_string_view()));
      },
      zenoh::closures::none);
  auto sub_c = c.declare_subscriber(
      zenoh::KeyExpr("team-a/**"),
      [&](const zenoh::Sample& s) {
        std::lock_guard<std::mutex> lk(m);
        plain.push_back(std::string(s.get_keyexpr().as_string_view()));
      },
      zenoh::closures::none);
  ASSERT_TRUE(zenoh_test::wait_for(
      [&] {
        a.put(zenoh::KeyExpr("pair/leader_tx"), zenoh::Bytes("x"));
        std::lock_guard<std::mutex> lk(m);
        return !in_ns.empty() && !plain.empty();
      },
      3000));
  std::lock_guard<std::mutex> lk(m);
  EXPECT_EQ(in_ns[0], "pair/leader_tx");
  EXPECT_EQ(plain[0], "team-a/pair/leader_tx");
}

}  // namespace

namespace {

TEST(ZenohClientMode, ClientKeepsOneLinkToTheFirstRouterThatAnswers) {
  int port_a = zenoh_test::free_port();
  int port_b = zenoh_test::free_port();
  auto a = open_session(zenoh_test::peer_listen(port_a));
  auto b = open_session(zenoh_test::peer_listen(port_b));
  auto client = open_session("{ mode: 'client', connect: { endpoints: ['tcp/127.0.0.1:1', '" +
                             zenoh_test::endpoint(port_a) + "', '" + zenoh_test::endpoint(port_b) +
                             "'], timeout_ms: 2000 } }");
  EXPECT_EQ(zenoh::detail::session_link_count(client), 1u);
  EXPECT_TRUE(zenoh_test::wait_for([&] { return zenoh::detail::session_link_count(a) == 1; }, 1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(zenoh::detail::session_link_count(b), 0u);
}

}  // namespace
