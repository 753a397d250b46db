// A raw peer plays one side of captured exchanges against a listening
// session, and feeds it malformed bytes.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "zenoh/raw_peer.h"
#include "zenoh/test_support.h"

namespace {

using namespace zenoh_test;

std::vector<std::vector<uint8_t>> capture(const std::string& file, const std::string& dir) {
  return side_of(std::string(ZENOH_VECTORS) + "/" + file, dir);
}

const char* kLeader = "tavrel_qov/L1-F1/leader_tx";
const char* kFollower = "tavrel_qov/L1-F1/follower_tx";
const char* kRpc = "tavrel_qov/L1-F1/rpc";

TEST(ZenohReplay, CapturedConnectorExchangesWithOurAcceptor) {
  auto a = capture("p2p_connector_to_acceptor.hex", "A>B");
  ASSERT_EQ(a.size(), 11u);
  int port = free_port();
  auto session = zenoh::Session::open(zenoh::Config::from_str(peer_listen(port)));
  std::mutex m;
  std::vector<std::vector<uint8_t>> samples;
  auto sub = session.declare_subscriber(
      zenoh::KeyExpr(kLeader),
      [&](const zenoh::Sample& s) {
        std::lock_guard<std::mutex> lk(m);
        samples.push_back(s.get_payload().as_vector());
      },
      zenoh::closures::none);
  std::vector<uint8_t> query_payload;
  zenoh::Session::QueryableOptions qo;
  qo.complete = true;
  auto q = session.declare_queryable(
      zenoh::KeyExpr(kRpc),
      [&](const zenoh::Query& query) {
        if (auto p = query.get_payload()) {
          std::lock_guard<std::mutex> lk(m);
          query_payload = p->get().as_vector();
        }
        zenoh::Query::ReplyOptions ro;
        ro.encoding = zenoh::Encoding::Predefined::zenoh_serialized();
        query.reply(zenoh::KeyExpr(kRpc), zenoh::Bytes(from_hex("07000000026f6b")), std::move(ro));
      },
      zenoh::closures::none, std::move(qo));

  RawPeer raw(port);
  ASSERT_TRUE(raw.connected());
  wire::InitAck ack;
  ASSERT_TRUE(raw.handshake(a[0], &ack));
  EXPECT_EQ(ack.whatami, wire::WhatAmI::kPeer);
  EXPECT_EQ(ack.batch_size, 2048) << "the smaller batch size is echoed";
  EXPECT_EQ(ack.patch.value_or(0), 1u);
  EXPECT_EQ(ack.cookie.size, 16u);

  // Our start-up declarations, closed by DeclareFinal(0).
  std::map<std::string, bool> declared;  // key -> complete queryable
  ASSERT_TRUE(raw.until([&](const wire::NetworkMessage& nm) {
    auto* d = std::get_if<wire::Declare>(&nm);
    EXPECT_NE(d, nullptr) << "only declarations before DeclareFinal(0)";
    if (!d) return false;
    if (auto* s = std::get_if<wire::DeclareSubscriber>(&d->body)) declared[std::string(s->key.suffix)] = false;
    if (auto* qq = std::get_if<wire::DeclareQueryable>(&d->body)) declared[std::string(qq->key.suffix)] = qq->complete;
    if (!std::holds_alternative<wire::DeclareFinal>(d->body)) return false;
    EXPECT_EQ(d->interest_id.value_or(99), 0u);
    return true;
  }));
  EXPECT_EQ(declared.count(kLeader), 1u);
  EXPECT_TRUE(declared[kRpc]);

  // Key expression ids 1 and 2, a keep-alive, a subscriber, then a 70-byte
  // record sent on id 1.
  for (size_t i : {2, 3, 4, 5, 6}) raw.send_raw(a[i]);
  ASSERT_TRUE(wait_for([&] { std::lock_guard<std::mutex> lk(m); return !samples.empty(); }, 3000));
  {
    std::lock_guard<std::mutex> lk(m);
    ASSERT_EQ(samples[0].size(), 70u);
    EXPECT_EQ(std::vector<uint8_t>(a[6].end() - 70, a[6].end()), samples[0]);
  }

  // The same frame again (same sequence number) is a duplicate: dropped.
  raw.send_raw(a[6]);

  // The peer declared a subscriber on follower_tx: our put reaches it.
  session.put(zenoh::KeyExpr(kFollower), zenoh::Bytes("up"));
  EXPECT_TRUE(raw.until([](const wire::NetworkMessage& nm) {
    auto* p = std::get_if<wire::Push>(&nm);
    if (!p) return false;
    EXPECT_EQ(p->key.suffix, kFollower);
    return true;
  }));

  // The captured query: one reply with our payload, then the final answer.
  raw.send_raw(a[7]);
  bool reply_seen = false;
  EXPECT_TRUE(raw.until([&](const wire::NetworkMessage& nm) {
    if (auto* r = std::get_if<wire::Response>(&nm)) {
      EXPECT_EQ(r->request_id, 1u);
      EXPECT_EQ(r->key.suffix, kRpc);
      EXPECT_EQ(r->qos, 0x0d) << "a reply carries the query's QoS";
      EXPECT_TRUE(r->responder.has_value());
      auto& put = std::get<wire::Put>(std::get<wire::Reply>(r->body).body);
      EXPECT_EQ(put.encoding.id, wire::kEncodingZenohSerialized);
      EXPECT_EQ(put.payload.ToVector(), from_hex("07000000026f6b"));
      reply_seen = true;
    }
    auto* rf = std::get_if<wire::ResponseFinal>(&nm);
    if (!rf) return false;
    EXPECT_TRUE(reply_seen) << "the final answer comes after the reply";
    EXPECT_EQ(rf->request_id, 1u);
    return true;
  }));
  {
    std::lock_guard<std::mutex> lk(m);
    EXPECT_EQ(query_payload, from_hex("01000000000000e03f"));
    EXPECT_EQ(samples.size(), 1u) << "a repeated sequence number must not deliver twice";
  }
  // Undeclarations, then bytes that are no message at all: the link goes.
  for (size_t i : {8, 9, 10}) raw.send_raw(a[i]);
  raw.send_raw(from_hex("0400ffffffff"));
  EXPECT_TRUE(raw.closed_by_peer());
  EXPECT_TRUE(wait_for([&] { return zenoh::detail::session_link_count(session) == 0; }, 2000));
}

// Bytes shaped like those of the reference implementation's peers: QoS offered
// in INIT, an MTU-sized batch, a random initial SN, declarations with the
// declare QoS extension, a best-effort push and a query naming expression ids
// of the receiver, then CLOSE.
TEST(ZenohReplay, ReferenceStylePeerIsUnderstood) {
  int port = free_port();
  auto session = zenoh::Session::open(zenoh::Config::from_str(peer_listen(port)));
  RawPeer raw(port);
  wire::InitAck ack;
  ASSERT_TRUE(raw.handshake(from_hex("1900c109f10f1e2d3c4b5a69788796a5b4c3d2e1f00acaff812701"), &ack, 0x123456));
  EXPECT_FALSE(ack.qos) << "QoS is never negotiated";
  EXPECT_FALSE(ack.qos_link.has_value());
  EXPECT_EQ(ack.batch_size, 65482);
  // DeclareKeyExpr id 1, DeclareSubscriber id 10 on it, DeclareFinal(0).
  raw.send_raw(from_hex("270025d6e8489e21082001001c74617672656c5f716f762f4c312d46312f666f6c6c6f7765725f7478"));
  raw.send_raw(from_hex("0a0025d7e8489e2108420a01"));
  raw.send_raw(from_hex("090025d8e848be0021081a"));
  bool push_seen = false;
  for (int i = 0; i < 100 && !push_seen; ++i) {
    session.put(zenoh::KeyExpr(kFollower), zenoh::Bytes("to the subscriber"));
    push_seen = raw.until(
        [](const wire::NetworkMessage& nm) {
          auto* p = std::get_if<wire::Push>(&nm);
          return p && p->key.suffix == kFollower;
        },
        50);
  }
  EXPECT_TRUE(push_seen);
  // A push and a query on ids we never declared: the push is dropped, the
  // query gets its final answer at once, the link stays.
  raw.send_raw(from_hex("510005d6e8489d01211141044606000000000000f03f000000000000004000000000000008409a9999999999b93f9a9999999999c93f333333333333d33f010068e5cf8b01000004000000400676312e362e33"));
  raw.send_raw(from_hex("1a0025d9e8489c0102a10d26904ea303430a0401000000000000e03f"));
  EXPECT_TRUE(raw.until([](const wire::NetworkMessage& nm) {
    auto* rf = std::get_if<wire::ResponseFinal>(&nm);
    return rf && rf->request_id == 1;
  }));
  EXPECT_EQ(zenoh::detail::session_link_count(session), 1u);
  raw.send_raw(from_hex("02000300"));  // CLOSE, generic
  EXPECT_TRUE(wait_for([&] { return zenoh::detail::session_link_count(session) == 0; }, 2000));
}

// Our session as a client of a raw router that sends the captured router
// bytes: a cookie to echo, a 3 s lease and initial SN 1000, a query for one
// of our queryables, an answer to our query.
TEST(ZenohReplay, ClientSessionAgainstCapturedRouter) {
  RawListener listener;
  OpenInBackground opening(client_connect(listener.port()));
  auto router = listener.accept();
  ASSERT_TRUE(router);
  std::vector<uint8_t> hold;
  wire::TransportMessage msg;
  ASSERT_TRUE(router->recv_msg(msg, hold));
  auto* syn = std::get_if<wire::InitSyn>(&msg);
  ASSERT_NE(syn, nullptr);
  EXPECT_EQ(syn->whatami, wire::WhatAmI::kClient);
  EXPECT_EQ(syn->patch.value_or(0), 1u);
  EXPECT_FALSE(syn->qos);
  EXPECT_EQ(syn->batch_size, 65535);
  router->send_raw(from_hex("2100e109f01112131415161718191a1b1c1d1e1f200a000808434f4f4b494534322701"));
  ASSERT_TRUE(router->recv_msg(msg, hold));
  auto* open = std::get_if<wire::OpenSyn>(&msg);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(std::string(open->cookie.begin(), open->cookie.end()), "COOKIE42");
  EXPECT_EQ(open->lease_ms, 10000u);
  router->send_raw(from_hex("04006203e807"));  // OpenAck: lease 3 s, initial SN 1000
  router->send_raw(from_hex("010004"));
  zenoh::Session* session = &opening.get();

  std::mutex m;
  std::vector<std::string> samples;
  auto sub = session->declare_subscriber(
      zenoh::KeyExpr(kLeader),
      [&](const zenoh::Sample& s) {
        std::lock_guard<std::mutex> lk(m);
        samples.push_back(s.get_payload().as_string());
      },
      zenoh::closures::none);
  zenoh::Session::QueryableOptions qo;
  qo.complete = true;
  auto q = session->declare_queryable(
      zenoh::KeyExpr("tavrel_qov/L1-F1/gripper"),
      [](const zenoh::Query& query) {
        zenoh::Query::ReplyOptions ro;
        ro.encoding = zenoh::Encoding::Predefined::zenoh_serialized();
        query.reply(zenoh::KeyExpr("tavrel_qov/L1-F1/gripper"), zenoh::Bytes(from_hex("07000000026f6b")), std::move(ro));
      },
      zenoh::closures::none, std::move(qo));
  // Declarations without interest id and, from a client, no DeclareFinal.
  int subs = 0, qbls = 0, finals = 0;
  router->until(
      [&](const wire::NetworkMessage& nm) {
        auto* d = std::get_if<wire::Declare>(&nm);
        if (!d) return false;
        EXPECT_FALSE(d->interest_id.has_value());
        subs += std::holds_alternative<wire::DeclareSubscriber>(d->body);
        if (auto* dq = std::get_if<wire::DeclareQueryable>(&d->body)) qbls += dq->complete;
        finals += std::holds_alternative<wire::DeclareFinal>(d->body);
        return false;
      },
      300);
  EXPECT_EQ(subs, 1);
  EXPECT_EQ(qbls, 1);
  EXPECT_EQ(finals, 0);

  // A router-stamped put on the full key.
  {
    wire::Push push;
    push.key = wire::WireExpr{0, kLeader, false};
    wire::Put put;
    std::array<uint8_t, 16> rid{};
    rid.fill(0x11);
    put.timestamp = wire::Timestamp{0x67890abc12345678ULL, wire::ZenohId::FromBytes(rid)};
    put.encoding.id = wire::kEncodingZenohSerialized;
    std::vector<uint8_t> payload = {'h', 'i'};
    put.payload = wire::Slice(payload);
    push.body = put;
    router->send_raw(framed(push, 1000));
  }
  EXPECT_TRUE(wait_for([&] { std::lock_guard<std::mutex> lk(m); return samples.size() == 1 && samples[0] == "hi"; }, 2000));

  // The captured query for the gripper queryable (rid 7, SN 1001).
  router->send_raw(from_hex("2a0025e907bc07001874617672656c5f716f762f4c312d46312f67726970706572a10d26904ea30343020407"));
  bool reply = false;
  EXPECT_TRUE(router->until([&](const wire::NetworkMessage& nm) {
    if (auto* r = std::get_if<wire::Response>(&nm)) reply = r->request_id == 7;
    auto* rf = std::get_if<wire::ResponseFinal>(&nm);
    return rf && rf->request_id == 7;
  }));
  EXPECT_TRUE(reply);

  // Our query goes to the router, which answers with the captured reply.
  GetResult got;
  std::thread asker([&] { run_get(*session, kRpc, 2000, got, "q"); });
  ASSERT_TRUE(router->until([](const wire::NetworkMessage& nm) {
    auto* r = std::get_if<wire::Request>(&nm);
    if (!r) return false;
    EXPECT_EQ(r->id, 1u);
    EXPECT_EQ(r->key.suffix, kRpc);
    EXPECT_EQ(r->timeout_ms.value_or(0), 2000u);
    return true;
  }));
  router->send_raw(from_hex("2f0025ec07bb01001474617672656c5f716f762f4c312d46312f727063a10d430a70a1a2a3a4a5a6a7a803044104020800"));
  router->send_raw(from_hex("050025ed071a01"));
  asker.join();
  ASSERT_EQ(got.replies.size(), 1u);
  EXPECT_EQ(got.replies[0], std::string("\x08\x00", 2));
  EXPECT_EQ(got.drops, 1);

  // Idle, the session keeps the link alive within the router's 3 s lease.
  bool keep_alive = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (!keep_alive && std::chrono::steady_clock::now() < until) {
    if (!router->recv_batch(hold, 1500)) break;
    keep_alive = hold.size() == 1 && hold[0] == 0x04;
  }
  EXPECT_TRUE(keep_alive);
}

// Our session connecting, as a peer, to a raw listener that answers with the
// captured listener bytes: an empty cookie, initial SN 0, a key expression
// id and a subscriber on id + "/**", then DeclareFinal(0).
TEST(ZenohReplay, PeerSessionConnectsToCapturedListener) {
  RawListener raw_listener;
  OpenInBackground opening(peer_connect(raw_listener.port()));
  auto listener = raw_listener.accept();
  ASSERT_TRUE(listener);
  std::vector<uint8_t> hold;
  wire::TransportMessage msg;
  ASSERT_TRUE(listener->recv_msg(msg, hold));
  ASSERT_TRUE(std::holds_alternative<wire::InitSyn>(msg));
  listener->send_raw(from_hex("1900e109f1286eb33477089a8e3531cb721523d83a0a0008002701"));
  ASSERT_TRUE(listener->recv_msg(msg, hold));
  auto* open = std::get_if<wire::OpenSyn>(&msg);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->cookie.size, 0u) << "an empty cookie is echoed empty";
  listener->send_raw(from_hex("0300620a00"));
  listener->send_raw(from_hex("110025003e002001000964656d6f2f77697265"));
  listener->send_raw(from_hex("0b0025013e00620101032f2a2a"));
  listener->send_raw(from_hex("050025023e001a"));
  zenoh::Session* session = &opening.get();
  // Our own start-up: no declarations yet, just DeclareFinal(0).
  EXPECT_TRUE(listener->skip_startup_declarations());
  // The listener subscribed to demo/wire/**: a put below it is sent, one
  // elsewhere is not.
  session->put(zenoh::KeyExpr("elsewhere/x"), zenoh::Bytes("no"));
  session->put(zenoh::KeyExpr("demo/wire/a"), zenoh::Bytes("yes"));
  std::vector<std::string> keys;
  listener->until(
      [&](const wire::NetworkMessage& nm) {
        if (auto* p = std::get_if<wire::Push>(&nm)) keys.emplace_back(p->key.suffix);
        return false;
      },
      500);
  EXPECT_EQ(keys, std::vector<std::string>{"demo/wire/a"});
}

// A peer's subscriber declared after its DeclareFinal(0), as one declared
// once its session is open, gets a stream from the moment our session knows
// of it, in one unbroken run: sending the peer records before its
// DeclareFinal(0) came, and then none until its declaration did, would leave
// a hole in the middle of a reliable stream. Each step ends with an interest
// answered: the session has then handled all the peer sent before it, and
// the answer comes behind everything the session sent before. The peer is
// accepted by our session, or accepts it (its open then stops waiting for
// the peer's DeclareFinal(0) after a while).
TEST(ZenohReplay, LateDeclaredSubscriberGetsAStreamWithoutAHole) {
  for (const bool session_listens : {true, false}) {
    SCOPED_TRACE(session_listens ? "our session accepts the peer" : "our session connects to the peer");
    std::unique_ptr<zenoh::Session> listening;
    std::unique_ptr<OpenInBackground> opening;
    RawListener raw_listener;
    std::unique_ptr<RawPeer> raw;
    zenoh::Session* session = nullptr;
    if (session_listens) {
      const int port = free_port();
      listening = std::make_unique<zenoh::Session>(open_session(peer_listen(port)));
      session = listening.get();
      raw = std::make_unique<RawPeer>(port);
      ASSERT_TRUE(raw->handshake(init_syn_bytes()));
    } else {
      // The captured listener's InitAck and OpenAck (initial SN 0).
      opening = std::make_unique<OpenInBackground>(peer_connect(raw_listener.port()));
      raw = raw_listener.accept();
      ASSERT_TRUE(raw);
      std::vector<uint8_t> hold;
      wire::TransportMessage msg;
      ASSERT_TRUE(raw->recv_msg(msg, hold));
      ASSERT_TRUE(std::holds_alternative<wire::InitSyn>(msg));
      raw->send_raw(from_hex("1900e109f1286eb33477089a8e3531cb721523d83a0a0008002701"));
      ASSERT_TRUE(raw->recv_msg(msg, hold));
      ASSERT_TRUE(std::holds_alternative<wire::OpenSyn>(msg));
      raw->send_raw(from_hex("0300620a00"));
      session = &opening->get();
    }
    ASSERT_TRUE(raw->skip_startup_declarations());
    zenoh::Session::PublisherOptions opts;
    opts.congestion_control = zenoh::Z_CONGESTION_CONTROL_BLOCK;
    opts.reliability = zenoh::Z_RELIABILITY_RELIABLE;
    auto pub = session->declare_publisher(zenoh::KeyExpr("test/run"), std::move(opts));

    std::vector<uint32_t> got;
    auto put = [&](uint32_t seq) {
      std::vector<uint8_t> p(8, 0);
      std::memcpy(p.data(), &seq, 4);
      pub.put(zenoh::Bytes(std::move(p)));
    };
    auto round_trip = [&](uint32_t id) {
      wire::Interest interest;
      interest.id = id;
      interest.mode = wire::InterestMode::kCurrent;
      interest.options = wire::interest_option::kSubscribers;
      raw->send_net(interest);
      return raw->until([&](const wire::NetworkMessage& nm) {
        if (auto* p = std::get_if<wire::Push>(&nm)) {
          uint32_t seq = 0;
          std::memcpy(&seq, std::get<wire::Put>(p->body).payload.data, 4);
          got.push_back(seq);
        }
        auto* d = std::get_if<wire::Declare>(&nm);
        return d && d->interest_id == id && std::holds_alternative<wire::DeclareFinal>(d->body);
      });
    };

    put(0);  // before the peer's DeclareFinal(0)
    raw->send_net(wire::Declare{0, wire::qos::kDefault, std::nullopt, wire::DeclareFinal{}});
    ASSERT_TRUE(round_trip(1));
    put(1);  // after it, before the subscriber is known
    wire::Declare sub;
    sub.body = wire::DeclareSubscriber{1, wire::WireExpr{0, "test/run", false}};
    raw->send_net(sub);
    ASSERT_TRUE(round_trip(2));
    put(2);
    put(3);
    ASSERT_TRUE(round_trip(3));
    EXPECT_EQ(got, (std::vector<uint32_t>{2, 3}));
  }
}

TEST(ZenohReplay, InterestIsAnsweredWithMatchingDeclarationsThenFinal) {
  int port = free_port();
  auto session = zenoh::Session::open(zenoh::Config::from_str(peer_listen(port)));
  auto sub_in = session.declare_subscriber(zenoh::KeyExpr("test/i/a"), [](const zenoh::Sample&) {}, zenoh::closures::none);
  auto sub_out = session.declare_subscriber(zenoh::KeyExpr("other/b"), [](const zenoh::Sample&) {}, zenoh::closures::none);
  auto qbl = session.declare_queryable(zenoh::KeyExpr("test/i/q"), [](const zenoh::Query&) {}, zenoh::closures::none);
  RawPeer raw(port);
  ASSERT_TRUE(raw.handshake(init_syn_bytes()));
  ASSERT_TRUE(raw.skip_startup_declarations());
  wire::Interest interest;
  interest.id = 9;
  interest.mode = wire::InterestMode::kCurrentFuture;
  interest.options = wire::interest_option::kSubscribers | wire::interest_option::kKeyExprs;
  interest.key = wire::WireExpr{0, "test/i/**", false};
  raw.send_net(interest);
  std::vector<std::string> answered;
  EXPECT_TRUE(raw.until([&](const wire::NetworkMessage& nm) {
    auto* d = std::get_if<wire::Declare>(&nm);
    if (!d) return false;
    EXPECT_EQ(d->interest_id.value_or(0), 9u);
    if (auto* ds = std::get_if<wire::DeclareSubscriber>(&d->body)) answered.emplace_back(ds->key.suffix);
    if (std::holds_alternative<wire::DeclareQueryable>(d->body)) answered.emplace_back("queryable");
    return std::holds_alternative<wire::DeclareFinal>(d->body);
  }));
  EXPECT_EQ(answered, std::vector<std::string>{"test/i/a"});
}

TEST(ZenohReplay, FragmentedValueIsReassembled) {
  auto a = capture("p2p_fragment.hex", "A>B");
  ASSERT_EQ(a.size(), 6u);
  int port = free_port();
  auto session = zenoh::Session::open(zenoh::Config::from_str(peer_listen(port)));
  std::mutex m;
  std::string value;
  auto sub = session.declare_subscriber(
      zenoh::KeyExpr("demo/frag"),
      [&](const zenoh::Sample& s) {
        std::lock_guard<std::mutex> lk(m);
        value = s.get_payload().as_string();
      },
      zenoh::closures::none);
  RawPeer raw(port);
  ASSERT_TRUE(raw.handshake(a[0]));
  for (size_t i : {2, 3, 4, 5}) raw.send_raw(a[i]);
  ASSERT_TRUE(wait_for([&] { std::lock_guard<std::mutex> lk(m); return !value.empty(); }, 3000));
  std::lock_guard<std::mutex> lk(m);
  EXPECT_EQ(value.size(), 2507u);
  EXPECT_EQ(value.substr(0, 9), "[   0] AB");
}

TEST(ZenohMalformed, BadBytesCloseTheLinkAndTheSessionGoesOn) {
  int port = free_port();
  auto session = zenoh::Session::open(zenoh::Config::from_str(peer_listen(port)));
  std::atomic<int> got{0};
  auto sub = session.declare_subscriber(zenoh::KeyExpr("test/ok"), [&](const zenoh::Sample&) { got++; },
                                        zenoh::closures::none);
  struct Case {
    const char* what;
    bool after_handshake;
    std::string hex;
  };
  const Case cases[] = {
      {"keep-alive instead of INIT", false, "010004"},
      {"truncated InitSyn", false, "0500c109f1ffff"},
      {"protocol version 8", false, "1400810801" "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a" "2701"},
      {"unknown header", false, "0100ff"},
      {"truncated push", true, "04002500dd01"},
      {"key length beyond any bound", true, "090025003d00ffffffff0f"},
      {"unknown mandatory extension", true, "09002500bd00017a1f0100"},
      {"InitSyn on an open link", true, ""},
      {"reserved extension encoding", true, "07002500bd00017a60"},
      {"payload longer than the batch", true, "08002500bd00017a0105"},
  };
  for (const Case& c : cases) {
    RawPeer raw(port);
    ASSERT_TRUE(raw.connected()) << c.what;
    if (c.after_handshake) {
      ASSERT_TRUE(raw.handshake(init_syn_bytes())) << c.what;
      raw.send_raw(c.hex.empty() ? init_syn_bytes() : from_hex(c.hex));
    } else {
      raw.send_raw(from_hex(c.hex));
    }
    EXPECT_TRUE(raw.closed_by_peer()) << c.what;
  }
  // Still serving: a well-behaved peer gets through.
  PeerProcess child(peer_connect(port));
  ASSERT_EQ(child.expect("ok open"), "ok open");
  ASSERT_EQ(child.ask("pub test/ok 5 1000 reliable block", "ok"), "ok pub");
  EXPECT_TRUE(wait_for([&] { return got.load() == 5; }, 3000));
}

// A peer that keeps asking but never reads: the answers it provokes cannot
// pile up without end; the session gives the link up.
TEST(ZenohResourceLimits, PeerThatAsksButNeverReadsLosesItsLink) {
  int port = free_port();
  auto session = zenoh::Session::open(zenoh::Config::from_str(peer_listen(port)));
  std::vector<zenoh::Subscriber<void>> subs;
  for (int i = 0; i < 100; ++i) {
    subs.push_back(session.declare_subscriber(zenoh::KeyExpr("test/limits/" + std::to_string(i) + "/" +
                                                             std::string(400, 'k')),
                                              [](const zenoh::Sample&) {}, zenoh::closures::none));
  }
  RawPeer raw(port);
  ASSERT_TRUE(raw.handshake(init_syn_bytes()));
  // The session adopts the link just after its OpenAck went out.
  ASSERT_TRUE(wait_for([&] { return zenoh::detail::session_link_count(session) == 1; }, 3000));
  // Each interest is answered with 101 declarations; 600 of them make far
  // more than the socket buffers and any sane send queue hold.
  for (uint32_t sn = 0; sn < 6; ++sn) {
    std::vector<uint8_t> buf;
    wire::Writer w(buf);
    size_t mark = wire::BeginBatch(w);
    wire::EncodeFrameHeader(w, true, sn);
    for (uint32_t i = 0; i < 100; ++i) {
      wire::Interest interest;
      interest.id = sn * 100 + i + 1;
      interest.mode = wire::InterestMode::kCurrent;
      interest.options = wire::interest_option::kSubscribers | wire::interest_option::kKeyExprs;
      wire::Encode(w, wire::NetworkMessage(interest));
    }
    ASSERT_TRUE(wire::EndBatch(w, mark));
    raw.send_raw(buf);
  }
  // Reading here would drain the backlog the session must give up on: wait
  // for the session first, then for the end of what it had sent.
  EXPECT_TRUE(wait_for([&] { return zenoh::detail::session_link_count(session) == 0; }, 10000));
  EXPECT_TRUE(raw.closed_by_peer(5000));
}

// Declared expression ids may extend earlier ones; a peer cannot use that to
// make keys longer than one suffix may be, nor store keys without end.
TEST(ZenohResourceLimits, RemoteKeysAreBoundedInLengthAndInTotal) {
  int port = free_port();
  auto session = zenoh::Session::open(zenoh::Config::from_str(peer_listen(port)));
  const std::string base(60000, 'a');
  const std::string tail(6000, 'c');
  std::atomic<int> short_got{0}, long_got{0};
  auto sub_short = session.declare_subscriber(zenoh::KeyExpr(base + "/b"), [&](const zenoh::Sample&) { short_got++; },
                                              zenoh::closures::none);
  auto sub_long = session.declare_subscriber(zenoh::KeyExpr(base + "/b/" + tail),
                                             [&](const zenoh::Sample&) { long_got++; }, zenoh::closures::none);
  {
    RawPeer raw(port);
    ASSERT_TRUE(raw.handshake(init_syn_bytes()));
    uint32_t sn = 0;
    wire::Declare d;
    d.body = wire::DeclareKeyExpr{1, wire::WireExpr{0, base, false}};
    raw.send_raw(framed(d, sn++));
    d.body = wire::DeclareKeyExpr{2, wire::WireExpr{1, "/b", true}};
    raw.send_raw(framed(d, sn++));
    std::string long_suffix = "/" + tail;
    d.body = wire::DeclareKeyExpr{3, wire::WireExpr{2, long_suffix, true}};  // 66003 bytes in all
    raw.send_raw(framed(d, sn++));
    for (uint16_t scope : {2, 3}) {
      wire::Push push;
      push.key = wire::WireExpr{scope, "", true};
      wire::Put put;
      put.payload = wire::Slice(reinterpret_cast<const uint8_t*>("x"), 1);
      push.body = put;
      raw.send_raw(framed(push, sn++));
    }
    EXPECT_TRUE(wait_for([&] { return short_got.load() == 1; }, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(long_got.load(), 0) << "a key longer than 65535 bytes was taken from a peer";
  }
  {
    // 300 subscribers with 60000-byte keys: 18 MB of keys to keep.
    RawPeer raw(port);
    ASSERT_TRUE(raw.handshake(init_syn_bytes()));
    for (uint32_t i = 0; i < 300; ++i) {
      std::string key = std::to_string(i) + std::string(60000, 'k');
      wire::Declare d;
      d.body = wire::DeclareSubscriber{i + 1, wire::WireExpr{0, key, false}};
      raw.send_raw(framed(d, i));
    }
    EXPECT_TRUE(raw.closed_by_peer(20000));
  }
}

// Peers that stopped reading get one shared grace period to take what is
// queued for them, not one each: closing stays short however many there are.
TEST(ZenohResourceLimits, ClosingGivesStalledPeersOneSharedGracePeriod) {
  int port = free_port();
  auto session = std::make_unique<zenoh::Session>(zenoh::Session::open(zenoh::Config::from_str(peer_listen(port))));
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 4; ++i) {
    auto raw = std::make_unique<RawPeer>(port);
    // Distinct peers: a peer id of its own each.
    ASSERT_TRUE(raw->handshake(init_syn_bytes(wire::WhatAmI::kPeer, static_cast<uint8_t>(0x10 + i))));
    wire::Declare d;
    d.body = wire::DeclareSubscriber{1, wire::WireExpr{0, "test/stall/**", false}};
    raw->send_raw(framed(d, 0));
    peers.push_back(std::move(raw));
  }
  // Fill every link's socket buffers and send queue; the peers read nothing.
  zenoh::Session::PublisherOptions opts;
  opts.congestion_control = zenoh::Z_CONGESTION_CONTROL_DROP;
  auto pub = session->declare_publisher(zenoh::KeyExpr("test/stall/x"), std::move(opts));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 12000; ++i) pub.put(zenoh::Bytes(std::vector<uint8_t>(16384, 1)));
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    session->close();
    closed = true;
  });
  // One grace period is 1 s; one each would take 4 s.
  bool in_time = wait_for([&] { return closed.load(); }, 2500);
  closer.join();
  EXPECT_TRUE(in_time);
}

// Whatever lease a peer announces, the link neither expires at once nor
// overflows the clock arithmetic.
TEST(ZenohResourceLimits, HugeLeaseFromAPeerKeepsTheLinkUp) {
  int port = free_port();
  auto session = zenoh::Session::open(zenoh::Config::from_str(peer_listen(port)));
  std::atomic<int> got{0};
  auto sub = session.declare_subscriber(zenoh::KeyExpr("test/lease"), [&](const zenoh::Sample&) { got++; },
                                        zenoh::closures::none);
  for (uint64_t lease : {uint64_t{1} << 50, ~uint64_t{0} - 5}) {
    RawPeer raw(port);
    ASSERT_TRUE(raw.handshake(init_syn_bytes(), nullptr, 0, lease)) << lease;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    wire::Push push;
    push.key = wire::WireExpr{0, "test/lease", false};
    wire::Put put;
    put.payload = wire::Slice(reinterpret_cast<const uint8_t*>("x"), 1);
    push.body = put;
    int before = got.load();
    raw.send_raw(framed(push, 0));
    EXPECT_TRUE(wait_for([&] { return got.load() == before + 1; }, 2000)) << lease;
    EXPECT_EQ(zenoh::detail::session_link_count(session), 1u) << lease;
  }
}

}  // namespace

namespace {

// An error reply is matched to its query by request id alone: other nodes
// send it with an empty key, which names nothing.
TEST(ZenohReplay, ErrorReplyWithAnEmptyKeyIsDelivered) {
  int port = free_port();
  auto session = zenoh::Session::open(zenoh::Config::from_str(peer_listen(port)));
  RawPeer raw(port);
  ASSERT_TRUE(raw.handshake(init_syn_bytes()));
  ASSERT_TRUE(raw.skip_startup_declarations());
  wire::Declare d;
  wire::DeclareQueryable dq;
  dq.id = 1;
  dq.key = wire::WireExpr{0, "test/err", false};
  dq.complete = true;
  d.body = dq;
  raw.send_net(d);
  raw.send_net(wire::Declare{0, wire::qos::kDefault, std::nullopt, wire::DeclareFinal{}});
  GetResult got;
  std::thread asker([&] { run_get(session, "test/err", 3000, got); });
  uint32_t rid = 0;
  ASSERT_TRUE(raw.until([&](const wire::NetworkMessage& nm) {
    auto* r = std::get_if<wire::Request>(&nm);
    if (r) rid = r->id;
    return r != nullptr;
  }));
  const std::vector<uint8_t> why = {'n', 'o'};
  wire::Response resp;
  resp.request_id = rid;
  resp.key = wire::WireExpr{0, "", false};
  resp.body = wire::Err{wire::EncodingField{}, wire::Slice(why)};
  raw.send_net(resp);
  raw.send_net(wire::ResponseFinal{rid, wire::qos::kDefault, std::nullopt});
  asker.join();
  EXPECT_EQ(got.replies, std::vector<std::string>{"<error>"});
  EXPECT_EQ(got.drops, 1);
}

}  // namespace
