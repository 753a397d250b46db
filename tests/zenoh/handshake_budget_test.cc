// What a tcp/ or tls/ connection may make the router read before its link:
// reads, bytes, TLS records and plaintext handshake messages, counted as
// its bytes come whatever reads and records cut them, and a connection
// past any bound ended at once, long before its deadline. A client's
// certificate chain is bounded too, and a real long one still links.
// Refused clients read out before their close take descriptors from the
// handshake room only, and give way first.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/capture.h"
#include "zenoh/link/certificate_list.h"
#include "zenoh/link/link.h"
#include "zenoh/lockout_clients.h"
#include "zenoh/memory_tls_client.h"
#include "zenoh/pki_fixture.h"
#include "zenoh/raw_peer.h"
#include "zenoh/router_clients.h"
#include "zenoh/source_relay.h"
#include "zenoh/session/diagnostics.h"
#include "zenoh/test_support.h"
#include "zenoh/tls_records.h"

namespace {

using namespace zenoh_test;
using namespace zenoh_test::tls_records;
namespace zd = zenoh::detail;
using zd::ReadBudget;

// ---- The tally on its own.

// Feeds `bytes` to `tally` in reads of `read` bytes: false once a read
// went past a bound (and every read after it must too).
bool feed(zd::ReadTally& tally, const std::vector<uint8_t>& bytes, size_t read) {
  bool within = true;
  for (size_t at = 0; at < bytes.size(); at += read) {
    const bool ok = tally.count(bytes.data() + at, std::min(read, bytes.size() - at));
    if (!within && ok) ADD_FAILURE() << "a read counted after the tally went past a bound";
    within = within && ok;
  }
  return within;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A handshake message of `type` announcing `announced` body bytes, with
// `body` of them.
std::vector<uint8_t> message(uint8_t type, size_t announced, size_t body) {
  std::vector<uint8_t> m = {type, static_cast<uint8_t>(announced >> 16), static_cast<uint8_t>(announced >> 8),
                            static_cast<uint8_t>(announced)};
  m.resize(4 + body, 0x33);
  return m;
}

std::vector<uint8_t> empty_records(size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), {kHandshake, 3, 3, 0, 0});
  return out;
}

// Whatever reads cut a TLS stream (record headers, handshake headers),
// the tally finds the same records and the same handshake messages in
// plaintext, and ends the connection at the bound it went past.
TEST(ReadTally, CountsWhatAPeerSentHoweverItsReadsCutIt) {
  const std::vector<uint8_t> flight = concat({in_records(message(1, 300, 300), {16384}),
                                              in_records({1}, {1}, kChangeCipherSpec),
                                              in_records(std::vector<uint8_t>(50, 7), {50}, kApplicationData),
                                              in_records(std::vector<uint8_t>(50, 8), {50}, kApplicationData)});
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<size_t> reads;  // each read size tried in turn on a fresh tally
    bool tls;
    uint64_t records;   // counted, when within
    const char* why;    // "" when within every bound, else what the tally says
  };
  const Case cases[] = {
      {"a ClientHello, a change of cipher spec and two encrypted records", flight, {4096, 8, 9, 13}, true, 4, ""},
      {"a ClientHello announcing 16384 bytes, its header in records of 1 byte",
       in_records(message(1, 16384, 100), {1}), {4096, 11}, true, 104, ""},
      {"a ClientHello announcing 16385 bytes, its header in records of 1 byte",
       in_records(message(1, 16385, 100), {1}), {4096, 11}, true, 0,
       "a handshake message of 16385 bytes in plaintext (at most 16384)"},
      {"a second plaintext message announcing 20000 bytes after a whole one",
       in_records(concat({message(1, 10, 10), message(1, 20000, 10)}), {3}), {4096, 2}, true, 0,
       "a handshake message of 20000 bytes in plaintext"},
      {"an encrypted record whose content would announce more", in_records(message(1, 0xffffff, 20), {24}, 23),
       {4096, 1}, true, 1, ""},
      {"6144 empty records", empty_records(ReadBudget::kRecords), {65536}, true, ReadBudget::kRecords, ""},
      {"6145 empty records", empty_records(ReadBudget::kRecords + 1), {65536}, true, 0,
       "more than 6144 TLS records before its link"},
      {"tcp/: records are not looked for", empty_records(ReadBudget::kRecords + 1), {65536}, false, 0, ""},
      {"64 reads", std::vector<uint8_t>(ReadBudget::kReads, 0), {1}, false, 0, ""},
      {"65 reads", std::vector<uint8_t>(ReadBudget::kReads + 1, 0), {1}, false, 0,
       "its bytes in more than 64 reads before its link"},
      {"256 KiB", std::vector<uint8_t>(ReadBudget::kBytes, 0), {65536}, false, 0, ""},
      {"a byte past 256 KiB", std::vector<uint8_t>(ReadBudget::kBytes + 1, 0), {65536}, false, 0,
       "more than 262144 bytes before its link"},
  };
  for (const Case& c : cases) {
    for (const size_t read : c.reads) {
      SCOPED_TRACE(std::string(c.what) + ", in reads of " + std::to_string(read) + " bytes");
      zd::ReadTally tally(c.tls);
      const bool within = feed(tally, c.bytes, read);
      EXPECT_EQ(tally.why(), std::string(c.why).empty() ? "" : tally.why());
      if (std::string(c.why).empty()) {
        EXPECT_TRUE(within) << tally.why();
        EXPECT_EQ(tally.records(), c.records);
        EXPECT_EQ(tally.bytes(), c.bytes.size());
      } else {
        EXPECT_FALSE(within);
        EXPECT_NE(tally.why().find(c.why), std::string::npos) << tally.why();
      }
    }
  }
  // A link: nothing is counted any more.
  zd::ReadTally tally(true);
  tally.lift();
  EXPECT_TRUE(feed(tally, empty_records(ReadBudget::kRecords * 2), 1));
  EXPECT_EQ(tally.reads(), 0u);
}

// Once TLS is done, a tls/ connection is counted from zero against the
// exchange's own bounds, beginning with what was read with its last
// flight: the records it did not spend on its handshake do not carry over.
TEST(ReadTally, AfterTlsCountsFromZeroAgainstTheExchangesOwnBounds) {
  using zd::ExchangeBudget;
  // n encrypted records of `size` bytes each.
  auto encrypted = [](size_t n, size_t size) {
    return in_records(std::vector<uint8_t>(n * size, 0x5c), {size}, kApplicationData, 0x0303);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> with_last_flight;  // read with the handshake's last records
    std::vector<uint8_t> later;             // read after, in reads of `read` bytes
    size_t read;
    const char* why;  // "" when within every bound
  };
  const Case cases[] = {
      {"32 records, read with the last flight", encrypted(32, 1), {}, 1, ""},
      {"33 records, read with the last flight", encrypted(33, 1), {}, 1,
       "more than 32 TLS records between its TLS handshake and its link"},
      {"26 records then 6 more, a record a read", encrypted(26, 40), encrypted(6, 40), 45, ""},
      {"26 records then 7 more, a record a read", encrypted(26, 40), encrypted(7, 40), 45,
       "more than 32 TLS records between its TLS handshake and its link"},
      {"a record of 16 KiB in 8 reads", {}, encrypted(1, 16384), 2049, ""},
      {"a record of 16 KiB in 9 reads", {}, encrypted(1, 16384), 2048,
       "its bytes in more than 8 reads between its TLS handshake and its link"},
      {"4 records of 16 KiB", {}, encrypted(4, 16379), 16384, ""},
      {"a byte past 64 KiB", {}, concat({encrypted(4, 16379), {kApplicationData}}), 16384,
       "more than 65536 bytes between its TLS handshake and its link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Its handshake spent all but one of the records before it.
    zd::ReadTally tally(true);
    ASSERT_TRUE(feed(tally, empty_records(ReadBudget::kRecords - 1), 65536));
    const bool within = tally.begin_exchange(c.with_last_flight.data(), c.with_last_flight.size()) &&
                        (c.later.empty() || feed(tally, c.later, c.read));
    if (std::string(c.why).empty()) {
      EXPECT_TRUE(within) << tally.why();
      EXPECT_LE(tally.records(), ExchangeBudget::kRecords);
    } else {
      EXPECT_FALSE(within);
      EXPECT_EQ(tally.why(), c.why);
    }
  }
}

// A reader that took all that came waits for the rest of the record coming
// (tcp/: the batch), not for a byte: where the bytes stand in the stream is
// followed whatever reads cut them.
TEST(ReadTally, KnowsWhatTheRecordComingStillLacks) {
  struct Case {
    const char* what;
    bool tls;
    std::vector<uint8_t> bytes;
    size_t rest;
  };
  const std::vector<uint8_t> record = in_records(std::vector<uint8_t>(300, 1), {300}, kApplicationData, 0x0303);
  const std::vector<uint8_t> batch = concat({{0x2c, 0x01}, std::vector<uint8_t>(300, 1)});  // 300 bytes
  const Case cases[] = {
      {"tls/: nothing yet", true, {}, 5},
      {"tls/: three bytes of a header", true, {record.begin(), record.begin() + 3}, 2},
      {"tls/: a header announcing 300 bytes", true, {record.begin(), record.begin() + 5}, 300},
      {"tls/: 299 of them", true, {record.begin(), record.end() - 1}, 1},
      {"tls/: the whole record", true, record, 5},
      {"tcp/: nothing yet", false, {}, 2},
      {"tcp/: a byte of the length", false, {0x2c}, 1},
      {"tcp/: a batch announcing 300 bytes", false, {0x2c, 0x01}, 300},
      {"tcp/: 100 of them", false, {batch.begin(), batch.begin() + 102}, 200},
      {"tcp/: the whole batch", false, batch, 2},
      {"tcp/: an empty batch, then a byte of the next", false, {0x00, 0x00, 0x05}, 1},
  };
  for (const Case& c : cases) {
    for (const size_t read : {size_t{5}, size_t{7}, size_t{4096}}) {
      SCOPED_TRACE(std::string(c.what) + ", in reads of " + std::to_string(read) + " bytes");
      zd::ReadTally tally(c.tls);
      EXPECT_TRUE(feed(tally, c.bytes, read));
      EXPECT_EQ(tally.record_rest(), c.rest);
    }
  }
}

// ---- The server's side of a tls/ handshake, stepped by the test.

class ZenohHandshakeBudget : public PkiSuite {
 protected:
  // A router listening on `proto` at `port`; on tls/ showing `identity`,
  // asking clients for certificates with `mtls`. `accept_timeout_ms`: 0
  // for the default.
  static std::string router_text(int port, const std::string& proto = "tls", bool mtls = true,
                                 int accept_timeout_ms = 0, const std::string& identity = "server") {
    return "{ mode: 'router', listen: { endpoints: ['" + endpoint(port, proto) +
           "'] }, transport: { unicast: { lease: 60000" +
           (accept_timeout_ms > 0 ? ", accept_timeout: " + std::to_string(accept_timeout_ms) : std::string()) + " }" +
           (proto == "tls" ? ", link: { " + tls_text(TlsFiles{"ca1", identity, "", mtls}) + " }" : std::string()) +
           " } }";
  }
  // Whether the log says `words` within the wait for an event; what it
  // says instead when not.
  static ::testing::AssertionResult says(const tavrel::test::LogCapture& log, const std::string& words) {
    if (wait_for([&] { return log.text().find(words) != std::string::npos; }, kEventWaitMs)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the log does not say \"" << words << "\":\n" << log.text();
  }
  // Runs `each(c, log)` for every case with a log capture of its own, the
  // cases a second and a little apart: a failed handshake is logged at
  // most once a second.
  template <class Case, size_t N, class Each>
  static void with_log_per_case(const Case (&cases)[N], Each each) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      if (&c != cases) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
      tavrel::test::LogCapture log;
      each(c, log);
    }
  }

  // A tls/ listener of ours, a raw TCP client connected to it, and the
  // server's TLS handshake of that connection, which only step() moves.
  struct Stepped {
    std::unique_ptr<zd::Listener> listener;
    std::unique_ptr<zd::TlsServerHandshake> server;
    int client = -1;
    RecordReader from_server;
    ~Stepped() {
      if (client >= 0) ::close(client);
    }
    // Steps until the server waits or ends.
    zd::TlsServerHandshake::Step step(std::string& why) {
      for (;;) {
        const auto s = server->step(&why);
        if (s != zd::TlsServerHandshake::Step::kWantWrite) return s;
        pollfd p{server->socket(), POLLOUT, 0};
        ::poll(&p, 1, 1000);
      }
    }
    // Whether the server's socket holds what the client sent.
    bool arrived() const {
      pollfd p{server->socket(), POLLIN, 0};
      return ::poll(&p, 1, 5000 * kSlowBuild) == 1;
    }
    bool send(const std::vector<uint8_t>& bytes) { return send_all_on(client, bytes); }
    // The next handshake message the server sent in plaintext.
    bool next_message(std::vector<uint8_t>& m) {
      RecordReader::Record r;
      for (;;) {
        if (from_server.next(r)) {
          if (r.type != kHandshake) continue;
          m = r.body;
          return true;
        }
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 5000 * kSlowBuild) != 1) return false;
        uint8_t buf[16384];
        const ssize_t n = ::recv(client, buf, sizeof buf, 0);
        if (n <= 0) return false;
        from_server.append(buf, static_cast<size_t>(n));
      }
    }
  };

  // Opens a listener and a connection, sends a ClientHello with no key
  // share and steps the server to its HelloRetryRequest: what comes next
  // is a second ClientHello. False (with a failure) when it went otherwise.
  static bool to_second_hello(Stepped& s) {
    const int port = free_port();
    zd::Locator where;
    std::string why;
    if (!zd::Locator::parse(endpoint(port, "tls"), &where, &why)) return ADD_FAILURE() << why, false;
    zd::TlsSettings tls;
    tls.listen_certificate = pki_.pem("server");
    tls.listen_private_key = pki_.key("server");
    s.listener = zd::Listener::open(where, tls, &why);
    if (!s.listener) return ADD_FAILURE() << why, false;
    s.client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = loopback(port);
    if (::connect(s.client, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      return ADD_FAILURE() << "cannot connect", false;
    }
    zd::Listener::Accepted conn = s.listener->accept(5000 * kSlowBuild);
    if (!conn) return ADD_FAILURE() << "nothing accepted", false;
    s.server = s.listener->start_tls(std::move(conn), nullptr, &why);
    if (!s.server) return ADD_FAILURE() << why, false;
    if (!s.send(in_records(client_hello(HelloPlan{}), {16384})) || !s.arrived()) {
      return ADD_FAILURE() << "the ClientHello did not go", false;
    }
    if (s.step(why) != zd::TlsServerHandshake::Step::kWantRead) return ADD_FAILURE() << why, false;
    std::vector<uint8_t> m;
    uint16_t group = 0;
    if (!s.next_message(m) || !hello_retry(m, &group)) return ADD_FAILURE() << "no HelloRetryRequest", false;
    return true;
  }
};

// A second ClientHello, asked for after a first with no key share, is held
// to what the first is, and to the records and reads every connection is:
// each shape ends the handshake with the bound it went past, having read
// little.
TEST_F(ZenohHandshakeBudget, TlsHandshakesEndAtTheBoundTheyGoPast) {
  HelloPlan shared;
  shared.share_group = 0x001d;
  shared.share = key_share_of(0x001d);
  ASSERT_FALSE(shared.share.empty());
  auto second = [&](size_t body) {
    HelloPlan p = shared;
    p.body_size = body;
    return client_hello(p);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    size_t pieces;     // sent in this many pieces, each read by itself
    const char* why;   // "" for none of ours
  };
  const Case cases[] = {
      {"a second ClientHello announcing 16385 bytes, in records of 4 KiB", in_records(second(16385), {4096}), 1,
       "it sent a handshake message of 16385 bytes in plaintext (at most 16384)"},
      {"a second ClientHello of 131396 bytes, in records of 1 byte", in_records(second(131396), {1}), 1,
       "it sent a handshake message of 131396 bytes in plaintext"},
      {"a second ClientHello of 7000 bytes, in records of 1 byte", in_records(second(7000), {1}), 1,
       "it sent more than 6144 TLS records before its link"},
      {"a second ClientHello of 2000 bytes, in records of 1 byte", in_records(second(2000), {1}), 1, ""},
      {"a second ClientHello in records of 1 byte, each read by itself", in_records(second(2000), {1}), 200,
       "it sent its bytes in more than 64 reads before its link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Stepped s;
    ASSERT_TRUE(to_second_hello(s));
    std::string why;
    auto step = zd::TlsServerHandshake::Step::kWantRead;
    const size_t piece = (c.bytes.size() + c.pieces - 1) / c.pieces;
    size_t sent = 0;
    for (size_t at = 0; at < c.bytes.size() && step == zd::TlsServerHandshake::Step::kWantRead; at += piece) {
      const std::vector<uint8_t> part(c.bytes.begin() + static_cast<long>(at),
                                      c.bytes.begin() + static_cast<long>(std::min(at + piece, c.bytes.size())));
      if (!s.send(part) || !s.arrived()) break;
      ++sent;
      step = s.step(why);
    }
    const zd::ReadTally* tally = s.server->read_tally();
    ASSERT_NE(tally, nullptr);
    if (std::string(c.why).empty()) {
      EXPECT_FALSE(tally->exceeded()) << tally->why();
      EXPECT_EQ(why.find("it sent"), std::string::npos) << why;
      continue;
    }
    EXPECT_EQ(step, zd::TlsServerHandshake::Step::kFailed);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    // The ClientHellos' reads, a few of the kernel's cutting, or the
    // bound's exactly.
    EXPECT_LE(tally->reads(), c.pieces > 1 ? ReadBudget::kReads + 1 : 8u);
    if (c.pieces > 1) {
      EXPECT_EQ(sent, ReadBudget::kReads);
    }
  }
}

// tcp/: the INIT/OPEN exchange's reads are counted the same way.
TEST_F(ZenohHandshakeBudget, TcpHandshakeReadsAreCounted) {
  const int port = free_port();
  zd::Locator where;
  std::string why;
  ASSERT_TRUE(zd::Locator::parse(endpoint(port, "tcp"), &where, &why)) << why;
  auto listener = zd::Listener::open(where, zd::TlsSettings{}, &why);
  ASSERT_TRUE(listener) << why;
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = loopback(port);
  ASSERT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  zd::Listener::Accepted conn = listener->accept(5000 * kSlowBuild);
  ASSERT_TRUE(conn);
  const int server_fd = conn.socket();
  auto link = listener->wrap(std::move(conn), 0, &why);
  ASSERT_TRUE(link) << why;
  ASSERT_NE(link->read_tally(), nullptr);
  uint8_t b[64];
  ssize_t got = 0;
  uint64_t reads = 0;
  for (; reads <= ReadBudget::kReads; ++reads) {
    ASSERT_EQ(::send(client, "x", 1, MSG_NOSIGNAL), 1);
    pollfd p{server_fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000 * kSlowBuild), 1);
    got = link->try_read(b, sizeof b);
    if (got != 1) break;
  }
  EXPECT_EQ(got, -1);
  EXPECT_EQ(reads, ReadBudget::kReads);
  EXPECT_EQ(link->read_tally()->why(), "its bytes in more than 64 reads before its link");
  // Past its handshake, a link reads on uncounted.
  link->lift_read_budget();
  EXPECT_EQ(link->read_tally(), nullptr);
  ::close(client);
}

// Through a router: each shape ends long before its deadline, the router
// counts it, and says why.
TEST_F(ZenohHandshakeBudget, ARouterEndsAConnectionPastItsBudgetLongBeforeItsDeadline) {
  std::signal(SIGPIPE, SIG_IGN);
  constexpr int kAcceptTimeoutMs = 20000;
  struct Case {
    const char* what;
    const char* said;
  };
  const Case cases[] = {
      {"tls/: a second ClientHello of 7000 bytes in records of 1 byte",
       "TLS handshake ended: it sent more than 6144 TLS records before its link"},
  };
  with_log_per_case(cases, [&](const Case& c, tavrel::test::LogCapture& log) {
    const int port = free_port();
    auto router = open_session(router_text(port, "tls", false, kAcceptTimeoutMs));
    const int fd = lockout::connect_from(0x7f000a01, port);
    ASSERT_GE(fd, 0);
    pollfd w{fd, POLLOUT, 0};
    ASSERT_EQ(::poll(&w, 1, 5000), 1);
    const auto start = Clock::now();
    auto send_all = [&](const std::vector<uint8_t>& bytes) { return send_all_on(fd, bytes); };
    auto ended = [&] {
      uint8_t buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
    };
    HelloPlan second;
    second.share_group = 0x001d;
    second.share = key_share_of(0x001d);
    second.body_size = 7000;
    ASSERT_TRUE(send_all(in_records(client_hello(HelloPlan{}), {16384})));
    // Its answer first, else the second ClientHello would be a first's
    // excess.
    pollfd answer{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&answer, 1, kEventWaitMs * kSlowBuild), 1) << "no answer to the first ClientHello";
    ASSERT_TRUE(send_all(in_records(client_hello(second), {1})));
    EXPECT_TRUE(wait_for(ended, kAcceptTimeoutMs / 4)) << "not ended";
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
              kAcceptTimeoutMs / 2);
    EXPECT_TRUE(wait_for([&] { return zd::session_handshake_stats(router).over_budget == 1; }, kEventWaitMs));
    EXPECT_TRUE(says(log, c.said));
    ::close(fd);
  });
}

}  // namespace

// A client's certificate chain is read up to a bound: a real long chain
// (four authorities under ours) links; one past the bound is refused as
// soon as its length is read, whatever it holds.
TEST_F(ZenohHandshakeBudget, ClientChainsWithinTheBoundLinkAndLongerOnesAreRefused) {
  ASSERT_TRUE(pki_.add_chain("long_chain", "ca1", 4, "", 1500));
  ASSERT_TRUE(pki_.add_chain("huge_chain", "ca1", 4, "", 7000));
  tavrel::test::LogCapture log;
  const int port = free_port();
  auto router = open_session(router_text(port));
  struct Case {
    const char* what;
    const char* chain;
    bool links;
  };
  const Case cases[] = {
      {"a chain of five certificates, about 10 KB", "long_chain", true},
      {"a chain of five certificates, about 36 KB", "huge_chain", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ifstream in(pki_.pem(c.chain), std::ios::binary | std::ios::ate);
    std::printf("%s: %lld bytes of PEM\n", c.what, static_cast<long long>(in.tellg()));
    zd::TlsSettings tls = mtls_client();
    tls.connect_certificate = pki_.pem(c.chain);
    tls.connect_private_key = pki_.key(c.chain);
    std::string why;
    const auto link = client_link(endpoint(port, "tls"), tls, 0x61, 1, 10000 * kSlowBuild, why);
    EXPECT_EQ(link != nullptr, c.links) << why;
  }
  EXPECT_TRUE(says(log, "TLS handshake failed: the client sent a certificate chain of more than 32768 bytes"));
}

// The router program allowed few open files, a flood of clients without a
// certificate that finish their side of TLS and then neither read nor
// close: each is refused and read out for a while, but those read out hold
// descriptors only in the room handshakes leave. The router stays below
// its limit, takes every connection, and a client with a certificate links
// each time it tries.
TEST_F(ZenohHandshakeBudget, RefusedClientsReadOutStayWithinTheDescriptorBudget) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's own checks need descriptors";
#endif
  std::signal(SIGPIPE, SIG_IGN);
  constexpr int kOpenFiles = 128;
  const int port = free_port();
  char dir_template[] = "/tmp/zenoh-router-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string config = std::string(dir_template) + "/router.json5";
  std::ofstream(config) << router_text(port);
  ChildProcess router({"/bin/sh", "-c",
                       "ulimit -n " + std::to_string(kOpenFiles) + " && exec '" + TAVREL_ZENOH_ROUTER + "' -c '" +
                           config + "'"});
  ASSERT_FALSE(router.find("serving on", 20000 * kSlowBuild).empty());
  auto open_files = [&] {
    size_t n = 0;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(router.pid()) + "/fd").c_str())) {
      while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
      ::closedir(d);
    }
    return n;
  };
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  struct Holder {
    SSL* ssl;
    int fd;
  };
  std::vector<Holder> holders;
  size_t most = 0;
  int linked = 0;
  constexpr int kRounds = 6;
  constexpr int kHoldersPerRound = 40;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kHoldersPerRound; ++i) {
      const int n = round * kHoldersPerRound + i;
      // Addresses of their own: none meets a limit of its address.
      const int fd = lockout::connect_from(0x7f0e0000u + static_cast<uint32_t>(1 + n / 4), port);
      ASSERT_GE(fd, 0);
      pollfd w{fd, POLLOUT, 0};
      ASSERT_EQ(::poll(&w, 1, 5000 * kSlowBuild), 1);
      const int flags = ::fcntl(fd, F_GETFL, 0);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      // Its side of TLS 1.3 is done once its Finished went: the router's
      // refusal comes after, and is never read.
      EXPECT_EQ(SSL_connect(ssl), 1);
      ERR_clear_error();
      holders.push_back({ssl, fd});
      most = std::max(most, open_files());
    }
    std::string why;
    const auto link = client_link(endpoint(port, "tls"), mtls_client(), 0x62, static_cast<uint16_t>(round),
                                  2000 * kSlowBuild, why);
    EXPECT_TRUE(link) << "round " << round << ": " << why;
    linked += link != nullptr;
    most = std::max(most, open_files());
  }
  std::printf("%d of %d linked beside %zu refused clients holding; the router held at most %zu open files of %d\n",
              linked, kRounds, holders.size(), most, kOpenFiles);
  EXPECT_LT(most, static_cast<size_t>(kOpenFiles));
  for (const Holder& h : holders) {
    SSL_free(h.ssl);
    ::close(h.fd);
  }
  SSL_CTX_free(ctx);
  std::string said;
  for (std::string line; !(line = router.read_line(300)).empty();) said += line + "\n";
  EXPECT_EQ(said.find("Too many open files"), std::string::npos) << said;
  EXPECT_EQ(router.terminate(5000 * kSlowBuild), 0);
  ::unlink(config.c_str());
  ::rmdir(dir_template);
}

// A first ClientHello in records of one byte, each record a segment of its
// own: a router that only looks at them lets them pile up, its socket's
// window closes, and each segment then wakes it whatever bytes it asked to
// wait for. The connection is ended after a bounded number of wake-ups,
// or its ClientHello answered within them.
TEST_F(ZenohHandshakeBudget, AFirstMessageTrickledARecordAtATimeWakesTheRouterABoundedNumberOfTimes) {
  std::signal(SIGPIPE, SIG_IGN);
  const int port = free_port();
  auto router = open_session(router_text(port, "tls", false, 30000));
  HelloPlan plan;
  plan.share_group = 0x001d;
  plan.share = key_share_of(0x001d);
  plan.body_size = 5396;
  std::vector<size_t> ends;
  const std::vector<uint8_t> bytes = in_records(client_hello(plan), {1}, kHandshake, 0x0301, &ends);
  ASSERT_EQ(ends.size(), 5400u);
  const int fd = lockout::connect_from(0x7f0b0001, port);
  ASSERT_GE(fd, 0);
  pollfd w{fd, POLLOUT, 0};
  ASSERT_EQ(::poll(&w, 1, 5000), 1);
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const uint64_t before = zd::session_handshake_stats(router).accept_wakeups;
  auto ended = [&] {
    uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  };
  size_t at = 0;
  size_t sent = 0;
  for (const size_t end : ends) {
    while (at < end) {
      const ssize_t n = ::send(fd, bytes.data() + at, end - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      if (ended()) break;
    }
    if (at < end) break;
    ++sent;
    // Gone before the next is written, so that each goes as a segment of
    // its own.
    const auto spin_end = Clock::now() + std::chrono::milliseconds(2);
    int unsent = 0;
    while (::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0 && Clock::now() < spin_end) {
    }
    if (sent % 64 == 0 && ended()) break;
  }
  // The router ended it, or answered its ClientHello once whole.
  EXPECT_TRUE(wait_for([&] {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }, kEventWaitMs));
  const uint64_t woken = zd::session_handshake_stats(router).accept_wakeups - before;
  std::printf("%zu of %zu records sent; the router woke %llu times\n", sent, ends.size(),
              static_cast<unsigned long long>(woken));
  EXPECT_LE(woken, ReadBudget::kReads + 16);
  ::close(fd);
}

// A client's last flight and its InitSyn may come in pieces: cut anywhere
// (within the Finished, just short of a record's end, in segments of a
// slow path), the router takes what comes and answers the InitSyn.
TEST_F(ZenohHandshakeBudget, ALastFlightInPiecesStillLinks) {
  ASSERT_TRUE(pki_.add_chain("piece_chain", "ca1", 4, "", 1500));
  const int port = free_port();
  auto router = open_session(router_text(port));
  struct Case {
    const char* what;
    const char* chain;
    size_t held;     // the flight's last bytes, sent with the InitSyn a moment later
    size_t segment;  // the rest in sends of this many bytes, a moment apart (0: at once)
  };
  const Case cases[] = {
      {"the Finished's last 10 bytes later", "client", 10, 0},
      {"the Finished's last 45 bytes later", "client", 45, 0},
      {"the Finished's last 49 bytes later", "client", 49, 0},
      {"a chain of about 10 KB in segments of 536 bytes", "piece_chain", 0, 536},
      {"a chain of about 10 KB in segments of 1448 bytes, its last 45 bytes later", "piece_chain", 45, 1448},
  };
  uint8_t id = 0x70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = "127.0.13." + std::to_string(++id);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kEventWaitMs * kSlowBuild);
    MemoryTlsClient client(pki_, c.chain);
    std::string why;
    ASSERT_TRUE(client.handshake(source.c_str(), port, deadline, why, true)) << why;
    const std::vector<uint8_t> flight = client.written();
    ASSERT_GT(flight.size(), c.held);
    const size_t first = flight.size() - c.held;
    const size_t step = c.segment > 0 ? c.segment : first;
    for (size_t at = 0; at < first; at += step) {
      const auto end = flight.begin() + static_cast<long>(std::min(first, at + step));
      ASSERT_TRUE(client.send_all(std::vector<uint8_t>(flight.begin() + static_cast<long>(at), end)));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The router has taken what came and waits for the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<uint8_t> rest(flight.begin() + static_cast<long>(first), flight.end());
    const std::vector<uint8_t> init = client.sealed(init_syn_bytes(wire::WhatAmI::kClient, id));
    rest.insert(rest.end(), init.begin(), init.end());
    ASSERT_TRUE(client.send_all(rest));
    EXPECT_TRUE(client.open(id, deadline, why, true)) << why;
  }
}

// Key updates before the InitSyn: the router reads on past each (they come
// in the same read as what follows), and past 8 ends the connection at
// once.
TEST_F(ZenohHandshakeBudget, KeyUpdatesBeforeTheInitSynAreReadOnUpToTheirBound) {
  const int port = free_port();
  auto router = open_session(router_text(port, "tls", true, 20000));
  struct Case {
    const char* what;
    int updates;
    bool links;
  };
  const Case cases[] = {
      {"one key update with the InitSyn", 1, true},
      {"eight key updates with the InitSyn", 8, true},
      {"twenty key updates with the InitSyn", 20, false},
  };
  uint8_t id = 0x80;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = "127.0.14." + std::to_string(++id);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kEventWaitMs * kSlowBuild);
    MemoryTlsClient client(pki_);
    std::string why;
    ASSERT_TRUE(client.handshake(source.c_str(), port, deadline, why)) << why;
    std::vector<uint8_t> bytes;
    for (int i = 0; i < c.updates; ++i) {
      const std::vector<uint8_t> update = client.key_update();
      ASSERT_FALSE(update.empty());
      bytes.insert(bytes.end(), update.begin(), update.end());
    }
    const std::vector<uint8_t> init = client.sealed(init_syn_bytes(wire::WhatAmI::kClient, id));
    bytes.insert(bytes.end(), init.begin(), init.end());
    ASSERT_TRUE(client.send_all(bytes));
    if (c.links) {
      EXPECT_TRUE(client.open(id, deadline, why, true)) << why;
    } else {
      // Ended by the bound, long before the deadline.
      EXPECT_TRUE(client.closed_within(5000 * kSlowBuild));
    }
  }
}

// Past its TLS handshake a connection has the exchange's bounds, not what
// it left of the handshake's: one-byte records after a whole handshake are
// ended at the exchange's record bound, while a client's INIT/OPEN with
// its batches' lengths and bodies in records apart and key updates
// between them links.
TEST_F(ZenohHandshakeBudget, AfterItsTlsHandshakeAConnectionHasTheExchangesBounds) {
  const int port = free_port();
  auto router = open_session(router_text(port, "tls", true, 20000));
  {
    SCOPED_TRACE("a batch of 16000 bytes announced, in records of one byte");
    // A failed handshake is logged at most once a second: none of an
    // earlier test's may hide this one's.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    tavrel::test::LogCapture log;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kEventWaitMs * kSlowBuild);
    MemoryTlsClient client(pki_);
    std::string why;
    ASSERT_TRUE(client.handshake("127.0.17.1", port, deadline, why)) << why;
    std::vector<uint8_t> batch = {0x80, 0x3e};
    batch.resize(2000, 0);
    ASSERT_TRUE(client.send_all(client.sealed_bytewise(batch)));
    EXPECT_TRUE(client.closed_within(5000 * kSlowBuild));
    EXPECT_TRUE(wait_for([&] { return zd::session_handshake_stats(router).over_budget == 1; }, kEventWaitMs));
    EXPECT_TRUE(says(log, "it sent more than 32 TLS records between its TLS handshake and its link"));
  }
  {
    SCOPED_TRACE("each batch's length and body in records apart, key updates before each");
    const auto deadline = Clock::now() + std::chrono::milliseconds(kEventWaitMs * kSlowBuild);
    MemoryTlsClient client(pki_);
    std::string why;
    ASSERT_TRUE(client.handshake("127.0.17.2", port, deadline, why)) << why;
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 4; ++i) {
      const std::vector<uint8_t> update = client.key_update();
      bytes.insert(bytes.end(), update.begin(), update.end());
    }
    const std::vector<uint8_t> init = init_syn_bytes(wire::WhatAmI::kClient, 0x91);
    for (const auto& part : {std::vector<uint8_t>(init.begin(), init.begin() + 2),
                             std::vector<uint8_t>(init.begin() + 2, init.end())}) {
      const std::vector<uint8_t> sealed = client.sealed(part);
      bytes.insert(bytes.end(), sealed.begin(), sealed.end());
    }
    ASSERT_TRUE(client.send_all(bytes));
    EXPECT_TRUE(client.open(0x91, deadline, why, true)) << why;
  }
}

// A client's INIT and OPEN in segments of one byte a millisecond apart, as
// a slow path or a relay that forwards bytes as they come sends them: the
// router wakes for each record once it is whole, so the pieces cost no
// read each, and the client links.
TEST_F(ZenohHandshakeBudget, AnInitOpenExchangeInSegmentsOfOneByteLinks) {
  const int port = free_port();
  auto router = open_session(router_text(port, "tls", true, 30000));
  for (uint8_t id = 0xa1; id <= 0xa3; ++id) {
    SCOPED_TRACE("client " + std::to_string(id - 0xa0));
    const auto deadline = Clock::now() + std::chrono::milliseconds(2 * kEventWaitMs * kSlowBuild);
    MemoryTlsClient client(pki_);
    std::string why;
    ASSERT_TRUE(client.handshake(("127.0.18." + std::to_string(id - 0xa0)).c_str(), port, deadline, why)) << why;
    client.trickle(std::chrono::milliseconds(1));
    EXPECT_TRUE(client.open(id, deadline, why)) << why;
  }
  EXPECT_EQ(zd::session_handshake_stats(router).over_budget, 0u);
}

// The project's test peer through a relay that passes on each byte it
// sends as a segment of its own, a millisecond apart, on tls/ with mutual
// TLS and on tcp/: every stage before its link (its ClientHello, its last
// flight, its INIT and OPEN) comes in pieces, and it links, and its
// samples arrive, each time it tries.
TEST_F(ZenohHandshakeBudget, APeerWhoseBytesComeOneASegmentLinks) {
  for (const std::string proto : {"tls", "tcp"}) {
    SCOPED_TRACE(proto);
    const int port = free_port();
    auto router = open_session(router_text(port, proto, true, 30000));
    // Samples by the round that sent them (test/pieces/<round>/...).
    std::atomic<int> samples[4] = {};
    auto sub = router.declare_subscriber(
        zenoh::KeyExpr("test/pieces/*/*"),
        [&](const zenoh::Sample& s) {
          const std::string key(s.get_keyexpr().as_string_view());
          const int round = key.size() > 12 ? key[12] - '0' : 0;
          if (round >= 1 && round <= 3) samples[round].fetch_add(1);
        },
        zenoh::closures::none);
    SourceRelay relay(SOCK_STREAM, port, "127.0.19.1", std::chrono::milliseconds(0), std::chrono::milliseconds(1));
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string link = proto == "tls" ? ", link: { " + tls_text(TlsFiles{"ca1", "", "client"}) + " }" : "";
      PeerProcess peer("{ mode: 'client', connect: { endpoints: ['" + endpoint(relay.port(), proto) +
                       "'], timeout_ms: 60000 }, transport: { unicast: { open_timeout: 60000 }" + link + " } }");
      ASSERT_EQ(peer.expect("ok open", 60000 * kSlowBuild), "ok open");
      const std::string key = "test/pieces/" + std::to_string(round);
      // Once the router's subscription reached the client, its puts go:
      // one at a time until one came, each given time to trickle through.
      bool through = false;
      for (int tries = 0; tries < 20 && !through; ++tries) {
        ASSERT_EQ(peer.ask("pub " + key + "/first 1 1000 reliable block", "ok", 30000 * kSlowBuild), "ok pub");
        through = wait_for([&] { return samples[round].load() > 0; }, 1000 * kSlowBuild);
      }
      ASSERT_TRUE(through) << "no sample came";
      const int before = samples[round].load();
      EXPECT_EQ(peer.ask("pub " + key + "/then 5 20 reliable block", "ok", 60000 * kSlowBuild), "ok pub");
      EXPECT_TRUE(wait_for([&] { return samples[round].load() - before == 5; }, 6 * kEventWaitMs * kSlowBuild))
          << samples[round].load() - before << " of 5 samples";
    }
    EXPECT_EQ(zd::session_handshake_stats(router).over_budget, 0u);
  }
}

// Urgent data wakes a socket's reader whatever bytes it waits for, and no
// zenoh peer sends any: a connection that does is ended at once, at every
// stage before its link, not held to its deadline waking the router for
// each such segment.
TEST_F(ZenohHandshakeBudget, AConnectionThatSendsUrgentDataIsEndedAtOnce) {
  std::signal(SIGPIPE, SIG_IGN);
  constexpr int kAcceptTimeoutMs = 20000;
  enum class Stage { kFirstMessage, kTlsDone, kTcpExchange };
  struct Case {
    const char* what;
    const char* proto;
    Stage stage;
  };
  const Case cases[] = {
      {"tcp/: half an InitSyn", "tcp", Stage::kFirstMessage},
      {"tcp/: an InitSyn, then part of a batch", "tcp", Stage::kTcpExchange},
      {"tls/: half a ClientHello", "tls", Stage::kFirstMessage},
      {"tls/: a whole TLS handshake, then half an InitSyn", "tls", Stage::kTlsDone},
  };
  uint8_t id = 0xb0;
  with_log_per_case(cases, [&](const Case& c, tavrel::test::LogCapture& log) {
    const int port = free_port();
    auto router = open_session(router_text(port, c.proto, true, kAcceptTimeoutMs));
    const auto deadline = Clock::now() + std::chrono::milliseconds(kEventWaitMs * kSlowBuild);
    MemoryTlsClient client(pki_);
    int fd = -1;
    std::vector<uint8_t> bytes;
    const std::string source = "127.0.21." + std::to_string(++id);
    if (c.stage == Stage::kTlsDone) {
      std::string why;
      ASSERT_TRUE(client.handshake(source.c_str(), port, deadline, why)) << why;
      bytes = client.sealed(init_syn_bytes(wire::WhatAmI::kClient, id));
      bytes.resize(bytes.size() / 2);
      fd = client.socket();
    } else {
      fd = lockout::connect_from(0x7f000000 | 21 << 8 | id, port);
      bytes = std::string(c.proto) == "tls" ? in_records(client_hello(HelloPlan{}), {16384})
                                            : init_syn_bytes(wire::WhatAmI::kClient, id);
      if (c.stage == Stage::kFirstMessage) bytes.resize(bytes.size() / 2);
      // A batch of 100 bytes announced, 10 of them sent.
      if (c.stage == Stage::kTcpExchange) bytes.insert(bytes.end(), {100, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    }
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all_on(fd, bytes));
    const auto start = Clock::now();
    for (int i = 0; i < 50; ++i) {
      if (::send(fd, "u", 1, MSG_OOB | MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(wait_for(
        [&] {
          uint8_t buf[4096];
          const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
          return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        },
        kAcceptTimeoutMs / 4))
        << "not ended";
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(),
              kAcceptTimeoutMs / 2);
    EXPECT_TRUE(says(log, "it sent urgent data, which no zenoh peer sends"));
    if (c.stage != Stage::kTlsDone) ::close(fd);
  });
}

// ---- A peer's certificates, looked at before TLS decodes them.

// A TLS 1.3 Certificate message's body holding `certs` (DER), each with
// no extensions.
std::vector<uint8_t> certificate_message(const std::vector<std::vector<uint8_t>>& certs) {
  std::vector<uint8_t> list;
  for (const auto& c : certs) {
    list.insert(list.end(), {static_cast<uint8_t>(c.size() >> 16), static_cast<uint8_t>(c.size() >> 8),
                             static_cast<uint8_t>(c.size())});
    list.insert(list.end(), c.begin(), c.end());
    list.insert(list.end(), {0, 0});
  }
  std::vector<uint8_t> body(4 + list.size());
  body[1] = static_cast<uint8_t>(list.size() >> 16);
  body[2] = static_cast<uint8_t>(list.size() >> 8);
  body[3] = static_cast<uint8_t>(list.size());
  std::copy(list.begin(), list.end(), body.begin() + 4);
  return body;
}

// Where `after` differs from `before`, of the same size.
std::vector<size_t> changed_bytes(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
  std::vector<size_t> changed;
  for (size_t i = 0; i < before.size() && i < after.size(); ++i) {
    if (after[i] != before[i]) changed.push_back(i);
  }
  return changed;
}

std::vector<uint8_t> der_of_pem(const std::string& file) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(file.c_str(), "r");
  if (!f) return out;
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  unsigned char* der = nullptr;
  const int n = x ? i2d_X509(x, &der) : 0;
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  X509_free(x);
  return out;
}

// The keys TLS takes long to decode, and chains longer than any real one,
// are refused; everything else is left to TLS, malformed messages too.
TEST_F(ZenohHandshakeBudget, CertificateListsAreLookedAtBeforeTheyAreDecoded) {
  EVP_PKEY* signer = EVP_EC_gen("P-256");
  ASSERT_NE(signer, nullptr);
  const std::vector<uint8_t> explicit_curve = explicit_curve_certificate(256, 32, signer);
  EVP_PKEY_free(signer);
  ASSERT_FALSE(explicit_curve.empty());
  const std::vector<uint8_t> leaf = der_of_pem(pki_.pem("client"));
  const std::vector<uint8_t> ca = der_of_pem(pki_.pem("ca1"));
  ASSERT_FALSE(leaf.empty());
  ASSERT_FALSE(ca.empty());
  // An EC key's parameters made NULL (no curve named): its algorithm's
  // OID, then 06 08 (prime256v1) in place.
  std::vector<uint8_t> no_curve = leaf;
  const uint8_t named[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
  const auto at = std::search(no_curve.begin(), no_curve.end(), std::begin(named), std::end(named));
  ASSERT_NE(at, no_curve.end());
  std::copy(std::begin(named), std::end(named), at);
  *at = 0x05;        // NULL
  *(at + 1) = 0x00;  // of no length, then 8 bytes of a private tag holding the rest
  *(at + 2) = 0xc0;
  *(at + 3) = 0x06;
  std::vector<uint8_t> indefinite = leaf;
  indefinite[1] = 0x80;  // an indefinite length, which DER does not allow
  const std::vector<std::vector<uint8_t>> ten(10, leaf);
  std::vector<std::vector<uint8_t>> eleven = ten;
  eleven.push_back(ca);
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    const char* why;  // "" when left to TLS
  };
  const std::vector<uint8_t> whole = certificate_message({leaf, ca});
  const Case cases[] = {
      {"a P-256 leaf and its authority", whole, ""},
      {"ten certificates", certificate_message(ten), ""},
      {"eleven certificates", certificate_message(eleven), "a certificate chain of more than 10 certificates"},
      {"a key on a curve given by explicit parameters, after a leaf", certificate_message({leaf, explicit_curve}),
       "a certificate whose key is on a curve given by explicit parameters"},
      {"a key on no named curve", certificate_message({no_curve}),
       "a certificate whose key is on a curve given by explicit parameters"},
      {"a certificate with an indefinite length", certificate_message({indefinite}), "a certificate that is not DER"},
      {"a certificate cut short", certificate_message({std::vector<uint8_t>(leaf.begin(), leaf.end() - 10)}),
       "a certificate that is not DER"},
      {"an empty list", certificate_message({}), ""},
      {"a list longer than the message", std::vector<uint8_t>(whole.begin(), whole.end() - 3), ""},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(zd::certificate_list_refusal(c.body.data(), c.body.size()), c.why);
  }
}

// The message TLS is about to take, changed so that TLS refuses it before
// it decodes a certificate, and why; any other message left alone.
TEST_F(ZenohHandshakeBudget, HandshakeMessagesRefusedBeforeDecodingAreMadeMalformed) {
  const std::vector<uint8_t> leaf = der_of_pem(pki_.pem("client"));
  ASSERT_FALSE(leaf.empty());
  auto whole = [](uint8_t type, const std::vector<uint8_t>& body) {
    return concat({{type, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
                    static_cast<uint8_t>(body.size())},
                   body});
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    const char* why;              // "" when TLS may take it
    std::vector<size_t> changed;  // the bytes that differ after
  };
  const Case cases[] = {
      {"a Certificate of eleven certificates",
       whole(11, certificate_message(std::vector<std::vector<uint8_t>>(11, leaf))),
       "a certificate chain of more than 10 certificates", {4}},
      {"a Certificate of two", whole(11, certificate_message({leaf, leaf})), "", {}},
      {"a compressed certificate chain", whole(25, {0, 1, 0, 1, 0, 0, 0, 4, 1, 2, 3, 4}),
       "a compressed certificate chain, which is not taken", {9, 10, 11}},
      {"a compressed certificate chain cut short", whole(25, {0, 1, 0}),
       "a compressed certificate chain, which is not taken", {}},
      {"a CertificateVerify", whole(15, {8, 4, 0, 0}), "", {}},
      {"a message shorter than its header", {25, 0, 0}, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> m = c.message;
    EXPECT_EQ(zd::refuse_before_decoding(m.data(), m.size()), c.why);
    EXPECT_EQ(changed_bytes(c.message, m), c.changed);
  }
}

// A ClientHello's authority names are renamed past the transcript, so that
// TLS skips them, unless the hello offers a session whose binder covers it.
TEST(AuthorityNames, AClientHellosNamesAreSkippedUnlessItResumes) {
  std::vector<uint8_t> names;
  put16(names, 4 * 3);
  for (int i = 0; i < 3; ++i) names.insert(names.end(), {0x00, 0x02, 0x30, 0x00});
  auto hello = [&](bool with_names, bool resumes) {
    HelloPlan p;
    if (with_names) p.extensions = {{0x002f, names}};
    if (resumes) p.psk_identities = {std::vector<uint8_t>(32, 0x5c)};
    return client_hello(p);
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    bool renamed;
  };
  const Case cases[] = {
      {"authority names", hello(true, false), true},
      {"authority names and a session to resume", hello(true, true), false},
      {"no authority names", hello(false, false), false},
      {"authority names twice, which TLS refuses unread", [&] {
         HelloPlan p;
         p.extensions = {{0x002f, names}, {0x002f, names}};
         return client_hello(p);
       }(), false},
      {"authority names, the hello cut short before them", [&] {
         std::vector<uint8_t> m = hello(true, false);
         m.resize(60);
         return m;
       }(), false},
      {"a Certificate", {11, 0, 0, 4, 0, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> m = c.message;
    EXPECT_EQ(zd::skip_authority_names(m.data(), m.size()), c.renamed);
    const std::vector<size_t> changed = changed_bytes(c.message, m);
    // Renamed: 0x002f made 0xff2f.
    ASSERT_EQ(changed.size(), c.renamed ? 1u : 0u);
    if (c.renamed) {
      EXPECT_EQ(m[changed[0]], 0xff);
      EXPECT_EQ(m[changed[0] + 1], 0x2f);
    }
  }
}

// A client that names the authorities it knows, and is asked for another
// ClientHello, links: the names are skipped without the handshake's
// transcript changing.
TEST_F(ZenohHandshakeBudget, AClientNamingAuthoritiesLinks) {
  const int port = free_port();
  auto router = open_session(router_text(port, "tls", true));
  for (const char* groups : {"X25519", "P-384:X25519"}) {
    SCOPED_TRACE(groups);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kEventWaitMs * kSlowBuild);
    MemoryTlsClient client(pki_);
    ASSERT_TRUE(client.name_authority(pki_, "ca1", 40));
    ASSERT_EQ(SSL_set1_groups_list(client.ssl(), groups), 1);
    std::string why;
    const uint8_t id = groups[0] == 'X' ? 0xc1 : 0xc2;
    const std::string source = "127.0.22." + std::to_string(id);
    EXPECT_TRUE(client.handshake(source.c_str(), port, deadline, why) && client.open(id, deadline, why)) << why;
  }
}

// Writes `name`.pem: the certificate `leaf` of the test PKI, then two
// certificates whose keys are on curves given by explicit parameters, and
// `name`.key, the leaf's key.
bool write_explicit_chain(const TestPki& pki, const std::string& leaf, const std::string& name) {
  EVP_PKEY* signer = EVP_EC_gen("P-256");
  if (!signer) return false;
  std::ofstream out(pki.dir() + "/" + name + ".pem");
  std::ifstream in(pki.pem(leaf));
  out << in.rdbuf();
  bool ok = true;
  for (int i = 0; i < 2 && ok; ++i) {
    const std::vector<uint8_t> der = explicit_curve_certificate(256, 32, signer);
    const unsigned char* p = der.data();
    X509* x = der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ok = x != nullptr;
    if (x) {
      BIO* mem = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(mem, x);
      char* text = nullptr;
      const long n = BIO_get_mem_data(mem, &text);
      out.write(text, n);
      BIO_free(mem);
      X509_free(x);
    }
  }
  EVP_PKEY_free(signer);
  return ok && ::symlink(pki.key(leaf).c_str(), (pki.dir() + "/" + name + ".key").c_str()) == 0;
}

// Through a router with mutual TLS: a client whose chain holds a key on a
// curve given by explicit parameters, or more certificates than any real
// chain, is refused as soon as its Certificate message is whole, for that
// reason, not once TLS decoded every key (seconds, for some curves).
TEST_F(ZenohHandshakeBudget, ARouterRefusesCostlyClientChainsBeforeDecodingThem) {
  ASSERT_TRUE(pki_.add_chain("eleven_chain", "ca1", 10, "", 0));
  ASSERT_TRUE(write_explicit_chain(pki_, "client", "explicit_chain"));
  const int port = free_port();
  auto router = open_session(router_text(port));
  struct Case {
    const char* what;
    const char* chain;
    const char* said;
  };
  const Case cases[] = {
      {"keys on curves given by explicit parameters", "explicit_chain",
       "the client sent a certificate whose key is on a curve given by explicit parameters"},
      {"a valid chain of eleven certificates", "eleven_chain",
       "the client sent a certificate chain of more than 10 certificates"},
  };
  with_log_per_case(cases, [&](const Case& c, tavrel::test::LogCapture& log) {
    zd::TlsSettings tls = mtls_client();
    tls.connect_certificate = pki_.pem(c.chain);
    tls.connect_private_key = pki_.key(c.chain);
    std::string why;
    EXPECT_EQ(client_link(endpoint(port, "tls"), tls, 0x63, 1, 10000 * kSlowBuild, why), nullptr);
    EXPECT_TRUE(says(log, c.said));
  });
}

// A client refuses a server's chain the same way.
TEST_F(ZenohHandshakeBudget, AClientRefusesCostlyServerChainsBeforeDecodingThem) {
  ASSERT_TRUE(write_explicit_chain(pki_, "server", "explicit_server"));
  const int port = free_port();
  auto router = open_session(router_text(port, "tls", false, 0, "explicit_server"));
  std::string why;
  EXPECT_EQ(client_link(endpoint(port, "tls"), mtls_client(), 0x64, 1, 10000 * kSlowBuild, why), nullptr);
  EXPECT_NE(why.find("TLS handshake failed: the server sent a certificate whose key is on a curve given by explicit "
                     "parameters"),
            std::string::npos)
      << why;
}
