// Typed endpoints: the record bytes, publish/subscribe and request/reply
// between two peer sessions on loopback, and the key names of a pair.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <limits>
#include <thread>

#include "teleop_service/pair_keys.h"
#include "teleop_service/pubsub.h"
#include "teleop_service/rpc.h"
#include "teleop_service/support.h"
#include "teleop_service/test_records.h"
#include "teleop_service/teleop_session.h"

namespace tavrel::teleop_service {
namespace {

using tavrel::test::ExpectThrowText;
using wan_test::FreePort;
using wan_test::CycleRecord;
using tavrel::test::WaitFor;

// RecordFields returns a tuple of references to the fields in encoding order. It is a template on
// Self so that one definition serves both const records (encoding) and mutable ones (decoding).
struct Command {
  int32_t type = 0;
  double width = 0.0;
  bool flag = false;
  std::string note;
  template <class Self>
  static auto RecordFields(Self& r) {
    return std::tie(r.type, r.width, r.flag, r.note);
  }
};

using Bytes = std::vector<uint8_t>;

// Reads two hex digits per byte. On a space, i is stepped back one so that the loop's +2 starts
// the next pair just after the space. At i=0 the unsigned wrap of --i is undone by the +2, and a
// final odd digit is dropped.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Concatenates the parts in the given order.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// The expected encoding of SampleCycle, written one Hex call per field group, 70 bytes in all.
const Bytes kCycleBytes = Join({
    Hex("06"),
    Hex("000000000000f03f 0000000000000040 0000000000000840"),
    Hex("9a9999999999b93f 9a9999999999c93f 333333333333d33f"),
    Hex("01"),
    Hex("0068e5cf8b010000"),
    Hex("04000000"),
    Hex("40"),
    Hex("06 76312e362e33"),
});

// The record whose encoding must equal kCycleBytes, field for field.
CycleRecord SampleCycle() {
  CycleRecord r;
  r.wrench = {1, 2, 3, 0.1, 0.2, 0.3};
  r.engaged = true;
  r.timestamp_ms = 1700000000000;
  r.issue_bits = 0x04;
  r.joint_mask = 0x40;
  r.version = "v1.6.3";
  return r;
}

TEST(RecordCodec, GoldenBytes) {
  ASSERT_EQ(kCycleBytes.size(), 70u);
  // Checks both directions: encoding must give these exact bytes, and decoding them must restore
  // every field.
  EXPECT_EQ(EncodeRecord(SampleCycle()).vector(), kCycleBytes);
  CycleRecord back;
  ASSERT_TRUE(DecodeRecord(zenoh::Bytes(kCycleBytes), back));
  EXPECT_EQ(back.wrench, SampleCycle().wrench);
  EXPECT_TRUE(back.engaged);
  EXPECT_EQ(back.timestamp_ms, 1700000000000);
  EXPECT_EQ(back.issue_bits, 0x04u);
  EXPECT_EQ(back.joint_mask, 0x40u);
  EXPECT_EQ(back.version, "v1.6.3");

  // int32 1, double 1.0, true, a 300-byte text.
  const Command command{1, 1.0, true, std::string(300, 'a')};
  // The int32 comes first, then the double, the bool and the length-prefixed text, the order
  // RecordFields gives.
  const Bytes command_bytes =
      Join({Hex("01000000"), Hex("000000000000f03f"), Hex("01"), Hex("ac02"), Bytes(300, 'a')});
  EXPECT_EQ(EncodeRecord(command).vector(), command_bytes);
  // A negative int32 and a zero double are also written byte for byte.
  EXPECT_EQ(EncodeRecord(Command{-2, 0.0, false, "abc"}).vector(),
            Join({Hex("feffffff"), Hex("0000000000000000"), Hex("00"), Hex("03616263")}));
}

TEST(RecordCodec, MalformedPayloadsLeaveTheRecordUntouched) {
  // Copies the golden bytes and overwrites one byte, so each case differs from a valid record in a
  // single place.
  const auto with = [](size_t at, uint8_t value) {
    Bytes b = kCycleBytes;
    b[at] = value;
    return b;
  };
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"one byte short", Bytes(kCycleBytes.begin(), kCycleBytes.end() - 1)},
      {"one byte extra", Join({kCycleBytes, Hex("00")})},
      {"empty", {}},
      {"array of 5", with(0, 5)},
      {"array of 7", with(0, 7)},
      {"bool byte 2", with(49, 2)},
      {"text not UTF-8", with(69, 0xff)},
      {"text longer than the payload", with(63, 0x7f)},
      {"length without end", Hex("ffffffffffffffffffff")},
  };
  // Every case must fail, and out must keep its earlier version, so a failed decode writes nothing
  // into the target.
  for (const auto& c : cases) {
    CycleRecord out;
    out.version = "kept";
    EXPECT_FALSE(DecodeRecord(zenoh::Bytes(c.bytes), out)) << c.what;
    EXPECT_EQ(out.version, "kept") << c.what;
  }
  // Encoding a text that is not UTF-8 throws instead of sending it.
  EXPECT_THROW(EncodeRecord(Command{0, 0.0, false, "\xff"}), zenoh::ZException);
}

TEST(PairKeys, SerialsAreNormalisedAndChecked) {
  // The key is "tavrel_qov/" followed by both normalised serials joined by a hyphen.
  EXPECT_EQ(PairKeyBase("Kappa4-123456", "Kappa4-654321"), "tavrel_qov/Kappa4-123456-Kappa4-654321");
  // Both sites meet whichever separator or blanks their operators typed.
  EXPECT_EQ(PairKeyBase(" Kappa4_123456", "Kappa4 - 654321\t"), PairKeyBase("Kappa4-123456", "Kappa4-654321"));
  // Rejected: a missing number, a second separator, an empty part, wildcards, key-expression
  // characters such as / ? # $, a leading @, an empty serial and a trailing newline.
  for (const char* bad : {"Kappa4", "Kappa4-12-34", "Kappa4_12-34", "-123", "Kappa4-", "Kappa4-*", "Kappa4-**",
                          "Kappa4-1/x", "Kappa4-$*", "@Kappa4-1", "Kappa4-1?a", "Kappa4-1#", "", "Kappa4-12\n"}) {
    EXPECT_THROW(NormalizeSerialForKey(bad), std::invalid_argument) << bad;
  }
  // The message quotes the serial as given, in brackets.
  ExpectThrowText<std::invalid_argument>([] { PairKeyBase("Kappa4-1", "Kappa4-1/**"); },
                                         "[tavrel::teleop_service::PairKeyBase] Invalid robot serial number: [Kappa4-1/**]");
}

TEST(RpcTimeout, MillisecondsClampedToAtLeastOne) {
  // 0.0015 s and 0.0009 s both give 1 ms, and zero, negatives and NaN are clamped up to 1. 1e300
  // is capped at 86400000 ms, 24 hours.
  const std::pair<double, int64_t> cases[] = {
      {5.0, 5000}, {0.0015, 1}, {0.0009, 1}, {0.0, 1}, {-3.0, 1},
      {std::numeric_limits<double>::quiet_NaN(), 1}, {1e300, 86400000}, {0.25, 250}};
  for (const auto& [seconds, ms] : cases) {
    EXPECT_EQ(detail::RpcTimeoutMs(seconds), ms) << seconds;
  }
}

// Two peer sessions joined over loopback, shared by the suite.
class Endpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    NetworkCfgStd cfg;
    cfg.public_ipv4_address = "127.0.0.1";
    // A port found free can be taken by another program before the listener
    // binds it: then another one is tried.
    for (int attempt = 1;; ++attempt) {
      cfg.is_tcp_server = true;
      cfg.listening_port = FreePort();
      try {
        a_ = new std::shared_ptr<TeleopSession>(std::make_shared<TeleopSession>(cfg));
        break;
      } catch (const std::runtime_error& e) {
        // Only an "Address already in use" failure is retried, up to three attempts, and any other
        // error is rethrown at once.
        if (attempt >= 3 || std::string(e.what()).find("Address already in use") == std::string::npos) throw;
      }
    }
    // The same cfg keeps A's port and address, so B connects to A rather than listening.
    cfg.is_tcp_server = false;
    b_ = new std::shared_ptr<TeleopSession>(std::make_shared<TeleopSession>(cfg));
  }
  static void TearDownTestSuite() {
    // B, which connects, is released before A, which it connects to.
    delete b_;
    delete a_;
  }
  static std::shared_ptr<zenoh::Session> A() { return (*a_)->session; }
  static std::shared_ptr<zenoh::Session> B() { return (*b_)->session; }

  // A reliable publisher on `key` in A that sends any bytes.
  static zenoh::Publisher RawPublisher(const std::string& key) {
    // Blocking congestion control makes a put wait rather than drop when the link is congested.
    // Bypassing Publisher<T> lets the tests send payloads that do not decode.
    zenoh::Session::PublisherOptions options;
    options.congestion_control = zenoh::Z_CONGESTION_CONTROL_BLOCK;
    return A()->declare_publisher(zenoh::KeyExpr(key), std::move(options));
  }

  static std::shared_ptr<TeleopSession>* a_;
  static std::shared_ptr<TeleopSession>* b_;
};
std::shared_ptr<TeleopSession>* Endpoints::a_ = nullptr;
std::shared_ptr<TeleopSession>* Endpoints::b_ = nullptr;

TEST_F(Endpoints, SubscriberDropsMalformedPayloadsAndSurvivesAThrowingHandler) {
  std::mutex m;
  std::vector<int32_t> seen;
  // Records each decoded type under the mutex, and type 3 throws from inside the handler.
  auto sub = std::make_shared<Subscriber<Command>>(B(), "wan/ep/sub", [&](const Command& c) {
    {
      std::lock_guard<std::mutex> lock(m);
      seen.push_back(c.type);
    }
    if (c.type == 3) {
      throw std::runtime_error("handler failure");
    }
  });
  // Warmed up on a key of its own, declared after the one under test: once
  // its records come, the subscription before it has reached A as well, and
  // no warm-up record can queue ahead of (or crowd out) the ones counted.
  std::atomic<bool> warm{false};
  auto ready = std::make_shared<Subscriber<Command>>(B(), "wan/ep/sub_ready", [&](const Command&) { warm = true; });
  auto raw_ready = RawPublisher("wan/ep/sub_ready");
  // Puts made before B's subscription is known on A are lost, so the put is repeated every 50 ms
  // until one arrives or kWaitLimit runs out.
  ASSERT_TRUE(WaitFor(
      [&] {
        raw_ready.put(EncodeRecord(Command{0, 0, false, "warm-up"}));
        return warm.load();
      },
      tavrel::test::kWaitLimit, std::chrono::milliseconds(50)));
  auto raw = RawPublisher("wan/ep/sub");
  const Bytes good = EncodeRecord(Command{1, 2.5, true, "x"}).vector();
  // These two differ from a valid record by one byte, and both must be dropped without reaching
  // the handler.
  raw.put(zenoh::Bytes(Join({good, Hex("00")})));                     // one byte extra
  raw.put(zenoh::Bytes(Bytes(good.begin(), good.end() - 1)));         // one byte short
  raw.put(EncodeRecord(Command{3, 0, false, "throws"}));
  raw.put(EncodeRecord(Command{4, 0, false, "after"}));
  // Samples on the one link keep their order, so once type 4 is seen every earlier put has been
  // handled.
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        return !seen.empty() && seen.back() == 4;
      }));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_EQ(seen, (std::vector<int32_t>{3, 4})) << "the malformed ones dropped, the handler alive after throwing";
}

TEST_F(Endpoints, TakeLatestKeepsOnlyTheNewest) {
  // Holds only the newest decoded sample. TakeLatest returns true once per new sample and false
  // until another arrives.
  auto latest = std::make_shared<RealtimeSubscriber<Command>>(B(), "wan/ep/latest");
  // Declared after it, so a sample reaches the witness after the slot.
  std::mutex m;
  Bytes last_seen;
  auto witness = B()->declare_subscriber(
      zenoh::KeyExpr("wan/ep/latest"),
      [&](const zenoh::Sample& sample) {
        std::lock_guard<std::mutex> lock(m);
        last_seen = sample.get_payload().vector();
      },
      zenoh::closures::none);
  auto pub = std::make_shared<Publisher<Command>>(A(), "wan/ep/latest");
  auto raw = RawPublisher("wan/ep/latest");
  Command out;
  // Each attempt publishes a type-0 record until one is taken, which also leaves the slot empty
  // before the counted puts.
  ASSERT_TRUE(WaitFor(
      [&] {
        pub->Publish(Command{0, 0, false, ""});
        return latest->TakeLatest(out);
      }));
  pub->Publish(Command{10, 1.0, false, "first"});
  pub->Publish(Command{11, 2.0, true, "second"});
  // An undecodable sample must not replace or clear the decoded one already in the slot.
  raw.put(zenoh::Bytes(Hex("00")));  // does not decode: the slot keeps the second
  // Samples keep their order on the one link: once the witness has the
  // last one, the slot has seen all three.
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(m);
        return last_seen == Hex("00");
      }));
  ASSERT_TRUE(latest->TakeLatest(out));
  EXPECT_EQ(out.type, 11);
  EXPECT_EQ(out.note, "second");
  out.note = "untouched";
  // After a take the slot is empty: false is returned and out is left as it was.
  EXPECT_FALSE(latest->TakeLatest(out));
  EXPECT_EQ(out.note, "untouched");
}

TEST_F(Endpoints, RealtimeEndpointsAndCanonicalKeys) {
  // "a/**/**" is the redundant form of "a/**".
  auto latest = std::make_shared<RealtimeSubscriber<CycleRecord>>(B(), "wan/ep/rt/**/**");
  // The key is kept as given, while the declared subscription uses the canonical form.
  EXPECT_EQ(latest->key, "wan/ep/rt/**/**");
  EXPECT_EQ(latest->subscriber->get_keyexpr(), "wan/ep/rt/**");
  auto pub = std::make_shared<RealtimePublisher<CycleRecord>>(A(), "wan/ep/rt/pair");
  CycleRecord out;
  // Repeated publishing covers the time before A knows of B's subscription.
  ASSERT_TRUE(WaitFor(
      [&] {
        pub->Publish(SampleCycle());
        return latest->TakeLatest(out);
      }));
  EXPECT_EQ(out.version, "v1.6.3");
  EXPECT_EQ(out.timestamp_ms, 1700000000000);
  // Nobody listens here: publishing still succeeds.
  auto lonely = std::make_shared<RealtimePublisher<CycleRecord>>(A(), "wan/ep/nobody");
  EXPECT_NO_THROW(lonely->Publish(SampleCycle()));
}

TEST_F(Endpoints, BadKeysAndMissingSessionsAreRefused) {
  // Each key is an invalid key expression, and all three endpoint kinds throw on construction.
  for (const char* key : {"", "a//b", "a/#", "a?b"}) {
    EXPECT_THROW(Publisher<Command>(A(), key), zenoh::ZException) << key;
    EXPECT_THROW(RealtimeSubscriber<Command>(A(), key), zenoh::ZException) << key;
    EXPECT_THROW((RpcServer<Command, Command>(A(), key, [](const Command& c) { return c; })), zenoh::ZException)
        << key;
  }
  // A null session is refused with invalid_argument before any zenoh call.
  EXPECT_THROW(RealtimePublisher<Command>(nullptr, "a"), std::invalid_argument);
}

TEST_F(Endpoints, RpcRoundTripAndNoServer) {
  auto server = std::make_shared<RpcServer<Command, Command>>(A(), "wan/ep/rpc", [](const Command& c) {
    // Every field is changed, so the reply shows the server really handled the request.
    return Command{c.type * 2, c.width + 1, !c.flag, c.note + "!"};
  });
  auto client = std::make_shared<RpcClient<Command, Command>>(B(), "wan/ep/rpc");
  Command reply;
  // The first calls can fail until A's queryable is known on B, hence the retry with a 1 s
  // time-out each.
  ASSERT_TRUE(WaitFor([&] { return client->Call(Command{21, 1.5, false, "hi"}, reply, 1.0); }));
  EXPECT_EQ(reply.type, 42);
  EXPECT_EQ(reply.width, 2.5);
  EXPECT_TRUE(reply.flag);
  EXPECT_EQ(reply.note, "hi!");

  auto nobody = std::make_shared<RpcClient<Command, Command>>(B(), "wan/ep/nobody");
  reply.note = "kept";
  const auto start = std::chrono::steady_clock::now();
  // With no queryable the call returns false well within the bound and leaves reply untouched.
  EXPECT_FALSE(nobody->Call(Command{1, 0, false, ""}, reply, 1.0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
  EXPECT_EQ(reply.note, "kept");
  EXPECT_FALSE(nobody->Call(Command{1, 0, false, ""}, reply, 0.0001));  // 1 ms, not zenoh's 10 s default
  // A request text that is not UTF-8 fails at encoding, so the call throws instead of returning
  // false.
  EXPECT_THROW(client->Call(Command{1, 0, false, "\xfe"}, reply, 1.0), zenoh::ZException);
}

TEST_F(Endpoints, RpcServerFailuresEndTheCallWithoutAReply) {
  std::atomic<int> handled{0};
  auto server = std::make_shared<RpcServer<Command, Command>>(A(), "wan/ep/rpc_fail", [&](const Command& c) {
    ++handled;
    if (c.type == 13) {
      throw std::runtime_error("handler failure");
    }
    return c;
  });
  auto client = std::make_shared<RpcClient<Command, Command>>(B(), "wan/ep/rpc_fail");
  Command reply;
  ASSERT_TRUE(WaitFor([&] { return client->Call(Command{1, 0, false, ""}, reply, 1.0); }));
  const auto start = std::chrono::steady_clock::now();
  // Against a 10 s time-out the call must end within 8 s, so a throwing handler ends the query
  // without a reply instead of leaving it to time out.
  EXPECT_FALSE(client->Call(Command{13, 0, false, ""}, reply, 10.0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8)) << "waited for the deadline";
  // A query without payload reaches no handler.
  const int before = handled.load();
  std::atomic<bool> done{false};
  // The last callback runs when the query is finished, which marks the point at which any handler
  // would have run.
  B()->get(zenoh::KeyExpr("wan/ep/rpc_fail"), "", [](const zenoh::Reply&) {}, [&] { done = true; });
  ASSERT_TRUE(WaitFor([&] { return done.load(); }));
  EXPECT_EQ(handled.load(), before);
  // The server still answers afterwards.
  EXPECT_TRUE(client->Call(Command{2, 0, false, ""}, reply, 2.0));
}

// A deferred server: the handler keeps the responder and returns; a worker
// answers later. A responder let go unanswered ends the call at once, not at
// its time-out.
TEST_F(Endpoints, DeferredServerAnswersFromAnotherThread) {
  std::mutex m;
  std::condition_variable cv;
  // Requests and their responders, queued by the handler and taken by the worker in arrival order.
  std::vector<std::pair<Command, RpcResponder<Command>>> kept;
  std::atomic<int> handlers_returned{0};
  auto server = std::make_shared<RpcServer<Command, Command>>(
      A(), "wan/ep/rpc_deferred",
      RpcServer<Command, Command>::DeferredHandler([&](const Command& c, RpcResponder<Command> responder) {
        {
          std::lock_guard<std::mutex> lock(m);
          // The responder is moved out, so the handler can return while the call stays open.
          kept.emplace_back(c, std::move(responder));
        }
        cv.notify_all();
        ++handlers_returned;
      }));
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      // The wait ends on stop or a queued item, and an empty queue at that point means stop was
      // set.
      cv.wait(lock, [&] { return stop || !kept.empty(); });
      if (kept.empty()) return;
      std::optional<std::pair<Command, RpcResponder<Command>>> item(std::move(kept.front()));
      kept.erase(kept.begin());
      // The lock is released while answering, so the handler can queue further requests meanwhile.
      lock.unlock();
      if (item->first.type == 13) {
        // Type 13's responder is destroyed without a reply, which must end the call.
        item.reset();  // let go unanswered
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // well after the handler returned
        EXPECT_TRUE(item->second.Reply(Command{item->first.type, 0, true, "late " + item->first.note}));
      }
      lock.lock();
    }
  });
  auto client = std::make_shared<RpcClient<Command, Command>>(B(), "wan/ep/rpc_deferred");
  Command reply;
  ASSERT_TRUE(WaitFor([&] { return client->Call(Command{1, 0, false, "x"}, reply, 2.0); }));
  EXPECT_EQ(reply.note, "late x");
  EXPECT_TRUE(reply.flag);
  const auto start = std::chrono::steady_clock::now();
  // Against a 30 s time-out the call must fail within 20 s, because the call ends when the
  // responder is released.
  EXPECT_FALSE(client->Call(Command{13, 0, false, ""}, reply, 30.0));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "waited for the time-out";
  {
    std::lock_guard<std::mutex> lock(m);
    stop = true;
  }
  cv.notify_all();
  worker.join();
  // At least 2, because warm-up retries can also reach the handler.
  EXPECT_GE(handlers_returned.load(), 2);
}

// A raw queryable that keeps its queries, so the test decides when and how
// each is answered; a request of type -1 is answered at once (warm-up).
class HeldQueries {
 public:
  // Each query other than the type -1 warm-up is copied into held_, and it stays open until Finish
  // drops that copy.
  HeldQueries(const std::shared_ptr<zenoh::Session>& session, const std::string& key)
      : key_(key),
        queryable_(session->declare_queryable(
            zenoh::KeyExpr(key),
            [this](const zenoh::Query& q) {
              Command request;
              // A query must have a payload that decodes as a Command of type -1 to be answered at
              // once.
              if (q.get_payload() && DecodeRecord(q.get_payload()->get(), request) && request.type == -1) {
                q.reply(zenoh::KeyExpr(key_), EncodeRecord(request));
                return;
              }
              std::lock_guard<std::mutex> lock(m_);
              held_.push_back(q);
            },
            zenoh::closures::none)) {}
  // Until the queryable is known on the client's side.
  static void WarmUp(RpcClient<Command, Command>& client) {
    Command reply;
    // Retries 0.5 s calls until the queryable answers, so later queries are not lost.
    ASSERT_TRUE(WaitFor([&] { return client.Call(Command{-1, 0, false, ""}, reply, 0.5); }));
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(m_);
    return held_.size();
  }
  void Reply(size_t i, const zenoh::Bytes& payload) {
    std::lock_guard<std::mutex> lock(m_);
    // Sends one reply without ending the query, so several replies can go to one call.
    held_[i]->reply(zenoh::KeyExpr(key_), zenoh::Bytes(payload));
  }
  void Finish(size_t i) {
    std::lock_guard<std::mutex> lock(m_);
    held_[i].reset();  // the last copy gone: the query ends
  }

 private:
  std::mutex m_;
  std::vector<std::optional<zenoh::Query>> held_;
  const std::string key_;
  zenoh::Queryable<void> queryable_;  // last: undeclared first
};

// The first reply that decodes is kept: the one with an extra byte is skipped, "second" is taken
// and "third" is ignored.
TEST_F(Endpoints, RpcTakesTheFirstReplyThatDecodes) {
  HeldQueries server(A(), "wan/ep/rpc_first");
  auto client = std::make_shared<RpcClient<Command, Command>>(B(), "wan/ep/rpc_first");
  HeldQueries::WarmUp(*client);
  Command reply;
  bool ok = false;
  // Call blocks, so it runs on its own thread while the test answers the held query.
  std::thread caller([&] { ok = client->Call(Command{1, 0, false, ""}, reply, 10.0); });
  ASSERT_TRUE(WaitFor([&] { return server.Count() == 1; }));
  const Bytes second = EncodeRecord(Command{2, 0, false, "second"}).vector();
  server.Reply(0, zenoh::Bytes(Join({second, Hex("00")})));  // one byte too many: ignored
  server.Reply(0, zenoh::Bytes(second));
  server.Reply(0, EncodeRecord(Command{3, 0, false, "third"}));
  // Ending the query releases the call, and the caller thread is joined only after it.
  server.Finish(0);
  caller.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(reply.note, "second");

  // Two servers on one key: one of their whole replies.
  auto s1 = std::make_shared<RpcServer<Command, Command>>(A(), "wan/ep/rpc_two",
                                                          [](const Command&) { return Command{1, 1, true, "one"}; });
  auto s2 = std::make_shared<RpcServer<Command, Command>>(A(), "wan/ep/rpc_two",
                                                          [](const Command&) { return Command{2, 2, false, "two"}; });
  auto two = std::make_shared<RpcClient<Command, Command>>(B(), "wan/ep/rpc_two");
  ASSERT_TRUE(WaitFor([&] { return two->Call(Command{}, reply, 1.0); }));
  EXPECT_TRUE((reply.type == 1 && reply.note == "one") || (reply.type == 2 && reply.note == "two")) << reply.note;
}

// The second caller's query leaves only after the first call returned.
TEST_F(Endpoints, CallsOnOneClientRunOneAtATime) {
  HeldQueries server(A(), "wan/ep/rpc_serial");
  auto client = std::make_shared<RpcClient<Command, Command>>(B(), "wan/ep/rpc_serial");
  HeldQueries::WarmUp(*client);
  Command r1;
  Command r2;
  std::atomic<int> done{0};
  bool ok1 = false;
  bool ok2 = false;
  std::thread first([&] {
    ok1 = client->Call(Command{1, 0, false, ""}, r1, 10.0);
    ++done;
  });
  // The first query must be held before the second caller starts.
  ASSERT_TRUE(WaitFor([&] { return server.Count() == 1; }));
  std::thread second([&] {
    ok2 = client->Call(Command{2, 0, false, ""}, r2, 10.0);
    ++done;
  });
  // For 500 ms while the first call is open, no second query may reach the server.
  EXPECT_FALSE(WaitFor([&] { return server.Count() > 1; }, std::chrono::milliseconds(500))) << "a second query left during the first call";
  server.Reply(0, EncodeRecord(Command{1, 0, false, "r1"}));
  server.Finish(0);
  // The second query arrives only after the first query has been answered and finished.
  ASSERT_TRUE(WaitFor([&] { return server.Count() == 2; }));
  server.Reply(1, EncodeRecord(Command{2, 0, false, "r2"}));
  server.Finish(1);
  first.join();
  second.join();
  EXPECT_TRUE(ok1);
  EXPECT_TRUE(ok2);
  EXPECT_EQ(r1.note, "r1");
  EXPECT_EQ(r2.note, "r2");
}

}  // namespace
}  // namespace tavrel::teleop_service
