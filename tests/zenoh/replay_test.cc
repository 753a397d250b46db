// A raw peer plays one side of captured exchanges against a listening
// session, and feeds it malformed bytes.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <variant>

#include "zenoh/test_support.h"
#include "zenoh/wire/codec.h"

namespace {

using namespace zenoh_test;
namespace wire = zenoh::wire;

std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// The batches one side sent, in order, each with its length prefix.
std::vector<std::vector<uint8_t>> side_of(const std::string& file, const std::string& dir) {
  std::ifstream in(std::string(ZENOH_VECTORS) + "/" + file);
  std::vector<std::vector<uint8_t>> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(dir + ": ", 0) == 0) out.push_back(from_hex(line.substr(dir.size() + 2)));
  }
  return out;
}

class RawPeer {
 public:
  // Wraps a connected socket (a raw router that accepted a session).
  static std::unique_ptr<RawPeer> adopt(int fd) { return std::unique_ptr<RawPeer>(new RawPeer(fd, true)); }

  explicit RawPeer(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawPeer() { ::close(fd_); }
  RawPeer(int fd, bool) : fd_(fd), connected_(true) {}
  bool connected() const { return connected_; }

  void send_raw(const std::vector<uint8_t>& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  template <class Msg>
  void send_msg(const Msg& m) {
    std::vector<uint8_t> buf;
    wire::Writer w(buf);
    size_t mark = wire::BeginBatch(w);
    wire::Encode(w, m);
    wire::EndBatch(w, mark);
    send_raw(buf);
  }

  // Next batch, or false at end of stream / time-out.
  bool recv_batch(std::vector<uint8_t>& out, int timeout_ms = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      wire::Slice b;
      if (reader_.Next(b)) {
        out.assign(b.begin(), b.end());
        return true;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      uint8_t tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      reader_.Append(tmp, static_cast<size_t>(n));
    }
  }

  // Next transport message that is not a keep-alive.
  bool recv_msg(wire::TransportMessage& msg, std::vector<uint8_t>& hold, int timeout_ms = 3000) {
    for (;;) {
      if (!recv_batch(hold, timeout_ms)) return false;
      wire::Reader r(hold.data(), hold.size());
      if (!wire::Decode(r, msg)) return false;
      if (!std::holds_alternative<wire::KeepAlive>(msg)) return true;
    }
  }

  // True when the session closes the link (CLOSE or end of stream) in time.
  bool closed_by_peer(int timeout_ms = 3000) {
    std::vector<uint8_t> hold;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!recv_batch(hold, timeout_ms)) return true;  // EOF (or time-out, checked below)
      wire::Reader r(hold.data(), hold.size());
      wire::TransportMessage m;
      if (wire::Decode(r, m) && std::holds_alternative<wire::Close>(m)) return true;
    }
    return false;
  }

  // Opens a transport with the given InitSyn batch; fills the acceptor's answers.
  bool handshake(const std::vector<uint8_t>& init_syn, wire::InitAck* ack_out = nullptr, uint32_t initial_sn = 0,
                 uint64_t lease_ms = 10000) {
    send_raw(init_syn);
    wire::TransportMessage msg;
    if (!recv_msg(msg, ack_hold_)) return false;
    auto* ack = std::get_if<wire::InitAck>(&msg);
    if (!ack) return false;
    if (ack_out) *ack_out = *ack;
    std::vector<uint8_t> cookie(ack->cookie.begin(), ack->cookie.end());
    wire::OpenSyn open;
    open.lease_ms = lease_ms;
    open.initial_sn = initial_sn;
    open.cookie = wire::Slice(cookie);
    send_msg(open);
    std::vector<uint8_t> hold;
    if (!recv_msg(msg, hold)) return false;
    return std::holds_alternative<wire::OpenAck>(msg);
  }

 private:
  int fd_;
  bool connected_ = false;
  wire::BatchReader reader_;
  std::vector<uint8_t> ack_hold_;
};

std::vector<uint8_t> init_syn_bytes() {
  wire::InitSyn syn;
  std::array<uint8_t, 16> id{};
  id.fill(0x5a);
  syn.zid = wire::ZenohId::FromBytes(id);
  syn.patch = 1;
  std::vector<uint8_t> buf;
  wire::Writer w(buf);
  size_t mark = wire::BeginBatch(w);
  wire::Encode(w, syn);
  wire::EndBatch(w, mark);
  return buf;
}

const char* kLeader = "tavrel_qov/L1-F1/leader_tx";
const char* kFollower = "tavrel_qov/L1-F1/follower_tx";
const char* kRpc = "tavrel_qov/L1-F1/rpc";

TEST(ZenohReplay, CapturedConnectorExchangesWithOurAcceptor) {
  auto a = side_of("p2p_connector_to_acceptor.hex", "A>B");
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
  bool final_seen = false;
  std::vector<uint8_t> hold;
  wire::TransportMessage msg;
  while (!final_seen && raw.recv_msg(msg, hold)) {
    auto* f = std::get_if<wire::Frame>(&msg);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(f->reliable);
    for (auto& nm : f->messages) {
      auto* d = std::get_if<wire::Declare>(&nm);
      ASSERT_NE(d, nullptr);
      if (auto* s = std::get_if<wire::DeclareSubscriber>(&d->body)) declared[std::string(s->key.suffix)] = false;
      if (auto* qq = std::get_if<wire::DeclareQueryable>(&d->body)) declared[std::string(qq->key.suffix)] = qq->complete;
      if (std::holds_alternative<wire::DeclareFinal>(d->body)) {
        EXPECT_EQ(d->interest_id.value_or(99), 0u);
        final_seen = true;
      }
    }
  }
  ASSERT_TRUE(final_seen);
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
  bool push_seen = false;
  while (!push_seen && raw.recv_msg(msg, hold)) {
    if (auto* f = std::get_if<wire::Frame>(&msg)) {
      for (auto& nm : f->messages) {
        if (auto* p = std::get_if<wire::Push>(&nm)) {
          EXPECT_EQ(p->key.suffix, kFollower);
          push_seen = true;
        }
      }
    }
  }
  EXPECT_TRUE(push_seen);

  // The captured query: one reply with our payload, then the final answer.
  raw.send_raw(a[7]);
  bool reply_seen = false, final_answer = false;
  while (!final_answer && raw.recv_msg(msg, hold)) {
    auto* f = std::get_if<wire::Frame>(&msg);
    if (!f) continue;
    for (auto& nm : f->messages) {
      if (auto* r = std::get_if<wire::Response>(&nm)) {
        EXPECT_EQ(r->request_id, 1u);
        EXPECT_EQ(r->key.suffix, kRpc);
        EXPECT_EQ(r->qos, 0x0d) << "a reply carries the query's QoS";
        ASSERT_TRUE(r->responder.has_value());
        auto& put = std::get<wire::Put>(std::get<wire::Reply>(r->body).body);
        EXPECT_EQ(put.encoding.id, wire::kEncodingZenohSerialized);
        EXPECT_EQ(put.payload.ToVector(), from_hex("07000000026f6b"));
        reply_seen = true;
      }
      if (auto* rf = std::get_if<wire::ResponseFinal>(&nm)) {
        EXPECT_TRUE(reply_seen) << "the final answer comes after the reply";
        EXPECT_EQ(rf->request_id, 1u);
        final_answer = true;
      }
    }
  }
  EXPECT_TRUE(final_answer);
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
  std::vector<uint8_t> hold;
  wire::TransportMessage msg;
  bool push_seen = false;
  for (int i = 0; i < 100 && !push_seen; ++i) {
    session.put(zenoh::KeyExpr(kFollower), zenoh::Bytes("to the subscriber"));
    if (!raw.recv_msg(msg, hold, 50)) continue;
    if (auto* f = std::get_if<wire::Frame>(&msg)) {
      for (auto& nm : f->messages) {
        if (auto* p = std::get_if<wire::Push>(&nm)) push_seen = p->key.suffix == kFollower;
      }
    }
  }
  EXPECT_TRUE(push_seen);
  // A push and a query on ids we never declared: the push is dropped, the
  // query gets its final answer at once, the link stays.
  raw.send_raw(from_hex("510005d6e8489d01211141044606000000000000f03f000000000000004000000000000008409a9999999999b93f9a9999999999c93f333333333333d33f010068e5cf8b01000004000000400676312e362e33"));
  raw.send_raw(from_hex("1a0025d9e8489c0102a10d26904ea303430a0401000000000000e03f"));
  bool final_seen = false;
  while (!final_seen && raw.recv_msg(msg, hold)) {
    if (auto* f = std::get_if<wire::Frame>(&msg)) {
      for (auto& nm : f->messages) {
        if (auto* rf = std::get_if<wire::ResponseFinal>(&nm)) final_seen = rf->request_id == 1;
      }
    }
  }
  EXPECT_TRUE(final_seen);
  EXPECT_EQ(zenoh::detail::session_link_count(session), 1u);
  raw.send_raw(from_hex("02000300"));  // CLOSE, generic
  EXPECT_TRUE(wait_for([&] { return zenoh::detail::session_link_count(session) == 0; }, 2000));
}

// Our session as a client of a raw router that sends the captured router
// bytes: a cookie to echo, a 3 s lease and initial SN 1000, a query for one
// of our queryables, an answer to our query.
TEST(ZenohReplay, ClientSessionAgainstCapturedRouter) {
  int port = free_port();
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(lfd, 1);
  std::unique_ptr<zenoh::Session> session;
  std::thread opener([&] {
    session = std::make_unique<zenoh::Session>(zenoh::Session::open(zenoh::Config::from_str(client_connect(port))));
  });
  int fd = ::accept(lfd, nullptr, nullptr);
  ::close(lfd);
  auto router = RawPeer::adopt(fd);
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
  opener.join();
  ASSERT_TRUE(session);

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
  while (router->recv_msg(msg, hold, 300)) {
    if (auto* f = std::get_if<wire::Frame>(&msg)) {
      for (auto& nm : f->messages) {
        auto* d = std::get_if<wire::Declare>(&nm);
        if (!d) continue;
        EXPECT_FALSE(d->interest_id.has_value());
        subs += std::holds_alternative<wire::DeclareSubscriber>(d->body);
        if (auto* dq = std::get_if<wire::DeclareQueryable>(&d->body)) qbls += dq->complete;
        finals += std::holds_alternative<wire::DeclareFinal>(d->body);
      }
    }
  }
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
    std::vector<uint8_t> buf;
    wire::Writer w(buf);
    size_t mark = wire::BeginBatch(w);
    wire::EncodeFrameHeader(w, true, 1000);
    wire::Encode(w, push);
    wire::EndBatch(w, mark);
    router->send_raw(buf);
  }
  EXPECT_TRUE(wait_for([&] { std::lock_guard<std::mutex> lk(m); return samples.size() == 1 && samples[0] == "hi"; }, 2000));

  // The captured query for the gripper queryable (rid 7, SN 1001).
  router->send_raw(from_hex("2a0025e907bc07001874617672656c5f716f762f4c312d46312f67726970706572a10d26904ea30343020407"));
  bool reply = false, final_answer = false;
  while (!final_answer && router->recv_msg(msg, hold)) {
    if (auto* f = std::get_if<wire::Frame>(&msg)) {
      for (auto& nm : f->messages) {
        if (auto* r = std::get_if<wire::Response>(&nm)) reply = r->request_id == 7;
        if (auto* rf = std::get_if<wire::ResponseFinal>(&nm)) final_answer = rf->request_id == 7;
      }
    }
  }
  EXPECT_TRUE(reply);
  EXPECT_TRUE(final_answer);

  // Our query goes to the router, which answers with the captured reply.
  GetResult got;
  std::thread asker([&] { run_get(*session, kRpc, 2000, got, "q"); });
  bool request_seen = false;
  while (!request_seen && router->recv_msg(msg, hold)) {
    if (auto* f = std::get_if<wire::Frame>(&msg)) {
      for (auto& nm : f->messages) {
        if (auto* r = std::get_if<wire::Request>(&nm)) {
          EXPECT_EQ(r->id, 1u);
          EXPECT_EQ(r->key.suffix, kRpc);
          EXPECT_EQ(r->timeout_ms.value_or(0), 2000u);
          request_seen = true;
        }
      }
    }
  }
  ASSERT_TRUE(request_seen);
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
  int port = free_port();
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(lfd, 1);
  std::unique_ptr<zenoh::Session> session;
  std::thread opener([&] {
    session = std::make_unique<zenoh::Session>(zenoh::Session::open(zenoh::Config::from_str(peer_connect(port))));
  });
  int fd = ::accept(lfd, nullptr, nullptr);
  ::close(lfd);
  auto listener = RawPeer::adopt(fd);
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
  opener.join();
  ASSERT_TRUE(session);
  // Our own start-up: no declarations yet, just DeclareFinal(0).
  bool final_seen = false;
  while (!final_seen && listener->recv_msg(msg, hold, 1000)) {
    if (auto* f = std::get_if<wire::Frame>(&msg)) {
      for (auto& nm : f->messages) {
        if (auto* d = std::get_if<wire::Declare>(&nm)) final_seen = std::holds_alternative<wire::DeclareFinal>(d->body);
      }
    }
  }
  EXPECT_TRUE(final_seen);
  // The listener subscribed to demo/wire/**: a put below it is sent, one
  // elsewhere is not.
  session->put(zenoh::KeyExpr("elsewhere/x"), zenoh::Bytes("no"));
  session->put(zenoh::KeyExpr("demo/wire/a"), zenoh::Bytes("yes"));
  std::vector<std::string> keys;
  while (keys.empty() && listener->recv_msg(msg, hold, 1000)) {
    if (auto* f = std::get_if<wire::Frame>(&msg)) {
      for (auto& nm : f->messages) {
        if (auto* p = std::get_if<wire::Push>(&nm)) keys.emplace_back(p->key.suffix);
      }
    }
  }
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0], "demo/wire/a");
}

TEST(ZenohReplay, InterestIsAnsweredWithMatchingDeclarationsThenFinal) {
  int port = free_port();
  auto session = zenoh::Session::open(zenoh::Config::from_str(peer_listen(port)));
  auto sub_in = session.declare_subscriber(zenoh::KeyExpr("test/i/a"), [](const zenoh::Sample&) {}, zenoh::closures::none);
  auto sub_out = session.declare_subscriber(zenoh::KeyExpr("other/b"), [](const zenoh::Sample&) {}, zenoh::closures::none);
  auto qbl = session.declare_queryable(zenoh::KeyExpr("test/i/q"), [](const zenoh::Query&) {}, zenoh::closures::none);
  RawPeer raw(port);
  ASSERT_TRUE(raw.handshake(init_syn_bytes()));
  std::vector<uint8_t> hold;
  wire::TransportMessage msg;
  // Skip the start-up declarations (up to DeclareFinal(0)).
  bool startup_done = false;
  while (!startup_done && raw.recv_msg(msg, hold)) {
    if (auto* f = std::get_if<wire::Frame>(&msg))
      for (auto& nm : f->messages)
        if (auto* d = std::get_if<wire::Declare>(&nm)) startup_done = std::holds_alternative<wire::DeclareFinal>(d->body);
  }
  ASSERT_TRUE(startup_done);
  wire::Interest interest;
  interest.id = 9;
  interest.mode = wire::InterestMode::kCurrentFuture;
  interest.options = wire::interest_option::kSubscribers | wire::interest_option::kKeyExprs;
  interest.key = wire::WireExpr{0, "test/i/**", false};
  std::vector<uint8_t> buf;
  wire::Writer w(buf);
  size_t mark = wire::BeginBatch(w);
  wire::EncodeFrameHeader(w, true, 0);
  wire::Encode(w, interest);
  wire::EndBatch(w, mark);
  raw.send_raw(buf);
  std::vector<std::string> answered;
  bool final_seen = false;
  while (!final_seen && raw.recv_msg(msg, hold)) {
    if (auto* f = std::get_if<wire::Frame>(&msg)) {
      for (auto& nm : f->messages) {
        auto* d = std::get_if<wire::Declare>(&nm);
        if (!d) continue;
        EXPECT_EQ(d->interest_id.value_or(0), 9u);
        if (auto* ds = std::get_if<wire::DeclareSubscriber>(&d->body)) answered.emplace_back(ds->key.suffix);
        if (std::holds_alternative<wire::DeclareQueryable>(d->body)) answered.emplace_back("queryable");
        final_seen = std::holds_alternative<wire::DeclareFinal>(d->body);
      }
    }
  }
  EXPECT_TRUE(final_seen);
  EXPECT_EQ(answered, std::vector<std::string>{"test/i/a"});
}

TEST(ZenohReplay, FragmentedValueIsReassembled) {
  auto a = side_of("p2p_fragment.hex", "A>B");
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

}  // namespace

namespace {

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
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(raw.closed_by_peer(5000));
  EXPECT_TRUE(wait_for([&] { return zenoh::detail::session_link_count(session) == 0; }, 3000));
}

}  // namespace

namespace {

// One network message in its own reliable frame.
std::vector<uint8_t> framed(const wire::NetworkMessage& m, uint32_t sn) {
  std::vector<uint8_t> buf;
  wire::Writer w(buf);
  size_t mark = wire::BeginBatch(w);
  wire::EncodeFrameHeader(w, true, sn);
  wire::Encode(w, m);
  wire::EndBatch(w, mark);
  return buf;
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
    EXPECT_TRUE(raw.closed_by_peer(5000));
  }
}

}  // namespace

namespace {

const uint8_t kZid[16] = {0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a,
                          0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a, 0x5a};

// Peers that stopped reading get one shared grace period to take what is
// queued for them, not one each: closing stays short however many there are.
TEST(ZenohResourceLimits, ClosingGivesStalledPeersOneSharedGracePeriod) {
  int port = free_port();
  auto session = std::make_unique<zenoh::Session>(zenoh::Session::open(zenoh::Config::from_str(peer_listen(port))));
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 4; ++i) {
    auto raw = std::make_unique<RawPeer>(port);
    std::vector<uint8_t> syn = init_syn_bytes();
    // Distinct peers: a peer id of its own each (its last byte).
    auto zid_at = std::search(syn.begin(), syn.end(), std::begin(kZid), std::end(kZid));
    ASSERT_NE(zid_at, syn.end());
    zid_at[15] = static_cast<uint8_t>(0x10 + i);
    ASSERT_TRUE(raw->handshake(syn));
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

}  // namespace

namespace {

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
