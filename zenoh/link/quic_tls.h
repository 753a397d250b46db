// TLS 1.3 for quic/ links (GnuTLS): credentials loaded once per endpoint,
// one session per connection, and the certificate checks peers make of each
// other (chain to the configured authority, key purpose, names from the
// subject alternative names only).
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <vector>

#include "zenoh/config.h"

namespace zenoh::detail::quic {

// The ALPN values a zenoh QUIC link offers and accepts (single stream; both
// mean the same on the wire, the second is what older routers speak).
const std::vector<std::string>& default_alpn();

// GnuTLS priorities: TLS 1.3 only, with the ciphers and groups every zenoh
// QUIC peer has.
const char* priority_string();

// Certificates and keys of one endpoint. Read-only once made, so the
// sessions of every connection share it across threads.
class TlsContext {
 public:
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Opener: trusts root_ca_certificate only (nothing from the system store);
  // with enable_mtls presents connect_certificate/connect_private_key.
  static std::shared_ptr<TlsContext> client(const TlsSettings& tls, std::string* why);
  // Listener: presents listen_certificate/listen_private_key; with
  // enable_mtls requires a client certificate from root_ca_certificate.
  static std::shared_ptr<TlsContext> server(const TlsSettings& tls, std::string* why);

  bool is_server() const { return server_; }
  bool mtls() const { return mtls_; }
  bool verify_name() const { return verify_name_; }
  gnutls_certificate_credentials_t credentials() const { return cred_; }
  // priority_string() parsed once: each session parsing it again would
  // hold a copy of its own (8 KiB a handshake).
  gnutls_priority_t priorities() const { return priorities_; }

 private:
  TlsContext() = default;
  // Allocates the credentials and parses the priorities.
  bool init(std::string* why);
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_priority_t priorities_ = nullptr;
  bool server_ = false;
  bool mtls_ = false;
  bool verify_name_ = true;
};

// Whether `host` is an IPv4 or IPv6 literal (no SNI, iPAddress names).
bool is_ip_literal(const std::string& host);

// Whether the DNS name `pattern` from a certificate covers `host`: equal
// ignoring case, or a "*." wildcard standing for exactly the left-most label.
bool dns_name_matches(const std::string& pattern, const std::string& host);

// Checks the peer's chain against the trust anchors with the key purpose
// expected of its role, then (opener with name checks on) that a subject
// alternative name of the leaf names `host`. The subject CN is never used.
// Returns an empty string when the peer passes, otherwise why not.
std::string verify_peer(gnutls_session_t session, bool peer_is_server, const std::string& host, bool check_name);

// The peer leaf certificate's subject CN, or "" when there is none.
std::string peer_common_name(gnutls_session_t session);

}  // namespace zenoh::detail::quic
