// A throw-away certificate authority made by the openssl command in a fresh
// temporary folder: two authorities and leaf certificates that differ in one
// point each (names, key purpose, issuer), for the QUIC link tests.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace zenoh_test {

class TestPki {
 public:
  // Makes the folder and every certificate; false when openssl failed.
  bool make() {
    char tmpl[] = "/tmp/zenoh-pki-XXXXXX";
    if (!::mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    const std::string script =
        "set -e\n"
        "cd '" + dir_ + "'\n"
        "key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out \"$1\" 2>/dev/null; }\n"
        "ca() { key $1.key; openssl req -x509 -new -key $1.key -out $1.pem -days 2 -subj /CN=$1 "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null; }\n"
        // leaf NAME CA CN EXTENSIONS...
        "leaf() { n=$1; c=$2; cn=$3; shift 3; key $n.key;\n"
        "  openssl req -new -key $n.key -out $n.csr -subj /CN=$cn 2>/dev/null;\n"
        "  printf 'basicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\n' > $n.ext;\n"
        "  for e in \"$@\"; do printf '%s\\n' \"$e\" >> $n.ext; done;\n"
        "  openssl x509 -req -in $n.csr -CA $c.pem -CAkey $c.key -CAcreateserial -out $n.pem -days 2 "
        "-extfile $n.ext 2>/dev/null; }\n"
        "ca ca; ca other-ca\n"
        "leaf server ca router extendedKeyUsage=serverAuth subjectAltName=IP:127.0.0.1,DNS:localhost\n"
        "leaf server-dns-only ca router extendedKeyUsage=serverAuth subjectAltName=DNS:router.example\n"
        "leaf server-cn-localhost ca localhost extendedKeyUsage=serverAuth\n"
        "leaf server-cn-ip ca 127.0.0.1 extendedKeyUsage=serverAuth\n"
        "leaf server-wrong-eku ca router extendedKeyUsage=clientAuth subjectAltName=IP:127.0.0.1,DNS:localhost\n"
        "leaf server-other other-ca router extendedKeyUsage=serverAuth subjectAltName=IP:127.0.0.1\n"
        "leaf client ca gripper-1 extendedKeyUsage=clientAuth\n"
        "leaf client-other other-ca gripper-1 extendedKeyUsage=clientAuth\n"
        "leaf client-wrong-eku ca gripper-1 extendedKeyUsage=serverAuth\n"
        "leaf client-no-eku ca gripper-1\n";
    std::ofstream(dir_ + "/make.sh") << script;
    return std::system(("bash '" + dir_ + "/make.sh'").c_str()) == 0;
  }
  void remove() {
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  std::string pem(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace zenoh_test
