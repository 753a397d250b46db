// Certificates for the suite and listeners on 127.0.0.1 for the quic/ link
// tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "zenoh/link/quic.h"
#include "zenoh/pki_fixture.h"

namespace zenoh_test {

class QuicFixture : public PkiSuite {
 protected:
  // A listener's settings: its certificate, and with mtls the authority its
  // clients' certificates must come from.
  static zenoh::detail::TlsSettings listener_tls(const std::string& cert, bool mtls = false) {
    zenoh::detail::TlsSettings t;
    t.listen_certificate = pki_.pem(cert);
    t.listen_private_key = pki_.key(cert);
    t.enable_mtls = mtls;
    if (mtls) t.root_ca_certificate = pki_.pem("ca1");
    return t;
  }
  // An opener's settings: the authority it trusts ("" none) and, when
  // given, the certificate it presents.
  static zenoh::detail::TlsSettings opener_tls(const std::string& ca, const std::string& cert = "", bool verify_name = true) {
    zenoh::detail::TlsSettings t;
    if (!ca.empty()) t.root_ca_certificate = pki_.pem(ca);
    t.verify_name_on_connect = verify_name;
    if (!cert.empty()) {
      t.enable_mtls = true;
      t.connect_certificate = pki_.pem(cert);
      t.connect_private_key = pki_.key(cert);
    }
    return t;
  }
  // A listener on 127.0.0.1 at a port the kernel picks.
  static std::unique_ptr<zenoh::detail::QuicListener> listen(const zenoh::detail::TlsSettings& tls,
                                                             const zenoh::detail::quic::QuicOptions& opt = {}) {
    zenoh::detail::Locator where;
    zenoh::detail::Locator::parse("quic/127.0.0.1:0", &where, nullptr);
    std::string why;
    auto l = zenoh::detail::QuicListener::open(where, tls, &why, opt);
    EXPECT_TRUE(l) << why;
    return l;
  }
};

}  // namespace zenoh_test
