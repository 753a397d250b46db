// Suites over tls/ and quic/: the certificates of make_test_pki(), made once
// per suite and removed after it, and the JSON5 "tls" section that hands
// them to a session.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "zenoh/config.h"
#include "zenoh/test_support.h"

namespace zenoh_test {

// The files a session's tls section names, by their make_test_pki() names
// ("" for none).
struct TlsFiles {
  std::string ca = "ca1";              // root_ca_certificate
  std::string listen;                  // listen_certificate and its key
  std::string connect;                 // connect_certificate and its key (enable_mtls set with it)
  bool mtls = false;                   // enable_mtls without a certificate of its own (a listener)
  const char* verify_name = nullptr;   // verify_name_on_connect: "true", "false" or left out
};

inline std::string tls_section(const TestPki& pki, const TlsFiles& f) {
  std::string s = "tls: { ";
  auto add = [&s](const std::string& key, const std::string& value, bool quoted = true) {
    if (s.size() > 7) s += ", ";
    s += key + ": " + (quoted ? "'" + value + "'" : value);
  };
  if (!f.ca.empty()) add("root_ca_certificate", pki.pem(f.ca));
  if (!f.listen.empty()) {
    add("listen_certificate", pki.pem(f.listen));
    add("listen_private_key", pki.key(f.listen));
  }
  if (f.verify_name) add("verify_name_on_connect", f.verify_name, false);
  if (f.mtls || !f.connect.empty()) add("enable_mtls", "true", false);
  if (!f.connect.empty()) {
    add("connect_certificate", pki.pem(f.connect));
    add("connect_private_key", pki.key(f.connect));
  }
  return s + " }";
}

class PkiSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(pki_.make()) << "openssl could not make the certificates"; }
  static void TearDownTestSuite() { pki_.remove(); }
  // A file in the certificates' folder, by its full name.
  static std::string file(const std::string& name) { return pki_.dir() + "/" + name; }
  static std::string tls_text(const TlsFiles& f) { return tls_section(pki_, f); }
  // A client that trusts ca1 and shows its own certificate ("client").
  static zenoh::detail::TlsSettings mtls_client() {
    zenoh::detail::TlsSettings tls;
    tls.root_ca_certificate = pki_.pem("ca1");
    tls.connect_certificate = pki_.pem("client");
    tls.connect_private_key = pki_.key("client");
    tls.enable_mtls = true;
    return tls;
  }

  // Suites run one after the other: each makes its own set.
  static inline TestPki pki_;
};

}  // namespace zenoh_test
