// Bytes from a peer fed to a whole session, handshake included: the
// handshake's checks and negotiation (batch size, resolution, patch, lease,
// initial sequence number, cookie), the transport (batches, sequence numbers,
// fragments) and the session (key expression tables, declarations, interests,
// puts, queries and replies). The session has a subscriber and a queryable on
// "**" so every message reaches its handler. Whatever the bytes, the process
// must not crash, read out of bounds, spin or exhaust memory.
//
// With flag 0x04 the session is a router that also keeps a link to a client
// which stays: that client's interests (aggregate and plain, with wildcards),
// subscribers and queryables meet what the fuzzed link declares, puts and
// asks, and lose it when the fuzzed link goes.
//
// Input:
//   byte 0   flags: 0x01 the session opens the link (else it accepts it);
//            0x02 raw: the rest is the peer's byte stream from its first byte;
//            0x04 the session is the router
//   then, unless raw, the peer's handshake fields (missing bytes read as 0):
//     u8 whatami, u8 resolution, u16 LE batch size, u8 patch (0xff: none),
//     u32 LE lease in ms, u32 LE initial sequence number,
//     u8 cookie length + cookie (the InitAck's, when the session opens)
//   then the peer's byte stream after the handshake.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <variant>
#include <vector>

#include <spdlog/spdlog.h>

#include "zenoh/config.h"
#include "zenoh/session/runtime.h"
#include "zenoh/wire/codec.h"

namespace {

using namespace zenoh::detail;
namespace wire = zenoh::wire;

class Fields {
 public:
  Fields(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  uint8_t u8() { return p_ < end_ ? *p_++ : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
  uint32_t u32() { return static_cast<uint32_t>(u16() | (static_cast<uint32_t>(u16()) << 16)); }
  std::vector<uint8_t> bytes(size_t n) {
    n = std::min(n, static_cast<size_t>(end_ - p_));
    std::vector<uint8_t> out(p_, p_ + n);
    p_ += n;
    return out;
  }
  std::vector<uint8_t> rest() { return bytes(static_cast<size_t>(end_ - p_)); }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

template <class Msg>
std::vector<uint8_t> batch_of(const Msg& m) {
  std::vector<uint8_t> buf;
  wire::Writer w(buf);
  size_t mark = wire::BeginBatch(w);
  wire::Encode(w, m);
  wire::EndBatch(w, mark);
  return buf;
}

// Plays the peer: hands out one scripted piece after another, each made
// when the session asks for more (so an answer can echo what the session
// wrote before), in small reads so batches split across them; then reports
// the end of the stream. The session's writes are kept for the script.
class ScriptedLink : public Link {
 public:
  using Piece = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& written)>;
  // `stays`: after the script, keep-alives now and then instead of the end.
  explicit ScriptedLink(std::vector<Piece> pieces, bool stays = false) : pieces_(std::move(pieces)), stays_(stays) {
    description_ = "fuzz";
  }

  ssize_t read_some(uint8_t* buf, size_t n, int timeout_ms) override {
    if (closed_) return -1;
    while (pos_ >= bytes_.size()) {
      if (next_ >= pieces_.size()) {
        if (!stays_) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(timeout_ms, 0, 100)));
        if (closed_) return -1;
        static const uint8_t kKeepAlive[] = {0x01, 0x00, 0x04};
        std::memcpy(buf, kKeepAlive, std::min(n, sizeof kKeepAlive));
        return static_cast<ssize_t>(std::min(n, sizeof kKeepAlive));
      }
      bytes_ = pieces_[next_++](written_);
      pos_ = 0;
    }
    size_t take = std::min({n, bytes_.size() - pos_, size_t{97}});
    std::memcpy(buf, bytes_.data() + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }
  bool write_all(const uint8_t* buf, size_t n) override {
    if (closed_) return false;
    if (written_.size() < 4096) written_.insert(written_.end(), buf, buf + n);  // only the handshake matters
    return true;
  }
  ssize_t try_write(const uint8_t* buf, size_t n) override { return write_all(buf, n) ? static_cast<ssize_t>(n) : -1; }
  void shutdown() override { closed_ = true; }

 private:
  std::vector<Piece> pieces_;
  const bool stays_;
  size_t next_ = 0;
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  std::vector<uint8_t> written_;
  std::atomic<bool> closed_{false};
};

// The cookie of the InitAck the session wrote, if any.
std::vector<uint8_t> cookie_written(const std::vector<uint8_t>& written) {
  wire::BatchReader reader;
  reader.Append(written.data(), written.size());
  wire::Slice batch;
  while (reader.Next(batch)) {
    wire::Reader r(batch);
    wire::TransportMessage msg;
    if (!wire::Decode(r, msg)) continue;
    if (auto* ack = std::get_if<wire::InitAck>(&msg)) return ack->cookie.ToVector();
  }
  return {};
}

std::shared_ptr<Runtime> open_session(Mode mode) {
  SessionConfig cfg;  // no endpoints: links come only from the fuzzer
  cfg.mode = mode;
  cfg.accept_timeout_ms = 1000;
  cfg.open_timeout_ms = 1000;
  std::string why;
  auto r = Runtime::open(cfg, &why);
  r->declare_subscriber("**", [](const zenoh::Sample& s) { (void)s.get_payload().size(); }, {});
  r->declare_queryable("**", true, [](const zenoh::Query& q) {
    q.reply(q.get_keyexpr(), zenoh::Bytes("r"));
  }, {});
  return r;
}

// The client that stays linked to the router: it connects, keeps interests
// and declares a few entities, then only sends keep-alives.
void attach_resident_client(Runtime& router) {
  std::vector<ScriptedLink::Piece> pieces;
  pieces.push_back([](const std::vector<uint8_t>&) {
    wire::InitSyn syn;
    syn.whatami = wire::WhatAmI::kClient;
    std::array<uint8_t, 16> id{};
    id[0] = 0x43;
    syn.zid = wire::ZenohId::FromBytes(id);
    return batch_of(syn);
  });
  pieces.push_back([](const std::vector<uint8_t>& written) {
    const std::vector<uint8_t> echo = cookie_written(written);
    return batch_of(wire::OpenSyn{10000, 0, wire::Slice(echo)});
  });
  pieces.push_back([](const std::vector<uint8_t>&) {
    namespace opt = wire::interest_option;
    wire::Frame frame;
    frame.reliable = true;
    frame.sn = 0;
    struct Kept {
      wire::InterestMode mode;
      uint8_t options;
      const char* key;  // null: unrestricted
    };
    const Kept interests[] = {
        {wire::InterestMode::kFuture, opt::kKeyExprs | opt::kSubscribers | opt::kQueryables | opt::kAggregate, "a/**"},
        {wire::InterestMode::kFuture, opt::kKeyExprs | opt::kSubscribers, "*/b"},
        {wire::InterestMode::kFuture, opt::kKeyExprs | opt::kQueryables, nullptr},
        {wire::InterestMode::kCurrentFuture, opt::kSubscribers | opt::kAggregate, "a$*/c"},
        {wire::InterestMode::kFuture, opt::kSubscribers | opt::kAggregate, "x/y"},
    };
    uint32_t id = 0;
    for (const Kept& k : interests) {
      wire::Interest in;
      in.id = ++id;
      in.mode = k.mode;
      in.options = k.options;
      if (k.key) in.key = wire::WireExpr{0, k.key, false};
      frame.messages.emplace_back(in);
    }
    wire::Declare d;
    d.body = wire::DeclareSubscriber{1, wire::WireExpr{0, "a/*", false}};
    frame.messages.emplace_back(d);
    d.body = wire::DeclareSubscriber{2, wire::WireExpr{0, "**/x", false}};
    frame.messages.emplace_back(d);
    wire::DeclareQueryable q;
    q.id = 3;
    q.key = wire::WireExpr{0, "a/b", false};
    q.complete = true;
    d.body = q;
    frame.messages.emplace_back(d);
    return batch_of(frame);
  });
  std::string why;
  router.handshake_link(std::make_unique<ScriptedLink>(std::move(pieces), true), false, &why);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The logger is made before the sessions, so it outlives them at exit
  // (the resident client's link logs as it closes then).
  static const bool logger_first = (spdlog::default_logger(), true);
  (void)logger_first;
  static std::shared_ptr<Runtime> peer_rt = open_session(Mode::Peer);
  static std::shared_ptr<Runtime> router_rt = open_session(Mode::Router);
  Fields in(data, size);
  const uint8_t flags = in.u8();
  const bool opener = (flags & 0x01) != 0;
  const bool router = (flags & 0x04) != 0;
  Runtime* rt = router ? router_rt.get() : peer_rt.get();
  // A fuzzed link with the resident client's id replaces it: it comes back.
  if (router && rt->link_count() == 0) attach_resident_client(*rt);
  const size_t resident = router ? rt->link_count() : 0;
  std::vector<ScriptedLink::Piece> pieces;
  if ((flags & 0x02) != 0) {
    std::vector<uint8_t> stream = in.rest();
    pieces.push_back([stream](const std::vector<uint8_t>&) { return stream; });
  } else {
    std::array<uint8_t, 16> id{};
    id[0] = 0x42;
    const auto whatami = static_cast<wire::WhatAmI>(in.u8() & 0x03);
    const uint8_t resolution = in.u8();
    const uint16_t batch_size = in.u16();
    const uint8_t patch = in.u8();
    const uint64_t lease_ms = in.u32();
    const uint32_t initial_sn = in.u32();
    const std::vector<uint8_t> cookie = in.bytes(in.u8());
    auto init = [=](auto& m) {
      m.whatami = whatami;
      m.zid = wire::ZenohId::FromBytes(id);
      m.resolution = resolution;
      m.batch_size = batch_size;
      if (patch != 0xff) m.patch = patch;
    };
    if (opener) {
      pieces.push_back([=](const std::vector<uint8_t>&) {
        wire::InitAck ack;
        init(ack);
        ack.cookie = wire::Slice(cookie);
        return batch_of(ack);
      });
      pieces.push_back([=](const std::vector<uint8_t>&) { return batch_of(wire::OpenAck{lease_ms, initial_sn}); });
    } else {
      pieces.push_back([=](const std::vector<uint8_t>&) {
        wire::InitSyn syn;
        init(syn);
        return batch_of(syn);
      });
      pieces.push_back([=](const std::vector<uint8_t>& written) {
        const std::vector<uint8_t> echo = cookie_written(written);
        return batch_of(wire::OpenSyn{lease_ms, initial_sn, wire::Slice(echo)});
      });
    }
    std::vector<uint8_t> stream = in.rest();
    pieces.push_back([stream](const std::vector<uint8_t>&) { return stream; });
  }
  std::string why;
  if (rt->handshake_link(std::make_unique<ScriptedLink>(std::move(pieces)), opener, &why)) {
    // The link ends with the input; wait until the session has let it go.
    while (rt->link_count() > resident) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return 0;
}
