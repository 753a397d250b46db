// Bytes from a peer, after the handshake, fed to a whole session: the
// transport (batches, sequence numbers, fragments) and the session (key
// expression tables, declarations, puts, queries and replies). The session has
// a subscriber and a queryable on "**" so every message reaches its handler.
// Whatever the bytes, the process must not crash or read out of bounds.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "zenoh/config.h"
#include "zenoh/session/runtime.h"

namespace {

using namespace zenoh::detail;

// Hands out the input in small pieces (so batches split across reads), then
// reports the end of the stream. Writes are discarded.
class ScriptedLink : public Link {
 public:
  ScriptedLink(const uint8_t* data, size_t size) : bytes_(data, data + size) { description_ = "fuzz"; }
  ssize_t read_some(uint8_t* buf, size_t n, int) override {
    if (closed_) return -1;
    if (pos_ >= bytes_.size()) return 0;
    size_t take = std::min({n, bytes_.size() - pos_, size_t{97}});
    std::memcpy(buf, bytes_.data() + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }
  bool write_all(const uint8_t*, size_t) override { return !closed_; }
  ssize_t try_write(const uint8_t*, size_t n) override { return closed_ ? -1 : static_cast<ssize_t>(n); }
  void shutdown() override { closed_ = true; }

 private:
  std::vector<uint8_t> bytes_;
  size_t pos_ = 0;
  std::atomic<bool> closed_{false};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<Runtime> rt = [] {
    SessionConfig cfg;  // no endpoints: links come only from the fuzzer
    std::string why;
    auto r = Runtime::open(cfg, &why);
    r->declare_subscriber("**", [](const zenoh::Sample& s) { (void)s.get_payload().size(); }, {});
    r->declare_queryable("**", true, [](const zenoh::Query& q) {
      q.reply(q.get_keyexpr(), zenoh::Bytes("r"));
    }, {});
    return r;
  }();
  TransportParams params;
  params.batch_size = 2048;
  params.patch = 1;
  params.rx_initial_sn = 0;
  params.tx_initial_sn = 0;
  std::array<uint8_t, 16> id{};
  id[0] = 0x42;
  params.peer_zid = zenoh::wire::ZenohId::FromBytes(id);
  rt->adopt_established(std::make_unique<ScriptedLink>(data, size), params);
  // The link ends with the input; wait until the session has let it go.
  while (rt->link_count() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  return 0;
}
