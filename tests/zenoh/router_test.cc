// Router mode: clients (ours, and one replayed from a capture) exchange puts,
// queries and replies through a router; interests are answered from what the
// router knows, aggregate ones on their own key; the router program serves
// clients over mutual TLS.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "zenoh/pki_fixture.h"
#include "zenoh/raw_peer.h"
#include "zenoh/test_support.h"

namespace {

using namespace zenoh_test;

const char* kLeader = "tavrel_qov/L1-F1/leader_tx";
const char* kFollower = "tavrel_qov/L1-F1/follower_tx";
const char* kGripper = "tavrel_qov/L1-F1/gripper";
const char* kRpc = "tavrel_qov/L1-F1/rpc";

std::string router_listen(int port) {
  return "{ mode: 'router', listen: { endpoints: ['" + endpoint(port) + "'] }, " + transport_text(10000) + " }";
}

// True once `router` reaches a queryable on `key` that a client declared:
// declarations on a link arrive in order, so every earlier one is known too.
bool router_knows(zenoh::Session& router, const std::string& key) {
  return wait_for(
      [&] {
        GetResult r;
        run_get(router, key, 200, r);
        return !r.replies.empty();
      },
      5000);
}

// A declaration seen on the wire, copied out of its batch.
struct Seen {
  enum Kind { kSubscriber, kQueryable, kFinal, kOther } kind = kOther;
  uint16_t scope = 0;
  std::string suffix;
  bool sender_mapping = false;
};

Seen seen(const wire::Declare& d) {
  Seen out;
  const wire::WireExpr* key = nullptr;
  if (auto* s = std::get_if<wire::DeclareSubscriber>(&d.body)) {
    out.kind = Seen::kSubscriber;
    key = &s->key;
  } else if (auto* q = std::get_if<wire::DeclareQueryable>(&d.body)) {
    out.kind = Seen::kQueryable;
    key = &q->key;
  } else if (std::holds_alternative<wire::DeclareFinal>(d.body)) {
    out.kind = Seen::kFinal;
  }
  if (key) {
    out.scope = key->scope;
    out.suffix.assign(key->suffix);
    out.sender_mapping = key->sender_mapping;
  }
  return out;
}

// Declarations that answer interest `id`, up to its DeclareFinal.
std::vector<Seen> answer_to(RawPeer& raw, uint32_t id) {
  std::vector<Seen> out;
  raw.until([&](const wire::NetworkMessage& nm) {
    auto* d = std::get_if<wire::Declare>(&nm);
    if (!d || d->interest_id != id) return false;
    out.push_back(seen(*d));
    return out.back().kind == Seen::kFinal;
  });
  return out;
}

std::vector<std::vector<uint8_t>> capture(const std::string& file, const std::string& dir) {
  return side_of(std::string(ZENOH_VECTORS) + "/" + file, dir);
}

// A client replayed from a capture (key expression ids, a subscriber, a
// queryable, an aggregate interest for its publisher, a put, a query) meets
// one of our clients through our router.
TEST(ZenohRouter, CapturedClientAndOurClientReachEachOther) {
  auto a = capture("client_to_router.hex", "A>B");
  ASSERT_EQ(a.size(), 17u);
  int port = free_port();
  auto router = open_session(router_listen(port));
  auto ours = open_session(client_connect(port));
  std::mutex m;
  std::vector<std::string> samples;
  auto sub = ours.declare_subscriber(
      zenoh::KeyExpr(kLeader),
      [&](const zenoh::Sample& s) {
        std::lock_guard<std::mutex> lk(m);
        samples.push_back(s.get_payload().as_string());
      },
      zenoh::closures::none);
  zenoh::Session::QueryableOptions qo;
  qo.complete = true;
  auto rpc = ours.declare_queryable(
      zenoh::KeyExpr(kRpc), [](const zenoh::Query& q) { q.reply(zenoh::KeyExpr(kRpc), zenoh::Bytes("ok")); },
      zenoh::closures::none, std::move(qo));
  auto sync = ours.declare_queryable(
      zenoh::KeyExpr("test/sync"),
      [](const zenoh::Query& q) { q.reply(zenoh::KeyExpr("test/sync"), zenoh::Bytes("")); },
      zenoh::closures::none);
  ASSERT_TRUE(router_knows(router, "test/sync"));

  RawPeer client(port);
  ASSERT_TRUE(client.handshake(a[0]));
  // Key expressions 1..3, a subscriber on 1, a queryable on 2, then the
  // interest (CurrentFuture, K|S|R|M|A) on 3 = leader_tx, which our client
  // subscribes to: one declaration on the interest's own key, then the final.
  for (size_t i = 2; i <= 8; ++i) client.send_raw(a[i]);
  auto answer = answer_to(client, 4);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_EQ(answer[0].kind, Seen::kSubscriber);
  EXPECT_EQ(answer[0].scope, 3) << "named by the client's own expression id";
  EXPECT_TRUE(answer[0].suffix.empty());
  EXPECT_FALSE(answer[0].sender_mapping) << "the id is the receiver's";
  EXPECT_EQ(answer[1].kind, Seen::kFinal);

  // Its put on id 3 reaches our subscriber.
  client.send_raw(a[11]);
  ASSERT_TRUE(wait_for([&] { std::lock_guard<std::mutex> lk(m); return samples.size() == 1; }, 3000));
  const std::vector<uint8_t> record = from_hex("01000000000000f03f");  // bool true, double 1.0
  EXPECT_EQ(samples[0], std::string(record.begin(), record.end()));

  // Its query reaches our queryable; the reply and the final come back.
  client.send_raw(a[12]);
  bool reply = false;
  EXPECT_TRUE(client.until([&](const wire::NetworkMessage& nm) {
    if (auto* r = std::get_if<wire::Response>(&nm)) {
      EXPECT_EQ(r->request_id, 1u);
      EXPECT_EQ(r->key.suffix, kRpc);
      reply = std::get<wire::Put>(std::get<wire::Reply>(r->body).body).payload.ToVector() ==
              std::vector<uint8_t>{'o', 'k'};
    }
    auto* f = std::get_if<wire::ResponseFinal>(&nm);
    return f && f->request_id == 1;
  }));
  EXPECT_TRUE(reply);

  // Our put reaches its subscriber; our queries reach its queryable, and
  // both an answer and an error answer (with an empty key, as other nodes
  // send them) come back to us.
  ours.put(zenoh::KeyExpr(kFollower), zenoh::Bytes("down"));
  EXPECT_TRUE(client.until([](const wire::NetworkMessage& nm) {
    auto* p = std::get_if<wire::Push>(&nm);
    return p && p->key.suffix == kFollower;
  }));
  client.set_tx_sn(10);  // the capture's frames went up to 9
  for (bool error : {false, true}) {
    GetResult got;
    std::thread asker([&] { run_get(ours, kGripper, 3000, got); });
    uint32_t rid = 0;
    ASSERT_TRUE(client.until([&](const wire::NetworkMessage& nm) {
      auto* r = std::get_if<wire::Request>(&nm);
      if (r) rid = r->id;
      return r != nullptr;
    }));
    wire::Response resp;
    resp.request_id = rid;
    const std::vector<uint8_t> payload = {'g'};
    if (error) {
      resp.key = wire::WireExpr{0, "", false};
      resp.body = wire::Err{wire::EncodingField{}, wire::Slice(payload)};
    } else {
      resp.key = wire::WireExpr{0, kGripper, false};
      wire::Reply body;
      body.body = wire::Put{std::nullopt, wire::EncodingField{}, wire::Slice(payload)};
      resp.body = body;
    }
    client.send_net(resp);
    client.send_net(wire::ResponseFinal{rid, wire::qos::kDefault, std::nullopt});
    asker.join();
    EXPECT_EQ(got.replies, std::vector<std::string>{error ? "<error>" : "g"}) << (error ? "error" : "reply");
    EXPECT_EQ(got.drops, 1);
  }
}

// An aggregate interest kept for the future is answered when something
// comes to match it and withdrawn when the last match goes.
TEST(ZenohRouter, AggregateInterestFollowsLaterDeclarations) {
  int port = free_port();
  auto router = open_session(router_listen(port));
  RawPeer client(port);
  ASSERT_TRUE(client.handshake(init_syn_bytes(wire::WhatAmI::kClient)));
  wire::Declare key;
  key.body = wire::DeclareKeyExpr{3, wire::WireExpr{0, "test/agg/key", false}};
  client.send_net(key);
  wire::Interest interest;
  interest.id = 4;
  interest.mode = wire::InterestMode::kCurrentFuture;
  interest.options = wire::interest_option::kKeyExprs | wire::interest_option::kSubscribers |
                     wire::interest_option::kAggregate;
  interest.key = wire::WireExpr{3, "", true};
  client.send_net(interest);
  auto answer = answer_to(client, 4);
  ASSERT_EQ(answer.size(), 1u) << "nothing matches yet: the final alone";

  auto ours = open_session(client_connect(port));
  auto wide = std::make_unique<zenoh::Subscriber<void>>(
      ours.declare_subscriber(zenoh::KeyExpr("test/agg/**"), [](const zenoh::Sample&) {}, zenoh::closures::none));
  auto exact = std::make_unique<zenoh::Subscriber<void>>(
      ours.declare_subscriber(zenoh::KeyExpr("test/agg/key"), [](const zenoh::Sample&) {}, zenoh::closures::none));
  uint32_t declared = 0;
  ASSERT_TRUE(client.until([&](const wire::NetworkMessage& nm) {
    auto* d = std::get_if<wire::Declare>(&nm);
    auto* s = d ? std::get_if<wire::DeclareSubscriber>(&d->body) : nullptr;
    if (!s) return false;
    EXPECT_EQ(s->key.scope, 3);
    EXPECT_FALSE(d->interest_id.has_value());
    declared = s->id;
    return true;
  }));
  wide.reset();
  int undeclared_early = 0;
  client.until(
      [&](const wire::NetworkMessage& nm) {
        auto* d = std::get_if<wire::Declare>(&nm);
        undeclared_early += d && std::holds_alternative<wire::UndeclareSubscriber>(d->body);
        return false;
      },
      300);
  EXPECT_EQ(undeclared_early, 0) << "withdrawn while a subscriber still matches";
  exact.reset();
  EXPECT_TRUE(client.until([&](const wire::NetworkMessage& nm) {
    auto* d = std::get_if<wire::Declare>(&nm);
    auto* u = d ? std::get_if<wire::UndeclareSubscriber>(&d->body) : nullptr;
    return u && u->id == declared;
  }));
}

// A peer answers a client's aggregate interest with one declaration on the
// interest's key, not with its own subscriber's key.
TEST(ZenohInterest, AggregateInterestIsAnsweredOnItsOwnKey) {
  int port = free_port();
  auto session = open_session(peer_listen(port));
  auto sub = session.declare_subscriber(zenoh::KeyExpr("zi/**"), [](const zenoh::Sample&) {}, zenoh::closures::none);
  auto qbl = session.declare_queryable(zenoh::KeyExpr("zi/q"), [](const zenoh::Query&) {}, zenoh::closures::none);
  RawPeer client(port);
  ASSERT_TRUE(client.handshake(init_syn_bytes(wire::WhatAmI::kClient)));
  wire::Declare key;
  key.body = wire::DeclareKeyExpr{1, wire::WireExpr{0, "zi/a", false}};
  client.send_net(key);
  struct Case {
    const char* what;
    wire::WireExpr key;
    size_t declarations;
  };
  const Case cases[] = {
      {"own expression id", wire::WireExpr{1, "", true}, 1},
      {"full key", wire::WireExpr{0, "zi/b", false}, 1},
      {"no match", wire::WireExpr{0, "other/a", false}, 0},
  };
  uint32_t id = 10;
  for (const Case& c : cases) {
    wire::Interest interest;
    interest.id = ++id;
    interest.mode = wire::InterestMode::kCurrent;
    interest.options = wire::interest_option::kKeyExprs | wire::interest_option::kSubscribers |
                       wire::interest_option::kQueryables | wire::interest_option::kAggregate;
    interest.key = c.key;
    client.send_net(interest);
    auto answer = answer_to(client, id);
    ASSERT_EQ(answer.size(), c.declarations + 1) << c.what;
    if (c.declarations == 1) {
      EXPECT_EQ(answer[0].kind, Seen::kSubscriber) << c.what;
      EXPECT_EQ(answer[0].scope, c.key.scope) << c.what;
      EXPECT_EQ(answer[0].suffix, c.key.suffix) << c.what;
      EXPECT_FALSE(answer[0].sender_mapping) << c.what;
    }
  }
}

// The router program, from a JSON5 file, with mutual TLS over tls/ and over
// quic/: two clients in two processes exchange puts and queries both ways; a
// client whose certificate comes from another authority is refused; SIGTERM
// ends it.
class ZenohRouterTool : public PkiSuite {
 protected:
  static std::string client_text(int port, const std::string& ca, const std::string& cert,
                                 const std::string& proto) {
    return "{ mode: 'client', connect: { endpoints: ['" + endpoint(port, proto) +
           "'], timeout_ms: 3000, retry: { period_init_ms: 100, period_max_ms: 200 } }, transport: { link: { " +
           tls_text(TlsFiles{ca, "", cert}) + " } } }";
  }

  // Writes the router's file and starts the program; "" when it did not
  // say it serves.
  static std::string start(std::unique_ptr<ChildProcess>& router, int port, const std::string& proto) {
    const std::string path = file("router.json5");
    std::ofstream(path) << "// a router for the tests\n"
                           "{\n  mode: 'router',\n  listen: { endpoints: ['" + endpoint(port, proto) + "'] },\n"
                           "  transport: { link: { tls: {\n    root_ca_certificate: '" + file("ca1.pem") +
                           "',\n    listen_certificate: '" + file("server.pem") + "',\n    listen_private_key: '" +
                           file("server.key") + "',\n    enable_mtls: true,\n  } } },\n}\n";
    router = std::make_unique<ChildProcess>(std::vector<std::string>{TAVREL_ZENOH_ROUTER, "-c", path});
    return router->find("serving on", 20000);
  }
};

TEST_F(ZenohRouterTool, TwoClientsExchangePutsAndQueriesOverTlsAndQuic) {
  for (const std::string proto : {"tls", "quic"}) {
    SCOPED_TRACE(proto);
    int port = free_port(proto == "quic" ? SOCK_DGRAM : SOCK_STREAM);
    std::unique_ptr<ChildProcess> router;
    const std::string ready = start(router, port, proto);
    ASSERT_NE(ready, "");
    EXPECT_NE(ready.find(endpoint(port, proto)), std::string::npos) << ready;

    PeerProcess far(client_text(port, "ca1", "client", proto));
    ASSERT_EQ(far.expect("ok open"), "ok open");
    ASSERT_EQ(far.ask("sub test/router/up", "ok"), "ok sub");
    ASSERT_EQ(far.ask("queryable test/router/far far-", "ok"), "ok queryable");

    auto near = open_session(client_text(port, "ca1", "client", proto));
    zenoh::Session::QueryableOptions qo;
    qo.complete = true;
    auto q = near.declare_queryable(
        zenoh::KeyExpr("test/router/near"),
        [](const zenoh::Query& query) { query.reply(zenoh::KeyExpr("test/router/near"), zenoh::Bytes("near")); },
        zenoh::closures::none, std::move(qo));
    // Puts, once the far client's subscriber is known to the router.
    ASSERT_TRUE(wait_for(
        [&] {
          near.put(zenoh::KeyExpr("test/router/up"), zenoh::Bytes(std::string(70, 'x')));
          return parse_stats(far.ask("stats test/router/up", "stats")).count > 0;
        },
        5000));
    // Queries both ways.
    GetResult got;
    run_get(near, "test/router/far", 3000, got, "x");
    EXPECT_EQ(got.replies, std::vector<std::string>{"far-x"});
    EXPECT_EQ(got.drops, 1);
    EXPECT_EQ(far.ask("get test/router/near 3000 y", "reply"), "reply near");
    EXPECT_NE(far.expect("done 1"), "");

    // A client certificate from another authority does not get in.
    zenoh::ZResult err = zenoh::Z_OK;
    auto text = client_text(port, "ca1", "foreign_client", proto);
    text.replace(text.find("timeout_ms: 3000"), 16, "timeout_ms: 800");
    zenoh::Session::open(zenoh::Config::from_str(text), zenoh::Session::SessionOptions::create_default(), &err);
    EXPECT_NE(err, zenoh::Z_OK);

    EXPECT_EQ(router->terminate(), 0) << "the router did not stop cleanly on SIGTERM";
  }
}

TEST_F(ZenohRouterTool, RefusesBadInvocationsAndFiles) {
  const std::string peer_file = file("peer.json5");
  std::ofstream(peer_file) << "{ mode: 'peer', listen: { endpoints: ['tcp/127.0.0.1:0'] } }";
  const std::string silent_file = file("silent.json5");
  std::ofstream(silent_file) << "{ mode: 'router' }";
  const std::string broken_file = file("broken.json5");
  std::ofstream(broken_file) << "{ mode: 'router', listen: ";
  const std::string binary_file = file("binary.json5");
  std::ofstream(binary_file, std::ios::binary) << std::string("\x7f" "ELF\0\0\x01\xff", 8);
  const std::string empty_file = file("empty.json5");
  std::ofstream(empty_file).flush();
  // 1 GiB, sparse: refused by its size, never read.
  const std::string huge_file = file("huge.json5");
  std::ofstream(huge_file).flush();
  ASSERT_EQ(::truncate(huge_file.c_str(), 1ll << 30), 0);
  const std::string locked_file = file("locked.json5");
  std::ofstream(locked_file) << "{ mode: 'router' }";
  ::chmod(locked_file.c_str(), 0);
  // A fifo whose writer (this test) sends the start of a file and never
  // closes it.
  const std::string fifo = file("endless.json5");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "{ mode: ", 8), 8);
  const bool root = ::geteuid() == 0;  // reads any file whatever its mode

  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;  // a shell command whose output is the program's stdin
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"no file", {}, "", 2, "usage: tavrel_zenoh_router -c FILE"},
      {"unknown option", {"-x"}, "", 2, "usage:"},
      {"missing file", {"-c", file("none.json5")}, "", 1, "cannot read " + file("none.json5") + ": No such file"},
      {"another mode", {"-c", peer_file}, "", 1, "mode: \"router\" was expected"},
      {"no endpoint", {"-c", silent_file}, "", 1, "listen.endpoints is empty"},
      {"malformed", {"-c", broken_file}, "", 1, "unexpected end of text"},
      {"not text", {"-c", binary_file}, "", 1, "line 1, column 1: unexpected character"},
      {"empty", {"-c", empty_file}, "", 1, "unexpected end of text, a value was expected"},
      {"directory", {"-c", pki_.dir()}, "", 1, "cannot read " + pki_.dir() + ": it is a directory"},
      {"endless device", {"-c", "/dev/zero"}, "", 1, "cannot read /dev/zero: it is a device, not a file"},
      {"empty device", {"-c", "/dev/null"}, "", 1, "cannot read /dev/null: it is a device, not a file"},
      {"too large", {"-c", huge_file}, "", 1, "cannot read " + huge_file + ": it is larger than 1048576 bytes"},
      // Refused by its size, or by its time when a loaded machine feeds it slowly.
      {"endless stream", {"-c", "/dev/stdin"}, "yes", 1, "cannot read /dev/stdin: it "},
      {"fifo that never ends", {"-c", fifo}, "", 1, "cannot read " + fifo + ": it did not end within 500 ms"},
      {"read error", {"-c", "/proc/self/mem"}, "", 1, "cannot read /proc/self/mem: Input/output error"},
      {"unreadable", {"-c", locked_file}, "", root ? 0 : 1, "cannot read " + locked_file + ": Permission denied"},
  };
  for (const Case& c : cases) {
    if (c.status == 0) continue;  // as root nothing is unreadable
    // Its error goes to stderr: read it through a shell redirection. A
    // program that reads a whole gigabyte, or a stream without end, fails
    // under the address space limit; one that hangs is killed.
    std::string cmd;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    cmd += "ulimit -v 1048576; ";
#endif
    if (!c.input.empty()) cmd += c.input + " | ";
    cmd += "timeout -s KILL 20 '" TAVREL_ZENOH_ROUTER "' ";
    for (const std::string& a : c.args) cmd += "'" + a + "' ";
    cmd += "2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    const int status = ::pclose(p);
    EXPECT_EQ(WEXITSTATUS(status), c.status) << c.what << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.what << ": " << out;
  }
  ::close(writer);
}

}  // namespace
