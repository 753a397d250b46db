// What a new tls/ connection must send before it takes a handshake slot,
// looked at again each time more comes: a real ClientHello, however its
// handshake records cut it (its header too), is whole exactly when its
// last byte comes, and what is none is refused as soon as a byte shows it.
// Through a router: a client whose ClientHello comes in records of a few
// bytes each links.
#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zenoh/lockout_clients.h"
#include "zenoh/memory_tls_client.h"
#include "zenoh/pki_fixture.h"
#include "zenoh/raw_peer.h"
#include "zenoh/session/first_message.h"
#include "zenoh/test_support.h"
#include "zenoh/tls_records.h"

namespace {

using namespace zenoh_test;
using zenoh::detail::First;
using zenoh::detail::kFirstMessageWindow;
using zenoh_test::tls_records::handshake_bytes;
using zenoh_test::tls_records::in_records;
using Clock = std::chrono::steady_clock;

const char* name(First f) {
  switch (f) {
    case First::kIncomplete: return "incomplete";
    case First::kWhole: return "whole";
    case First::kInvalid: return "invalid";
  }
  return "?";
}

// A handshake message of `type` announcing `announced` body bytes, with
// `body` bytes of it.
std::vector<uint8_t> handshake_message(uint8_t type, size_t announced, size_t body) {
  std::vector<uint8_t> m = {type, static_cast<uint8_t>(announced >> 16), static_cast<uint8_t>(announced >> 8),
                            static_cast<uint8_t>(announced)};
  for (size_t i = 0; i < body; ++i) m.push_back(static_cast<uint8_t>(i * 7 + 3));
  return m;
}

// The ClientHello of a fresh TLS client as a handshake message, out of the
// records of its first flight. Empty when it cannot be made.
std::vector<uint8_t> real_client_hello() { return handshake_bytes(zenoh_test::lockout::client_hello_record()); }

struct Settled {
  First verdict = First::kIncomplete;  // kIncomplete: none came
  size_t at = 0;                       // how many bytes it took
  std::string why;
  size_t looks = 0;                    // how often the loop looked until then
};

// Hands `bytes` over one at a time, as the accept loop sees them come, and
// looks as the loop does: at the first byte, then once as many came as the
// last look asked for. Checks what each verdict promises: an incomplete one
// asks for more than it saw, and no fewer bytes than that make the message
// whole; a settled one stays. The first settled verdict, at how many bytes
// and after how many looks.
Settled walk(const std::vector<uint8_t>& bytes) {
  Settled s;
  size_t waiting_for = 0;
  size_t looks = 0;
  for (size_t n = 0; n <= bytes.size(); ++n) {
    const std::vector<uint8_t> seen(bytes.begin(), bytes.begin() + static_cast<long>(n));
    size_t need = 0;
    std::string why;
    const First f = zenoh::detail::tls_first_message(seen.data(), n, &need, &why);
    if (s.verdict != First::kIncomplete) {
      if (f != s.verdict) {
        ADD_FAILURE() << name(s.verdict) << " at " << s.at << " bytes, " << name(f) << " at " << n;
        return s;
      }
      continue;
    }
    if (n < waiting_for) {
      if (f == First::kWhole) {
        ADD_FAILURE() << "whole at " << n << " bytes, having asked for " << waiting_for;
        return s;
      }
      continue;
    }
    ++looks;
    if (f == First::kIncomplete) {
      if (need <= n) {
        ADD_FAILURE() << "at " << n << " bytes it asks for " << need;
        return s;
      }
      waiting_for = need;
      continue;
    }
    if (f == First::kInvalid && why.empty()) ADD_FAILURE() << "refused at " << n << " bytes without a reason";
    s = Settled{f, n, why, looks};
  }
  s.looks = looks;
  return s;
}

// A real ClientHello in records of any size, header included, is whole
// when its last byte comes and not a byte sooner.
TEST(TlsFirstMessage, RealClientHelloInRecordsOfAnySizeIsWholeAtItsLastByte) {
  const std::vector<uint8_t> hello = real_client_hello();
  ASSERT_GT(hello.size(), 200u) << "no ClientHello came out";
  ASSERT_EQ(hello[0], 1) << "not a ClientHello";
  struct Case {
    const char* what;
    std::vector<size_t> plan;  // record sizes in turn, over and over
  };
  const Case cases[] = {
      {"one record", {16384}},
      {"records of 1 byte", {1}},
      {"records of 2 bytes", {2}},
      {"records of 3 bytes", {3}},
      {"records of 4 bytes", {4}},
      {"records of 5 bytes", {5}},
      {"records of 6 bytes", {6}},
      {"records of 7 bytes", {7}},
      {"the header in records of 1 and 3 bytes, the rest in one", {1, 3, 16384}},
      {"the header in records of 3 and 1 bytes, the rest in one", {3, 1, 16384}},
      {"the header in records of 2 and 2 bytes, the rest in one", {2, 2, 16384}},
      {"the header in records of 1, 2 and 1 bytes, the rest in 100-byte ones", {1, 2, 1, 100}},
      {"records of 1 to 7 bytes in turn", {1, 2, 3, 4, 5, 6, 7}},
      {"records of 3 and 5 bytes in turn, the header across two", {3, 5}},
      {"records of 7 and 1 bytes in turn", {7, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes = in_records(hello, c.plan);
    const Settled s = walk(bytes);
    EXPECT_STREQ(name(s.verdict), name(First::kWhole)) << s.why;
    EXPECT_EQ(s.at, bytes.size());
    // Each look asks for as many bytes as the rest of the message takes in
    // one record: a few dozen looks, not one a record.
    EXPECT_LE(s.looks, 48u);
  }
}

// Handshake messages the router must tell apart, cut across records: each
// settles on its verdict at the byte that shows it.
TEST(TlsFirstMessage, SplitHeadersAreJudgedAtTheByteThatShowsThem) {
  // A ClientHello with large key shares, and one too large for the window
  // in records of a byte each (six bytes a byte).
  const std::vector<uint8_t> large = handshake_message(1, 2048, 2048);
  const size_t past_window = kFirstMessageWindow / 6 + 1;
  const std::vector<uint8_t> too_large = handshake_message(1, past_window - 4, past_window - 4);
  const std::vector<uint8_t> largest = handshake_message(1, 16384, 16384);
  const std::vector<uint8_t> one_byte_header = {0x16, 0x03, 0x01, 0x00, 0x01, 0x01};
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    First verdict;
    size_t at;        // bytes when it settles
    const char* why;  // kInvalid: what the reason says
  };
  const Case cases[] = {
      {"a 2 KiB ClientHello in records of 1 byte fits the window", in_records(large, {1}), First::kWhole,
       6 * large.size(), ""},
      // Refused at the look that shows its rest no longer fits the window,
      // just short of it.
      {"a ClientHello past the window in records of 1 byte is refused before the window is full",
       in_records(too_large, {1}), First::kInvalid, kFirstMessageWindow - 4, "too many records"},
      {"a 16 KiB ClientHello, its header in records of 3 and 1 bytes", in_records(largest, {3, 1, 16384}),
       First::kWhole, 15 + largest.size(), ""},
      {"a ServerHello's header in records of 1 byte", in_records(handshake_message(2, 40, 40), {1}),
       First::kInvalid, 6, "no ClientHello"},
      {"a ServerHello's header in records of 2 bytes", in_records(handshake_message(2, 40, 40), {2}),
       First::kInvalid, 7, "no ClientHello"},
      {"a ClientHello's header in records of 1 byte announcing 16385 bytes",
       in_records(handshake_message(1, 16385, 40), {1}), First::kInvalid, 24, "16385 bytes"},
      {"a ClientHello's header in records of 2 bytes announcing 20000 bytes",
       in_records(handshake_message(1, 20000, 40), {2}), First::kInvalid, 14, "20000 bytes"},
      {"a ClientHello's header in records of 3 and 1 bytes announcing 16384 bytes is looked at on",
       in_records(handshake_message(1, 16384, 40), {3, 1, 16384}), First::kIncomplete, 0, ""},
      {"a record of application data within the header", [&] {
         std::vector<uint8_t> b = one_byte_header;
         const std::vector<uint8_t> rest = in_records({0x00, 0x01, 0x00}, {3}, 23);
         b.insert(b.end(), rest.begin(), rest.end());
         return b;
       }(), First::kInvalid, 11, "no TLS handshake record"},
      {"an empty record within the header", [&] {
         std::vector<uint8_t> b = one_byte_header;
         b.insert(b.end(), {0x16, 0x03, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00});
         return b;
       }(), First::kInvalid, 11, "no TLS handshake record"},
      {"a record of another major version within the header", [&] {
         std::vector<uint8_t> b = one_byte_header;
         b.insert(b.end(), {0x16, 0x02, 0x01, 0x00, 0x03, 0x00, 0x01, 0x00});
         return b;
       }(), First::kInvalid, 11, "no TLS handshake record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Settled s = walk(c.bytes);
    EXPECT_STREQ(name(s.verdict), name(c.verdict)) << "at " << s.at << ": " << s.why;
    EXPECT_EQ(s.at, c.at);
    EXPECT_LE(s.looks, 48u);
    if (c.verdict == First::kInvalid) {
      EXPECT_NE(s.why.find(c.why), std::string::npos) << s.why;
    }
  }
}

class ZenohTlsSmallRecords : public PkiSuite {};

// A client whose ClientHello comes in handshake records of 1 to 7 bytes
// each finishes TLS with the router and links: InitSyn, InitAck, OpenSyn,
// OpenAck, and the router counts the link.
TEST_F(ZenohTlsSmallRecords, ClientHelloInRecordsOfAFewBytesLinks) {
  const int port = free_port();
  auto router = open_session("{ mode: 'router', listen: { endpoints: ['" + endpoint(port, "tls") +
                             "'] }, transport: { unicast: { lease: 60000 }, link: { " +
                             tls_text(TlsFiles{"ca1", "server", "", true}) + " } } }");
  // Each keeps its link to the end, so the router's count shows them all.
  std::vector<std::unique_ptr<MemoryTlsClient>> clients;
  size_t linked = 0;
  for (size_t record = 1; record <= 7; ++record) {
    SCOPED_TRACE("records of " + std::to_string(record) + " byte(s)");
    // An address of its own: the links so far count toward no limit of it.
    const std::string source = "127.0.9." + std::to_string(record);
    const auto deadline = Clock::now() + std::chrono::milliseconds(kEventWaitMs * kSlowBuild);
    MemoryTlsClient& client = *clients.emplace_back(std::make_unique<MemoryTlsClient>(pki_, "client", record));
    std::string why;
    const bool ok = client.handshake(source.c_str(), port, deadline, why) &&
                    client.open(static_cast<uint8_t>(0x40 + record), deadline, why);
    EXPECT_TRUE(ok) << why;
    linked += ok;
    const auto links = [&] { return zenoh::detail::session_link_count(router); };
    EXPECT_TRUE(wait_for([&] { return links() == linked; }, kEventWaitMs * kSlowBuild))
        << links() << " links, " << linked << " made";
  }
}

}  // namespace
