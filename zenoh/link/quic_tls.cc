/*
 * Builds the GnuTLS credentials and priorities for the QUIC client and server sides, and checks a
 * peer's certificate once its handshake is done. TlsContext::client and TlsContext::server each
 * make a context, run init() for the credentials and the TLS 1.3-only priorities, then load trust
 * anchors or their own identity as the settings ask; any failure fills *why and gives null.
 * verify_peer checks the peer's chain and key purpose against the loaded anchors, then, when
 * asked, matches the leaf's subject alternative names against the host through leaf_names_host and
 * dns_name_matches.
 */
#include "zenoh/link/quic_tls.h"

#include <arpa/inet.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace zenoh::detail::quic {

namespace {

// Turns a GnuTLS error code into its message as a std::string, so it can be joined with '+' into
// the *why texts.
std::string gnutls_text(int rc) { return gnutls_strerror(rc); }

// Every certificate of the PEM file becomes a trust anchor.
bool load_trust(gnutls_certificate_credentials_t cred, const std::string& path, std::string* why) {
  // GnuTLS returns how many certificates it loaded, or a negative error, so 0 means the file was
  // read but held none, and gets its own message.
  int n = gnutls_certificate_set_x509_trust_file(cred, path.c_str(), GNUTLS_X509_FMT_PEM);
  if (n > 0) return true;
  if (why) *why = "cannot load root CA certificate '" + path + "': " + (n < 0 ? gnutls_text(n) : "no certificate in it");
  return false;
}

// The chain presented to the peer and its private key (PKCS#1, PKCS#8 or SEC1).
bool load_identity(gnutls_certificate_credentials_t cred, const std::string& cert, const std::string& key,
                   std::string* why) {
  int rc = gnutls_certificate_set_x509_key_file2(cred, cert.c_str(), key.c_str(), GNUTLS_X509_FMT_PEM, nullptr, 0);
  if (rc >= 0) return true;
  if (why) *why = "cannot load certificate '" + cert + "' with key '" + key + "': " + gnutls_text(rc);
  return false;
}

// Frees a parsed certificate on every path out of a check.
struct CrtHolder {
  gnutls_x509_crt_t crt = nullptr;
  ~CrtHolder() {
    if (crt) gnutls_x509_crt_deinit(crt);
  }
};

// Parses the first certificate the peer sent, the leaf, into out.crt. It is false when the peer
// sent none or parsing fails; out's destructor still frees a handle made before a failed import.
bool import_leaf(gnutls_session_t session, CrtHolder& out) {
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (!certs || count == 0) return false;
  if (gnutls_x509_crt_init(&out.crt) < 0) return false;
  return gnutls_x509_crt_import(out.crt, &certs[0], GNUTLS_X509_FMT_DER) >= 0;
}

// Whether a subject alternative name of the leaf names the host: an
// iPAddress entry for an address literal, a dNSName entry otherwise.
bool leaf_names_host(gnutls_x509_crt_t crt, const std::string& host) {
  // 16 bytes hold an IPv6 address. want_ip_len stays 0 for a host name, and then only dNSName
  // entries are compared, while an address literal is compared only with iPAddress entries.
  uint8_t want_ip[16];
  size_t want_ip_len = 0;
  if (inet_pton(AF_INET, host.c_str(), want_ip) == 1) {
    want_ip_len = 4;
  } else if (inet_pton(AF_INET6, host.c_str(), want_ip) == 1) {
    want_ip_len = 16;
  }
  // Reads at most 1024 entries. It stops at the first index past the last entry
  // (REQUESTED_DATA_NOT_AVAILABLE) or on any other error.
  for (unsigned int seq = 0; seq < 1024; ++seq) {
    char buf[1024];
    size_t size = sizeof buf;
    unsigned int critical = 0;
    int type = gnutls_x509_crt_get_subject_alt_name(crt, seq, buf, &size, &critical);
    if (type == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (type == GNUTLS_E_SHORT_MEMORY_BUFFER) continue;  // no name of ours is that long
    if (type < 0) break;
    if (want_ip_len > 0) {
      if (type == GNUTLS_SAN_IPADDRESS && size == want_ip_len && std::memcmp(buf, want_ip, size) == 0) return true;
    } else if (type == GNUTLS_SAN_DNSNAME) {
      if (dns_name_matches(std::string(buf, size), host)) return true;
    }
  }
  return false;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// NORMAL narrowed to TLS 1.3 alone, three AEAD ciphers and three key-exchange groups.
const char* kPriorities =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";

}  // namespace

const char* priority_string() { return kPriorities; }

const std::vector<std::string>& default_alpn() {
  // A function-local static, built once on the first call and shared by every caller.
  static const std::vector<std::string> values{"zenoh", "hq-29"};
  return values;
}

// Frees only the handles init() got: init() nulls a handle whose creation failed, so a context
// that failed partway frees just what it holds.
TlsContext::~TlsContext() {
  if (priorities_) gnutls_priority_deinit(priorities_);
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

bool TlsContext::init(std::string* why) {
  if (int rc = gnutls_certificate_allocate_credentials(&cred_); rc < 0) {
    cred_ = nullptr;
    if (why) *why = "cannot create TLS credentials: " + gnutls_text(rc);
    return false;
  }
  const char* err_pos = nullptr;
  // err_pos would point where the string failed to parse. It is not reported, since the string is
  // fixed.
  if (int rc = gnutls_priority_init(&priorities_, priority_string(), &err_pos); rc < 0) {
    priorities_ = nullptr;
    if (why) *why = "cannot set up the TLS priorities: " + gnutls_text(rc);
    return false;
  }
  return true;
}

std::shared_ptr<TlsContext> TlsContext::client(const TlsSettings& tls, std::string* why) {
  std::shared_ptr<TlsContext> c(new TlsContext());
  c->mtls_ = tls.enable_mtls;
  c->verify_name_ = tls.verify_name_on_connect;
  if (!c->init(why)) return nullptr;
  // Only the configured authority is trusted: a router certificate from any
  // public authority must not pass for one of ours. Without one, every
  // server is refused.
  if (!tls.root_ca_certificate.empty() && !load_trust(c->cred_, tls.root_ca_certificate, why)) return nullptr;
  if (tls.enable_mtls) {
    // Either value empty fails before any file is read.
    if (tls.connect_certificate.empty() || tls.connect_private_key.empty()) {
      if (why) *why = "mutual TLS needs connect_certificate and connect_private_key";
      return nullptr;
    }
    if (!load_identity(c->cred_, tls.connect_certificate, tls.connect_private_key, why)) return nullptr;
  }
  return c;
}

std::shared_ptr<TlsContext> TlsContext::server(const TlsSettings& tls, std::string* why) {
  std::shared_ptr<TlsContext> c(new TlsContext());
  c->server_ = true;
  c->mtls_ = tls.enable_mtls;
  // Checked before init(), so a missing setting fails without allocating GnuTLS state.
  if (tls.listen_certificate.empty() || tls.listen_private_key.empty()) {
    if (why) *why = "a quic/ listener needs listen_certificate and listen_private_key";
    return nullptr;
  }
  if (!c->init(why)) return nullptr;
  if (!load_identity(c->cred_, tls.listen_certificate, tls.listen_private_key, why)) return nullptr;
  // Without mTLS the server loads no trust anchors, since it checks no client certificate.
  if (tls.enable_mtls) {
    if (tls.root_ca_certificate.empty()) {
      if (why) *why = "mutual TLS needs root_ca_certificate to verify clients";
      return nullptr;
    }
    if (!load_trust(c->cred_, tls.root_ca_certificate, why)) return nullptr;
  }
  return c;
}

bool is_ip_literal(const std::string& host) {
  in_addr a4;
  in6_addr a6;
  // inet_pton takes bare text only, so a bracketed "[::1]" is not a literal.
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Example: pattern "*.example.com" and host "Node.Example.com." become "*.example.com" and
// "node.example.com", so suffix is ".example.com" and label is "node", which has no dot, so they
// match. A '*' anywhere but as the whole leftmost label is compared literally.
bool dns_name_matches(const std::string& pattern, const std::string& host) {
  std::string p = lower(pattern);
  std::string h = lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (!p.empty() && p.back() == '.') p.pop_back();
  if (p.empty() || h.empty()) return false;
  if (p.rfind("*.", 0) != 0) return p == h;
  // "*.example.com" covers "a.example.com", never "example.com" nor
  // "a.b.example.com", and a bare "*.com"-style pattern covers nothing.
  std::string suffix = p.substr(1);  // ".example.com"
  if (suffix.find('.', 1) == std::string::npos || suffix.find('*') != std::string::npos) return false;
  if (h.size() <= suffix.size() || h.compare(h.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  std::string label = h.substr(0, h.size() - suffix.size());
  return label.find('.') == std::string::npos;
}

// Returns "" when the peer passes, otherwise the reason. The chain must lead to an anchor in the
// credentials and carry the key purpose for the peer's role: server authentication when the peer
// is the server, client authentication otherwise.
std::string verify_peer(gnutls_session_t session, bool peer_is_server, const std::string& host, bool check_name) {
  unsigned int count = 0;
  if (!gnutls_certificate_get_peers(session, &count) || count == 0) return "the peer sent no certificate";
  gnutls_typed_vdata_st purpose{};
  purpose.type = GNUTLS_DT_KEY_PURPOSE_OID;
  purpose.data = reinterpret_cast<unsigned char*>(
      const_cast<char*>(peer_is_server ? GNUTLS_KP_TLS_WWW_SERVER : GNUTLS_KP_TLS_WWW_CLIENT));
  purpose.size = 0;
  unsigned int status = 0;
  int rc = gnutls_certificate_verify_peers(session, &purpose, 1, &status);
  if (rc < 0) return "cannot check the certificate: " + gnutls_text(rc);
  // Any status bit set fails. GnuTLS prints the reasons into a buffer freed with gnutls_free, and
  // the generic text stands when printing fails.
  if (status != 0) {
    gnutls_datum_t text{};
    std::string reason = "certificate not trusted";
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) >= 0 && text.data) {
      reason = reinterpret_cast<const char*>(text.data);
      gnutls_free(text.data);
    }
    return reason;
  }
  // Without the name check only the chain and purpose count. With it, an empty host never matches,
  // since dns_name_matches refuses empty names.
  if (!check_name) return "";
  CrtHolder leaf;
  if (!import_leaf(session, leaf)) return "cannot read the peer certificate";
  if (!leaf_names_host(leaf.crt, host)) return "the certificate does not name '" + host + "'";
  return "";
}

// The leaf's first common name, or "" when there is no certificate, it cannot be parsed, or the
// name does not fit in 256 bytes (GnuTLS then returns a negative code).
std::string peer_common_name(gnutls_session_t session) {
  CrtHolder leaf;
  if (!import_leaf(session, leaf)) return "";
  char buf[256];
  size_t size = sizeof buf;
  if (gnutls_x509_crt_get_dn_by_oid(leaf.crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf, &size) < 0) return "";
  // The copy ends at the first NUL within the size GnuTLS reported.
  return std::string(buf, strnlen(buf, size));
}

}  // namespace zenoh::detail::quic
