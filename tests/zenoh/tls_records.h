// TLS records as a hostile client may cut them, for what they cost a
// listener: handshake messages re-cut into records of any size, a
// ClientHello made byte by byte (no key share, or padded up to the largest
// a server reads, which no library's client sends, or with extensions of
// its choosing), a TLS 1.3 flight opened and sealed again into records of
// one byte each, a client's TLS 1.3 key schedule for a handshake whose
// every message is made here, and a certificate whose key is costly to
// decode.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace zenoh_test::tls_records {

constexpr uint8_t kChangeCipherSpec = 20;
constexpr uint8_t kAlert = 21;
constexpr uint8_t kHandshake = 22;
constexpr uint8_t kApplicationData = 23;

// The largest ClientHello body there can be: every length field full
// (cipher suites, compression methods, extensions).
constexpr size_t kLargestHelloBody = 2 + 32 + 1 + 32 + 2 + 65534 + 1 + 255 + 2 + 65535;

// The handshake bytes of a run of records (their bodies, one after the
// other); empty when one is not a handshake record or is cut short.
inline std::vector<uint8_t> handshake_bytes(const std::vector<uint8_t>& records) {
  std::vector<uint8_t> out;
  for (size_t at = 0; at < records.size();) {
    if (records.size() - at < 5 || records[at] != kHandshake) return {};
    const size_t length = static_cast<size_t>(records[at + 3]) << 8 | records[at + 4];
    if (records.size() - at - 5 < length) return {};
    out.insert(out.end(), records.begin() + static_cast<long>(at + 5),
               records.begin() + static_cast<long>(at + 5 + length));
    at += 5 + length;
  }
  return out;
}

// Bytes in records of `type` and the sizes `plan` gives in turn, over and
// over (the last record takes what is left). With `ends`, where each record
// ends in the output.
inline std::vector<uint8_t> in_records(const std::vector<uint8_t>& message, const std::vector<size_t>& plan,
                                       uint8_t type = kHandshake, uint16_t version = 0x0301,
                                       std::vector<size_t>* ends = nullptr) {
  std::vector<uint8_t> out;
  for (size_t at = 0, i = 0; at < message.size(); ++i) {
    const size_t length = std::min(plan[i % plan.size()], message.size() - at);
    out.insert(out.end(), {type, static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version),
                           static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
    out.insert(out.end(), message.begin() + static_cast<long>(at), message.begin() + static_cast<long>(at + length));
    at += length;
    if (ends) ends->push_back(out.size());
  }
  return out;
}

// Records as they come off a stream.
class RecordReader {
 public:
  struct Record {
    uint8_t type = 0;
    std::vector<uint8_t> header;  // its 5 bytes
    std::vector<uint8_t> body;
  };
  void append(const uint8_t* p, size_t n) { buf_.insert(buf_.end(), p, p + n); }
  bool next(Record& r) {
    if (buf_.size() - at_ < 5) return compact(), false;
    const size_t length = static_cast<size_t>(buf_[at_ + 3]) << 8 | buf_[at_ + 4];
    if (buf_.size() - at_ - 5 < length) return compact(), false;
    r.type = buf_[at_];
    r.header.assign(buf_.begin() + static_cast<long>(at_), buf_.begin() + static_cast<long>(at_ + 5));
    r.body.assign(buf_.begin() + static_cast<long>(at_ + 5), buf_.begin() + static_cast<long>(at_ + 5 + length));
    at_ += 5 + length;
    return true;
  }

 private:
  void compact() {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(at_));
    at_ = 0;
  }
  std::vector<uint8_t> buf_;
  size_t at_ = 0;
};

// What a ClientHello made here offers. TLS 1.3 only, with the groups and
// signatures a listener of ours takes.
struct HelloPlan {
  // The body (what its 3-byte length says) padded to exactly this many
  // bytes; 0 for no padding. Past what the padding extension holds, the
  // cipher suites (unknown ones) and then the compression methods grow.
  size_t body_size = 0;
  uint16_t share_group = 0;             // 0: an empty key share list
  std::vector<uint8_t> share;           // its public key
  // The key_share extension's data as it is, in place of the above, when
  // not empty.
  std::vector<uint8_t> raw_key_share;
  // Offers TLS 1.3 (supported_versions); without it, a TLS 1.2 hello.
  bool tls13 = true;
  std::vector<uint16_t> groups = {0x001d, 0x0017};  // X25519, P-256
  uint8_t session_id_fill = 0x5c;
  // More extensions, after those above, in this order.
  std::vector<std::pair<uint16_t, std::vector<uint8_t>>> extensions;
  // A pre_shared_key extension (the last one) with these identities, each
  // with a binder of 32 bytes; none when empty.
  std::vector<std::vector<uint8_t>> psk_identities;
  // The cipher suites offered, before any that padding adds.
  std::vector<uint16_t> suites = {0x1301, 0x1302, 0x1303};
};

inline void put16(std::vector<uint8_t>& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// The handshake message (type 1, its length, its body); empty when the
// size asked for cannot be made.
inline std::vector<uint8_t> client_hello(const HelloPlan& plan) {
  std::vector<uint8_t> ext;
  auto extension = [&ext](uint16_t type, const std::vector<uint8_t>& data) {
    put16(ext, type);
    put16(ext, data.size());
    ext.insert(ext.end(), data.begin(), data.end());
  };
  std::vector<uint8_t> d;
  put16(d, plan.groups.size() * 2);
  for (const uint16_t g : plan.groups) put16(d, g);
  extension(0x000a, d);  // supported_groups
  d.clear();
  const uint16_t sigs[] = {0x0403, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601, 0x0807};
  put16(d, sizeof sigs);
  for (const uint16_t s : sigs) put16(d, s);
  extension(0x000d, d);  // signature_algorithms
  if (plan.tls13) extension(0x002b, {2, 0x03, 0x04});  // supported_versions: TLS 1.3
  extension(0x002d, {1, 1});  // psk_key_exchange_modes: psk_dhe_ke
  d.clear();
  if (!plan.raw_key_share.empty()) {
    d = plan.raw_key_share;
  } else if (plan.share_group != 0) {
    put16(d, 4 + plan.share.size());
    put16(d, plan.share_group);
    put16(d, plan.share.size());
    d.insert(d.end(), plan.share.begin(), plan.share.end());
  } else {
    put16(d, 0);
  }
  extension(0x0033, d);  // key_share
  for (const auto& [type, data] : plan.extensions) extension(type, data);
  // pre_shared_key, which must come last: after the padding too.
  std::vector<uint8_t> tail;
  if (!plan.psk_identities.empty()) {
    std::vector<uint8_t> ids, binders;
    for (const std::vector<uint8_t>& id : plan.psk_identities) {
      put16(ids, id.size());
      ids.insert(ids.end(), id.begin(), id.end());
      ids.insert(ids.end(), 4, 0);  // obfuscated_ticket_age
      binders.push_back(32);
      binders.insert(binders.end(), 32, 0x5c);
    }
    put16(tail, 0x0029);
    put16(tail, 2 + ids.size() + 2 + binders.size());
    put16(tail, ids.size());
    tail.insert(tail.end(), ids.begin(), ids.end());
    put16(tail, binders.size());
    tail.insert(tail.end(), binders.begin(), binders.end());
  }
  std::vector<uint16_t> suites = plan.suites;
  size_t compressions = 1;
  const size_t base = 2 + 32 + 1 + 32 + 2 + suites.size() * 2 + 1 + compressions + 2 + ext.size() + tail.size();
  size_t padding = 0;  // the padding extension's data
  bool padded = false;
  if (plan.body_size > 0) {
    if (plan.body_size < base || plan.body_size > kLargestHelloBody) return {};
    size_t room = plan.body_size - base;
    if (room >= 4) {
      padded = true;
      padding = std::min(room - 4, size_t{65535} - ext.size() - tail.size() - 4);
      room -= 4 + padding;
    }
    const size_t more_suites = std::min(room / 2, (size_t{65534} - suites.size() * 2) / 2);
    suites.insert(suites.end(), more_suites, 0x0a0a);
    room -= more_suites * 2;
    const size_t more_compressions = std::min<size_t>(room, 254);
    compressions += more_compressions;
    room -= more_compressions;
    if (room != 0) return {};
  }
  if (padded) extension(0x0015, std::vector<uint8_t>(padding, 0));
  ext.insert(ext.end(), tail.begin(), tail.end());
  std::vector<uint8_t> body;
  put16(body, 0x0303);
  std::array<uint8_t, 32> random{};
  RAND_bytes(random.data(), static_cast<int>(random.size()));
  body.insert(body.end(), random.begin(), random.end());
  body.push_back(32);
  body.insert(body.end(), 32, plan.session_id_fill);
  put16(body, suites.size() * 2);
  for (const uint16_t s : suites) put16(body, s);
  body.push_back(static_cast<uint8_t>(compressions));
  body.insert(body.end(), compressions, 0);
  put16(body, ext.size());
  body.insert(body.end(), ext.begin(), ext.end());
  std::vector<uint8_t> m = {1, static_cast<uint8_t>(body.size() >> 16), static_cast<uint8_t>(body.size() >> 8),
                            static_cast<uint8_t>(body.size())};
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// A fresh key of `group` (X25519 or P-256) as a key share carries it: what
// a peer can compute a shared secret with. Empty when none could be made.
inline std::vector<uint8_t> key_share_of(uint16_t group) {
  EVP_PKEY* key = group == 0x001d ? EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519")
                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  std::vector<uint8_t> out;
  if (!key) return out;
  unsigned char* pub = nullptr;
  const size_t n = EVP_PKEY_get1_encoded_public_key(key, &pub);
  if (n > 0 && pub) out.assign(pub, pub + n);
  OPENSSL_free(pub);
  EVP_PKEY_free(key);
  return out;
}

// Of a ServerHello (handshake message, header included): whether it asks
// for another ClientHello, and the group it asks a share of.
inline bool hello_retry(const std::vector<uint8_t>& m, uint16_t* group) {
  static const uint8_t kRetry[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                                     0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                                     0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
  if (m.size() < 4 + 2 + 32 + 1 || m[0] != 2 || std::memcmp(m.data() + 6, kRetry, 32) != 0) return false;
  size_t at = 4 + 2 + 32;
  at += 1 + m[at];         // session id
  at += 2 + 1;             // cipher suite, compression
  if (at + 2 > m.size()) return true;
  const size_t end = std::min(m.size(), at + 2 + (static_cast<size_t>(m[at]) << 8 | m[at + 1]));
  for (at += 2; at + 4 <= end;) {
    const uint16_t type = static_cast<uint16_t>(m[at] << 8 | m[at + 1]);
    const size_t length = static_cast<size_t>(m[at + 2]) << 8 | m[at + 3];
    if (type == 0x0033 && length == 2 && at + 6 <= end && group) *group = static_cast<uint16_t>(m[at + 4] << 8 | m[at + 5]);
    at += 4 + length;
  }
  return true;
}

// SHA-256 of `data`; empty when it could not be made.
inline std::vector<uint8_t> sha256(const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out(32);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr) != 1 || n != out.size()) return {};
  return out;
}

// HMAC-SHA256 of `data` under `key`; empty when it could not be made. An
// empty key stands for 32 zero bytes, the same to HMAC (it pads its key
// with zeros): TLS 1.3's salt of "0".
inline std::vector<uint8_t> hmac_sha256(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data) {
  static const uint8_t kZeros[32] = {};
  std::vector<uint8_t> out(32);
  size_t got = 0;
  const uint8_t* k = key.empty() ? kZeros : key.data();
  const size_t k_size = key.empty() ? sizeof kZeros : key.size();
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, k_size, data.data(), data.size(), out.data(),
                 out.size(), &got) ||
      got != out.size()) {
    return {};
  }
  return out;
}

// Of a ServerHello (handshake message, header included): the group and
// the public key of its key share; false when it has none.
inline bool server_key_share(const std::vector<uint8_t>& m, uint16_t* group, std::vector<uint8_t>* key) {
  if (m.size() < 4 + 2 + 32 + 1 || m[0] != 2) return false;
  size_t at = 4 + 2 + 32;
  at += 1 + m[at];  // session id
  at += 2 + 1;      // cipher suite, compression
  if (at + 2 > m.size()) return false;
  const size_t end = std::min(m.size(), at + 2 + (static_cast<size_t>(m[at]) << 8 | m[at + 1]));
  for (at += 2; at + 4 <= end;) {
    const uint16_t type = static_cast<uint16_t>(m[at] << 8 | m[at + 1]);
    const size_t length = static_cast<size_t>(m[at + 2]) << 8 | m[at + 3];
    if (at + 4 + length > end) return false;
    if (type == 0x0033 && length >= 4) {
      const size_t n = static_cast<size_t>(m[at + 6]) << 8 | m[at + 7];
      if (4 + n != length) return false;
      *group = static_cast<uint16_t>(m[at + 4] << 8 | m[at + 5]);
      key->assign(m.begin() + static_cast<long>(at + 8), m.begin() + static_cast<long>(at + 8 + n));
      return true;
    }
    at += 4 + length;
  }
  return false;
}

// One direction of TLS 1.3 record protection with TLS_AES_128_GCM_SHA256,
// from its traffic secret: records opened and sealed in turn, each with the
// next sequence number.
class Tls13Protection {
 public:
  Tls13Protection() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~Tls13Protection() { EVP_CIPHER_CTX_free(ctx_); }
  Tls13Protection(const Tls13Protection&) = delete;
  Tls13Protection& operator=(const Tls13Protection&) = delete;

  // HKDF-Expand-Label(secret, label, "", length) over SHA-256.
  static std::vector<uint8_t> expand_label(const std::vector<uint8_t>& secret, const std::string& label,
                                           size_t length) {
    return expand_label(secret, label, {}, length);
  }

  // HKDF-Expand-Label(secret, label, context, length) over SHA-256; a
  // context of a transcript's hash makes it Derive-Secret.
  static std::vector<uint8_t> expand_label(const std::vector<uint8_t>& secret, const std::string& label,
                                           const std::vector<uint8_t>& context, size_t length) {
    const std::string full = "tls13 " + label;
    std::vector<uint8_t> info;
    put16(info, length);
    info.push_back(static_cast<uint8_t>(full.size()));
    info.insert(info.end(), full.begin(), full.end());
    if (context.size() > 255) return {};
    info.push_back(static_cast<uint8_t>(context.size()));
    info.insert(info.end(), context.begin(), context.end());
    info.push_back(1);  // the first (and only) block of HKDF-Expand
    std::vector<uint8_t> t(32);
    size_t got = 0;
    if (length > 32 || !EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, secret.data(), secret.size(),
                                   info.data(), info.size(), t.data(), t.size(), &got)) {
      return {};
    }
    t.resize(length);
    return t;
  }

  // HKDF-Extract(salt, ikm) over SHA-256 (an HMAC keyed by the salt).
  static std::vector<uint8_t> extract(const std::vector<uint8_t>& salt, const std::vector<uint8_t>& ikm) {
    return hmac_sha256(salt, ikm);
  }

  bool init(const std::vector<uint8_t>& secret) {
    key_ = expand_label(secret, "key", 16);
    iv_ = expand_label(secret, "iv", 12);
    seq_ = 0;
    init_ = false;  // a new key: the next seal sets it
    return ctx_ && key_.size() == 16 && iv_.size() == 12;
  }
  uint64_t sequence() const { return seq_; }

  // A whole protected record (header included) into its content and inner
  // type; false when it does not open.
  bool open(const uint8_t* record, size_t n, std::vector<uint8_t>& content, uint8_t& type) {
    if (n < 5 + 16 + 1) return false;
    const auto nonce = next_nonce();
    int len = 0;
    init_ = false;
    content.resize(n - 5 - 16);
    if (EVP_DecryptInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key_.data(), nonce.data()) != 1 ||
        EVP_DecryptUpdate(ctx_, nullptr, &len, record, 5) != 1 ||
        EVP_DecryptUpdate(ctx_, content.data(), &len, record + 5, static_cast<int>(content.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(record + n - 16)) != 1 ||
        EVP_DecryptFinal_ex(ctx_, content.data() + len, &len) != 1) {
      return false;
    }
    while (!content.empty() && content.back() == 0) content.pop_back();
    if (content.empty()) return false;
    type = content.back();
    content.pop_back();
    return true;
  }

  // `content` of inner `type` as one protected record, appended to `out`.
  bool seal(uint8_t type, const uint8_t* content, size_t n, std::vector<uint8_t>& out) {
    const size_t length = n + 1 + 16;
    const uint8_t header[5] = {kApplicationData, 0x03, 0x03, static_cast<uint8_t>(length >> 8),
                               static_cast<uint8_t>(length)};
    const auto nonce = next_nonce();
    plain_.assign(content, content + n);
    plain_.push_back(type);
    const size_t at = out.size();
    out.insert(out.end(), header, header + 5);
    out.resize(at + 5 + length);
    int len = 0, tail = 0;
    if (EVP_EncryptInit_ex(ctx_, init_ ? nullptr : EVP_aes_128_gcm(), nullptr, init_ ? nullptr : key_.data(),
                           nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx_, nullptr, &len, header, 5) != 1 ||
        EVP_EncryptUpdate(ctx_, out.data() + at + 5, &len, plain_.data(), static_cast<int>(plain_.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx_, out.data() + at + 5 + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, out.data() + at + 5 + plain_.size()) != 1) {
      out.resize(at);
      return false;
    }
    init_ = true;
    return true;
  }

 private:
  std::array<uint8_t, 12> next_nonce() {
    std::array<uint8_t, 12> nonce{};
    std::copy(iv_.begin(), iv_.end(), nonce.begin());
    for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(seq_ >> (8 * i));
    ++seq_;
    return nonce;
  }
  EVP_CIPHER_CTX* ctx_;
  std::vector<uint8_t> key_, iv_, plain_;
  uint64_t seq_ = 0;
  bool init_ = false;  // sealing: cipher and key are set, only the nonce changes
};

// A fresh key of `group` (X25519 or P-256) kept for the shared secret (a
// key_share_of() key is not): a client's side of ECDHE.
class KeyShare {
 public:
  explicit KeyShare(uint16_t group) : group_(group) {
    if (group == 0x001d) key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
    if (group == 0x0017) key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    unsigned char* pub = nullptr;
    const size_t n = key_ ? EVP_PKEY_get1_encoded_public_key(key_, &pub) : 0;
    if (n > 0 && pub) public_.assign(pub, pub + n);
    OPENSSL_free(pub);
  }
  ~KeyShare() { EVP_PKEY_free(key_); }
  KeyShare(const KeyShare&) = delete;
  KeyShare& operator=(const KeyShare&) = delete;

  uint16_t group() const { return group_; }
  // As a key share carries it; empty for a group of neither kind.
  const std::vector<uint8_t>& public_key() const { return public_; }

  // The ECDHE secret with a peer's public key of the same group (X25519's
  // 32 bytes, P-256's x coordinate); empty when that key is not one.
  std::vector<uint8_t> shared_secret(const std::vector<uint8_t>& peer_public) const {
    std::vector<uint8_t> out;
    if (!key_ || peer_public.empty()) return out;
    char curve[] = "P-256";
    OSSL_PARAM params[3];
    size_t i = 0;
    if (group_ == 0x0017) params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, curve, 0);
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                                    const_cast<uint8_t*>(peer_public.data()), peer_public.size());
    params[i] = OSSL_PARAM_construct_end();
    EVP_PKEY_CTX* from = EVP_PKEY_CTX_new_from_name(nullptr, group_ == 0x001d ? "X25519" : "EC", nullptr);
    EVP_PKEY* peer = nullptr;
    EVP_PKEY_CTX* derive = nullptr;
    size_t n = 0;
    if (from && EVP_PKEY_fromdata_init(from) == 1 && EVP_PKEY_fromdata(from, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1 &&
        (derive = EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr)) != nullptr && EVP_PKEY_derive_init(derive) == 1 &&
        EVP_PKEY_derive_set_peer(derive, peer) == 1 && EVP_PKEY_derive(derive, nullptr, &n) == 1) {
      out.resize(n);
      if (EVP_PKEY_derive(derive, out.data(), &n) != 1) n = 0;
      out.resize(n);
    }
    EVP_PKEY_CTX_free(derive);
    EVP_PKEY_free(peer);
    EVP_PKEY_CTX_free(from);
    return out;
  }

 private:
  uint16_t group_;
  EVP_PKEY* key_ = nullptr;
  std::vector<uint8_t> public_;
};

// A TLS 1.3 transcript over SHA-256: whole handshake messages (headers
// included) in the order they went.
class Tls13Transcript {
 public:
  void add(const std::vector<uint8_t>& message) { bytes_.insert(bytes_.end(), message.begin(), message.end()); }
  // A HelloRetryRequest came: the first ClientHello, all that is in so
  // far, stands from now on as a message_hash message of its hash.
  void retried() {
    const std::vector<uint8_t> first = sha256(bytes_);
    bytes_ = {254, 0, 0, static_cast<uint8_t>(first.size())};
    bytes_.insert(bytes_.end(), first.begin(), first.end());
  }
  std::vector<uint8_t> hash() const { return sha256(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
};

// A client's TLS 1.3 key schedule over SHA-256, with (EC)DHE and no
// pre-shared key: the traffic secrets, in the order they are needed.
struct Tls13Schedule {
  std::vector<uint8_t> handshake_secret;
  std::vector<uint8_t> client_handshake, server_handshake;      // "c hs traffic", "s hs traffic"
  std::vector<uint8_t> client_application, server_application;  // "c ap traffic", "s ap traffic"

  // From the ECDHE secret and the transcript's hash through ServerHello.
  bool handshake(const std::vector<uint8_t>& ecdhe, const std::vector<uint8_t>& hello_hash) {
    const std::vector<uint8_t> zeros(32, 0);
    const std::vector<uint8_t> early = Tls13Protection::extract(zeros, zeros);
    handshake_secret = Tls13Protection::extract(derived(early), ecdhe);
    client_handshake = Tls13Protection::expand_label(handshake_secret, "c hs traffic", hello_hash, 32);
    server_handshake = Tls13Protection::expand_label(handshake_secret, "s hs traffic", hello_hash, 32);
    return !ecdhe.empty() && early.size() == 32 && handshake_secret.size() == 32 && client_handshake.size() == 32 &&
           server_handshake.size() == 32;
  }

  // From the transcript's hash through the server's Finished.
  bool application(const std::vector<uint8_t>& finished_hash) {
    if (handshake_secret.size() != 32) return false;
    const std::vector<uint8_t> zeros(32, 0);
    const std::vector<uint8_t> master = Tls13Protection::extract(derived(handshake_secret), zeros);
    client_application = Tls13Protection::expand_label(master, "c ap traffic", finished_hash, 32);
    server_application = Tls13Protection::expand_label(master, "s ap traffic", finished_hash, 32);
    return master.size() == 32 && client_application.size() == 32 && server_application.size() == 32;
  }

  // A Finished message (header included) of the side whose handshake
  // traffic secret is `secret`, over the transcript's hash before it;
  // empty when it could not be made.
  static std::vector<uint8_t> finished(const std::vector<uint8_t>& secret, const std::vector<uint8_t>& hash) {
    const std::vector<uint8_t> key = Tls13Protection::expand_label(secret, "finished", 32);
    const std::vector<uint8_t> verify = key.empty() ? key : hmac_sha256(key, hash);
    if (verify.size() != 32) return {};
    std::vector<uint8_t> m = {20, 0, 0, 32};
    m.insert(m.end(), verify.begin(), verify.end());
    return m;
  }

 private:
  // Derive-Secret(secret, "derived", ""): the next stage's salt.
  static std::vector<uint8_t> derived(const std::vector<uint8_t>& secret) {
    return Tls13Protection::expand_label(secret, "derived", sha256({}), 32);
  }
};

// The secret of `label` out of a key log line ("LABEL <client random> <secret>",
// hex); empty when the line is of another label.
inline std::vector<uint8_t> keylog_secret(const std::string& line, const std::string& label) {
  if (line.compare(0, label.size() + 1, label + " ") != 0) return {};
  const size_t at = line.rfind(' ');
  std::vector<uint8_t> out;
  for (size_t i = at + 1; i + 1 < line.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A certificate (DER) whose EC key has explicit parameters: a prime field
// of `bits` bits whose prime is k * 2^two_adic + 1, its generator and the
// key compressed, so that whoever decodes the key takes square roots
// modulo that prime (about two_adic^2 / 4 squarings each). Self-signed in
// name only: `signer` signs it. Empty when it could not be made.
inline std::vector<uint8_t> explicit_curve_certificate(int bits, int two_adic, EVP_PKEY* signer) {
  std::vector<uint8_t> out;
  if (bits <= two_adic + 2 || !signer) return out;
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* p = BN_new();
  BIGNUM* k = BN_new();
  BIGNUM* a = BN_new();
  BIGNUM* b = BN_new();
  BIGNUM* x = BN_new();
  BIGNUM* r = BN_new();
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  X509* cert = X509_new();
  X509_NAME* name = X509_NAME_new();
  bool ok = ctx && p && k && a && b && x && r && bld && pctx && cert && name;
  for (int tries = 0; ok; ++tries) {
    ok = tries < 100000 && BN_rand(k, bits - two_adic, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD) == 1 &&
         BN_lshift(p, k, two_adic) == 1 && BN_add_word(p, 1) == 1;
    if (ok && BN_check_prime(p, ctx, nullptr) == 1) break;
  }
  ok = ok && BN_rand_range(a, p) == 1 && BN_rand_range(b, p) == 1;
  const int bytes = (BN_num_bits(p) + 7) / 8;
  // A point given by its x alone: one whose x^3 + ax + b is a square.
  auto point = [&](uint8_t tag) {
    std::vector<uint8_t> pt;
    for (int tries = 0; ok && tries < 1000; ++tries) {
      if (BN_rand_range(x, p) != 1 || BN_mod_sqr(r, x, p, ctx) != 1 || BN_mod_add(r, r, a, p, ctx) != 1 ||
          BN_mod_mul(r, r, x, p, ctx) != 1 || BN_mod_add(r, r, b, p, ctx) != 1) {
        break;
      }
      if (BN_kronecker(r, p, ctx) != 1) continue;
      pt.assign(1 + static_cast<size_t>(bytes), tag);
      BN_bn2binpad(x, pt.data() + 1, bytes);
      break;
    }
    return pt;
  };
  const std::vector<uint8_t> g = point(2), q = point(3);
  ok = ok && !g.empty() && !q.empty() &&
       OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_EC_FIELD_TYPE, SN_X9_62_prime_field, 0) == 1 &&
       OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_P, p) == 1 &&
       OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_A, a) == 1 &&
       OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_B, b) == 1 &&
       OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_EC_GENERATOR, g.data(), g.size()) == 1 &&
       OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_EC_ORDER, p) == 1 &&
       OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_EXPLICIT, 0) == 1 &&
       OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                       OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED, 0) == 1 &&
       OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, q.data(), q.size()) == 1;
  if (ok) params = OSSL_PARAM_BLD_to_param(bld);
  ok = ok && params && EVP_PKEY_fromdata_init(pctx) == 1 &&
       EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1 &&
       X509_set_version(cert, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert), 1) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("x"), -1, -1,
                                  0) == 1 &&
       X509_set_subject_name(cert, name) == 1 && X509_set_issuer_name(cert, name) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(cert), 0) && X509_gmtime_adj(X509_getm_notAfter(cert), 86400) &&
       X509_set_pubkey(cert, key) == 1 && X509_sign(cert, signer, EVP_sha256()) > 0;
  if (ok) {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    if (n > 0) out.assign(der, der + n);
    OPENSSL_free(der);
  }
  X509_NAME_free(name);
  X509_free(cert);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(r);
  BN_free(x);
  BN_free(b);
  BN_free(a);
  BN_free(k);
  BN_free(p);
  BN_CTX_free(ctx);
  return out;
}

}  // namespace zenoh_test::tls_records
