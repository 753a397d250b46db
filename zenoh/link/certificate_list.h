// What a TLS 1.3 peer's Certificate message holds, looked at before TLS
// decodes it: TLS decodes every certificate's key before it checks
// anything, and some keys cost far more to decode than a handshake (an
// elliptic curve given by explicit parameters over a prime chosen so that
// decompressing a point takes square roots that cost a hundred
// milliseconds each). Pure function on outside bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zenoh::detail {

// Certificates a peer's chain may hold, its own first: a real chain holds a
// few (its own and the authorities between it and a root); each costs TLS
// about 0.1 ms to decode, whatever its size.
inline constexpr size_t kMaxChainCertificates = 10;

// Of a TLS 1.3 Certificate message's body (after its 4-byte header), why it
// is refused before it is decoded: more than kMaxChainCertificates
// certificates, a certificate that is not DER, or a key on an elliptic
// curve not named by an identifier (explicit parameters, which
// certificates must not use). Empty when TLS may decode it; a message
// malformed at TLS's level is TLS's to refuse.
std::string certificate_list_refusal(const uint8_t* body, size_t n);

// Of a whole TLS 1.3 handshake message a peer sent (its 4-byte header
// first), why it is refused before TLS takes it: a Certificate message that
// certificate_list_refusal() refuses, or any CompressedCertificate, which
// TLS would inflate and decode without this look at its certificates. Such
// a message is changed in place so that TLS refuses it as malformed before
// it decodes a certificate: a Certificate's request context made one no
// server asked for, a CompressedCertificate's length made wrong. Empty,
// and the message untouched, when TLS may take it.
std::string refuse_before_decoding(uint8_t* message, size_t n);

// Of a whole ClientHello a client sent (its 4-byte header first), already
// in the handshake's transcript: its certificate_authorities extension, a
// hint a server with one certificate has no use for, renamed in place to
// a type of private use, so that TLS skips the names instead of decoding
// each (thousands fit in a ClientHello of 16 KiB, a few milliseconds of
// work). Left alone when the hello offers a session to resume, whose
// binder covers the message as TLS then reads it, and when it holds the
// extension twice, which TLS refuses unread. True when renamed.
bool skip_authority_names(uint8_t* message, size_t n);

}  // namespace zenoh::detail
