// The calls the WAN session service makes, in the shapes it makes them: a
// record serialized field by field and published with the real-time options,
// decoded on the other side with nothing left over; a request answered by a
// complete queryable on its own key and read back by the asker.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "zenoh/test_support.h"

namespace {

struct Record {
  std::array<double, 6> wrench{};
  bool engaged = false;
  int64_t timestamp_ms = 0;
  uint32_t issue_bits = 0;
  uint8_t joint_mask = 0;
  std::string version;
};

zenoh::Bytes encode(const Record& r) {
  zenoh::ext::Serializer s;
  s.serialize(r.wrench);
  s.serialize(r.engaged);
  s.serialize(r.timestamp_ms);
  s.serialize(r.issue_bits);
  s.serialize(r.joint_mask);
  s.serialize(r.version);
  return std::move(s).finish();
}

Record decode(const zenoh::Bytes& b) {
  zenoh::ext::Deserializer d(b);
  Record r;
  r.wrench = d.deserialize<std::array<double, 6>>();
  r.engaged = d.deserialize<bool>();
  r.timestamp_ms = d.deserialize<int64_t>();
  r.issue_bits = d.deserialize<uint32_t>();
  r.joint_mask = d.deserialize<uint8_t>();
  r.version = d.deserialize<std::string>();
  if (!d.is_done()) throw zenoh::ZException("Payload contains more bytes than required for deserialization", -1);
  return r;
}

TEST(ZenohApiUsage, RealtimeRecordAndRequestReplyBetweenTwoSessions) {
  int port = zenoh_test::free_port();
  auto leader = std::make_shared<zenoh::Session>(zenoh::Session::open(zenoh::Config::from_str(zenoh_test::peer_listen(port))));
  auto follower = std::make_shared<zenoh::Session>(zenoh::Session::open(zenoh::Config::from_str(zenoh_test::peer_connect(port))));

  // Follower side: latest-record slot and a complete queryable.
  std::mutex m;
  std::condition_variable cv;
  std::optional<Record> latest;
  size_t payload_size = 0;
  std::optional<zenoh::Subscriber<void>> sub = follower->declare_subscriber(
      zenoh::KeyExpr("tavrel_qov/A-1-B-2/leader_tx", true),
      [&](const zenoh::Sample& s) {
        try {
          Record r = decode(s.get_payload());
          std::lock_guard<std::mutex> lk(m);
          latest = r;
          payload_size = s.get_payload().size();
          cv.notify_all();
        } catch (const std::exception&) {
        }
      },
      zenoh::closures::none);
  zenoh::Session::QueryableOptions qopts;
  qopts.complete = true;
  const zenoh::KeyExpr rpc_key("tavrel_qov/A-1-B-2/gripper/rpc", true);
  auto server = follower->declare_queryable(
      rpc_key,
      [rpc_key](const zenoh::Query& q) {
        auto payload = q.get_payload();
        if (!payload) return;
        zenoh::ext::Deserializer d(payload->get());
        int32_t type = d.deserialize<int32_t>();
        std::string name = d.deserialize<std::string>();
        zenoh::ext::Serializer s;
        s.serialize(true);
        s.serialize(std::string("enabled ") + name + " " + std::to_string(type));
        s.serialize(int64_t{42});
        zenoh::Query::ReplyOptions ro;
        ro.encoding = zenoh::Encoding("zenoh/serialized");
        q.reply(rpc_key, std::move(s).finish(), std::move(ro));
      },
      zenoh::closures::none, std::move(qopts));

  // Leader side: real-time publisher with the endpoint options.
  zenoh::Session::PublisherOptions popts;
  popts.congestion_control = zenoh::Z_CONGESTION_CONTROL_DROP;
  popts.priority = zenoh::Z_PRIORITY_REAL_TIME;
  popts.is_express = true;
  popts.reliability = zenoh::Z_RELIABILITY_BEST_EFFORT;
  popts.encoding = zenoh::Encoding("zenoh/serialized");
  auto pub = leader->declare_publisher(zenoh::KeyExpr("tavrel_qov/A-1-B-2/leader_tx", true), std::move(popts));
  Record sent{{1, 2, 3, 0.1, 0.2, 0.3}, true, 1700000000000, 0x04, 0x40, "v1.6.3"};
  ASSERT_TRUE(zenoh_test::wait_for(
      [&] {
        pub.put(encode(sent));
        std::lock_guard<std::mutex> lk(m);
        return latest.has_value();
      },
      3000));
  {
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(payload_size, 70u);
    EXPECT_EQ(latest->wrench, sent.wrench);
    EXPECT_TRUE(latest->engaged);
    EXPECT_EQ(latest->timestamp_ms, sent.timestamp_ms);
    EXPECT_EQ(latest->version, "v1.6.3");
  }

  // Leader side: one request, first good reply wins, the finish ends the wait.
  // The queryable's declaration follows the subscriber's and may reach the
  // leader a moment after the first record came through: a request before it
  // finds no one, and is asked again.
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::string message;
    bool done = false, ok = false;
  };
  auto ask = [&] {
    auto st = std::make_shared<State>();
    zenoh::ext::Serializer req;
    req.serialize(int32_t{0});
    req.serialize(std::string("hand"));
    req.serialize(int64_t{7});
    zenoh::Session::GetOptions gopts;
    gopts.target = zenoh::Z_QUERY_TARGET_BEST_MATCHING;
    gopts.payload = std::move(req).finish();
    gopts.encoding = zenoh::Encoding("zenoh/serialized");
    gopts.priority = zenoh::Z_PRIORITY_DATA;
    gopts.is_express = false;
    gopts.timeout_ms = 5000;
    leader->get(
        rpc_key, "",
        [st](const zenoh::Reply& r) {
          if (!r.is_ok()) return;
          zenoh::ext::Deserializer d(r.get_ok().get_payload());
          bool success = d.deserialize<bool>();
          std::string message = d.deserialize<std::string>();
          d.deserialize<int64_t>();
          if (!d.is_done()) return;
          std::lock_guard<std::mutex> lk(st->m);
          if (st->ok) return;
          st->ok = success;
          st->message = message;
          st->done = true;
          st->cv.notify_all();
        },
        [st] {
          std::lock_guard<std::mutex> lk(st->m);
          st->done = true;
          st->cv.notify_all();
        },
        std::move(gopts));
    std::unique_lock<std::mutex> lk(st->m);
    EXPECT_TRUE(st->cv.wait_for(lk, std::chrono::seconds(6), [&] { return st->done; }));
    return std::make_pair(st->ok, st->message);
  };
  std::pair<bool, std::string> answer;
  EXPECT_TRUE(zenoh_test::wait_for(
      [&] {
        answer = ask();
        return answer.first || !answer.second.empty();
      },
      5000));
  EXPECT_TRUE(answer.first);
  EXPECT_EQ(answer.second, "enabled hand 0");
  sub.reset();  // undeclared before the slot it writes into goes
}

}  // namespace
