#include "zenoh/link/certificate_list.h"

#include <cstring>

namespace zenoh::detail {

namespace {

// One DER element at `at` of b[0, n): its tag, and where its content is.
// False for what DER does not allow (an indefinite length, a long length
// form where a short one does, a tag number past 30) or what runs past n.
bool element(const uint8_t* b, size_t n, size_t at, uint8_t& tag, size_t& content, size_t& length) {
  if (at + 2 > n) return false;
  tag = b[at];
  if ((tag & 0x1f) == 0x1f) return false;
  size_t i = at + 1;
  const uint8_t first = b[i++];
  if (first < 0x80) {
    length = first;
  } else {
    const size_t bytes = first & 0x7f;
    if (bytes == 0 || bytes > 4 || i + bytes > n || b[i] == 0) return false;
    length = 0;
    for (size_t k = 0; k < bytes; ++k) length = length << 8 | b[i++];
    if (length < 0x80) return false;
  }
  if (length > n - i) return false;
  content = i;
  return true;
}

constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kOid = 0x06;
// id-ecPublicKey, 1.2.840.10045.2.1.
constexpr uint8_t kEcPublicKey[] = {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};

// Of one certificate (DER), why its key is refused; "" when it is not.
std::string key_refusal(const uint8_t* b, size_t n) {
  uint8_t tag = 0;
  size_t content = 0, length = 0;
  // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { ... } ... }
  if (!element(b, n, 0, tag, content, length) || tag != kSequence || content + length != n) {
    return "a certificate that is not DER";
  }
  size_t at = content;
  const size_t end = content + length;
  if (!element(b, end, at, tag, content, length) || tag != kSequence) return "a certificate that is not DER";
  at = content;
  const size_t tbs_end = content + length;
  // [0] version (optional), serialNumber, signature, issuer, validity,
  // subject, then subjectPublicKeyInfo.
  if (!element(b, tbs_end, at, tag, content, length)) return "a certificate that is not DER";
  if (tag == 0xa0) at = content + length;
  for (int skip = 0; skip < 5; ++skip) {
    if (!element(b, tbs_end, at, tag, content, length)) return "a certificate that is not DER";
    at = content + length;
  }
  // SubjectPublicKeyInfo ::= SEQUENCE { algorithm SEQUENCE { OID, parameters }, BIT STRING }
  if (!element(b, tbs_end, at, tag, content, length) || tag != kSequence) {
    return "a certificate that is not DER";
  }
  const size_t spki_end = content + length;
  if (!element(b, spki_end, content, tag, content, length) || tag != kSequence) {
    return "a certificate that is not DER";
  }
  const size_t algorithm_end = content + length;
  if (!element(b, algorithm_end, content, tag, content, length) || tag != kOid) {
    return "a certificate that is not DER";
  }
  if (length != sizeof kEcPublicKey || std::memcmp(b + content, kEcPublicKey, length) != 0) return "";
  // ECParameters: a named curve's identifier; explicit parameters and
  // none at all are not allowed in certificates.
  at = content + length;
  if (!element(b, algorithm_end, at, tag, content, length) || tag != kOid) {
    return "a certificate whose key is on a curve given by explicit parameters";
  }
  return "";
}

}  // namespace

std::string certificate_list_refusal(const uint8_t* body, size_t n) {
  // struct { opaque certificate_request_context<0..255>;
  //          CertificateEntry certificate_list<0..2^24-1>; }
  // CertificateEntry: opaque cert_data<1..2^24-1>; Extension extensions<0..2^16-1>.
  if (n < 1 || n < 1 + static_cast<size_t>(body[0]) + 3) return "";
  size_t at = 1 + body[0];
  const size_t list = static_cast<size_t>(body[at]) << 16 | static_cast<size_t>(body[at + 1]) << 8 | body[at + 2];
  at += 3;
  if (list > n - at) return "";
  const size_t end = at + list;
  size_t certificates = 0;
  while (at < end) {
    if (end - at < 3) return "";
    const size_t length = static_cast<size_t>(body[at]) << 16 | static_cast<size_t>(body[at + 1]) << 8 | body[at + 2];
    at += 3;
    if (length > end - at) return "";
    if (++certificates > kMaxChainCertificates) {
      return "a certificate chain of more than " + std::to_string(kMaxChainCertificates) + " certificates";
    }
    const std::string why = key_refusal(body + at, length);
    if (!why.empty()) return why;
    at += length;
    if (end - at < 2) return "";
    const size_t extensions = static_cast<size_t>(body[at]) << 8 | body[at + 1];
    at += 2;
    if (extensions > end - at) return "";
    at += extensions;
  }
  return "";
}

std::string refuse_before_decoding(uint8_t* message, size_t n) {
  constexpr uint8_t kCertificate = 11;
  constexpr uint8_t kCompressedCertificate = 25;
  if (n < 5) return {};
  if (message[0] == kCertificate) {
    std::string why = certificate_list_refusal(message + 4, n - 4);
    if (!why.empty()) message[4] = 0xff;
    return why;
  }
  if (message[0] != kCompressedCertificate) return {};
  // Its algorithm (2), the inflated length (3), then the compressed
  // bytes' length (3), which no message this short can match.
  if (n >= 12) message[9] = message[10] = message[11] = 0xff;
  return "a compressed certificate chain, which is not taken";
}

bool skip_authority_names(uint8_t* message, size_t n) {
  constexpr uint8_t kClientHello = 1;
  constexpr uint16_t kAuthorities = 0x002f;
  constexpr uint16_t kPreSharedKey = 0x0029;
  constexpr uint16_t kPrivateUse = 0xff2f;
  if (n < 4 || message[0] != kClientHello) return false;
  // Its version and random, then the session id, the suites and the
  // compression methods, each after its length.
  size_t at = 4 + 2 + 32;
  const auto skip = [&](size_t length_bytes) {
    if (at + length_bytes > n) return false;
    size_t length = 0;
    for (size_t i = 0; i < length_bytes; ++i) length = length << 8 | message[at + i];
    at += length_bytes + length;
    return at <= n;
  };
  if (!skip(1) || !skip(2) || !skip(1) || at + 2 > n) return false;
  const size_t end = std::min(n, at + 2 + (static_cast<size_t>(message[at]) << 8 | message[at + 1]));
  uint8_t* authorities = nullptr;
  for (at += 2; at + 4 <= end;) {
    const uint16_t type = static_cast<uint16_t>(message[at] << 8 | message[at + 1]);
    if (type == kPreSharedKey) return false;
    // Twice: TLS refuses the hello for it before it decodes either.
    if (type == kAuthorities && authorities) return false;
    if (type == kAuthorities) authorities = message + at;
    at += 4 + (static_cast<size_t>(message[at + 2]) << 8 | message[at + 3]);
  }
  if (!authorities) return false;
  authorities[0] = static_cast<uint8_t>(kPrivateUse >> 8);
  authorities[1] = static_cast<uint8_t>(kPrivateUse);
  return true;
}

}  // namespace zenoh::detail
