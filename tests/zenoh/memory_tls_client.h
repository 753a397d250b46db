// A TLS client over memory whose bytes a test carries to and from a
// socket, so that the test decides how they go: its ClientHello re-cut into
// handshake records of a chosen size, its last flight held back for the
// test to send as it likes, key updates and zenoh batches sealed on demand,
// then zenoh's INIT/OPEN exchange with the router.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "zenoh/raw_peer.h"
#include "zenoh/test_support.h"
#include "zenoh/tls_records.h"

namespace zenoh_test {

// Sends all of `bytes` on a socket, waiting for room when it would block;
// false once the peer is gone. With a `gap`, a byte a segment, that long
// apart (the socket must not delay small segments: TCP_NODELAY).
inline bool send_all_on(int fd, const std::vector<uint8_t>& bytes,
                        std::chrono::microseconds gap = std::chrono::microseconds(0)) {
  if (gap.count() > 0) {
    for (const uint8_t b : bytes) {
      if (!send_all_on(fd, {b})) return false;
      std::this_thread::sleep_for(gap);
    }
    return true;
  }
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

class MemoryTlsClient {
  using Clock = std::chrono::steady_clock;

 public:
  // Trusts ca1 and shows the certificate chain `cert` of `pki` (its key
  // `cert`.key); its ClientHello in records of `hello_record` bytes each
  // (0: as the TLS library writes it).
  MemoryTlsClient(const TestPki& pki, const std::string& cert = "client", size_t hello_record = 0)
      : hello_record_(hello_record) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return;
    SSL_CTX_load_verify_locations(ctx_, pki.pem("ca1").c_str(), nullptr);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_use_certificate_chain_file(ctx_, pki.pem(cert).c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, pki.key(cert).c_str(), SSL_FILETYPE_PEM);
    ssl_ = SSL_new(ctx_);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (!ssl_ || !in || !out) {
      BIO_free(in);
      BIO_free(out);
      return;
    }
    SSL_set_bio(ssl_, in, out);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    SSL_set_connect_state(ssl_);
  }
  ~MemoryTlsClient() {
    if (fd_ >= 0) ::close(fd_);
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  MemoryTlsClient(const MemoryTlsClient&) = delete;
  MemoryTlsClient& operator=(const MemoryTlsClient&) = delete;

  // A session it kept from an earlier connection, offered in its
  // ClientHello as a client with a session cache does.
  bool offer(SSL_SESSION* session) { return ssl_ && SSL_set_session(ssl_, session) == 1; }
  // A copy of its session now (the caller frees it), with the last ticket
  // the router sent once they were read; null when there is none. A copy:
  // ending a connection without a TLS close marks its own session spent.
  SSL_SESSION* session() const {
    const SSL_SESSION* s = ssl_ ? SSL_get0_session(ssl_) : nullptr;
    return s ? SSL_SESSION_dup(s) : nullptr;
  }
  bool resumed() const { return ssl_ && SSL_session_reused(ssl_) == 1; }
  // Names the authority `ca` of `pki` in its ClientHellos (their
  // certificate_authorities), `times` times over, as a client that lists
  // the authorities it trusts does.
  bool name_authority(const TestPki& pki, const std::string& ca = "ca1", int times = 1) {
    FILE* f = ssl_ ? std::fopen(pki.pem(ca).c_str(), "r") : nullptr;
    if (!f) return false;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    bool ok = x != nullptr;
    for (int i = 0; ok && i < times; ++i) ok = SSL_add1_to_CA_list(ssl_, x) == 1;
    X509_free(x);
    return ok;
  }
  // From now on what it sends goes a byte a segment, `gap` apart.
  void trickle(std::chrono::microseconds gap) {
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    gap_ = gap;
  }

  // Connects from `source` to the router on `port` and runs the TLS
  // handshake: true once the client is done, else why not. With
  // `hold_last`, its last flight is not sent (written() has it).
  bool handshake(const char* source, int port, Clock::time_point deadline, std::string& why,
                 bool hold_last = false) {
    if (!ssl_) return (why = "no TLS client"), false;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    const sockaddr_in to = loopback(port);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      return (why = "cannot connect"), false;
    }
    bool first_flight = true;
    for (;;) {
      const int r = SSL_do_handshake(ssl_);
      if (r != 1 && SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return (why = "TLS handshake failed"), false;
      if (r == 1 && hold_last) return true;
      std::vector<uint8_t> out = written();
      if (first_flight && !out.empty() && hello_record_ > 0) {
        const std::vector<uint8_t> hello = tls_records::handshake_bytes(out);
        if (hello.empty() || hello[0] != 1) return (why = "the first flight holds no ClientHello alone"), false;
        out = tls_records::in_records(hello, {hello_record_});
      }
      first_flight = first_flight && out.empty();
      if (!send_all(out)) return (why = "the router closed the connection"), false;
      if (r == 1) return true;
      if (!receive(deadline)) return (why = "the router closed the connection or sent no more of its handshake"), false;
    }
  }

  // What the client wrote so far and was not sent yet, taken.
  std::vector<uint8_t> written() {
    BIO* wbio = SSL_get_wbio(ssl_);
    std::vector<uint8_t> out(static_cast<size_t>(BIO_ctrl_pending(wbio)));
    if (out.empty()) return out;
    const int n = BIO_read(wbio, out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(std::max(0, n)));
    return out;
  }
  // A zenoh batch sealed into TLS records, and what was written before it.
  std::vector<uint8_t> sealed(const std::vector<uint8_t>& batch) {
    if (SSL_write(ssl_, batch.data(), static_cast<int>(batch.size())) != static_cast<int>(batch.size())) return {};
    return written();
  }
  // A zenoh batch sealed into TLS records of one byte each, and what was
  // written before it.
  std::vector<uint8_t> sealed_bytewise(const std::vector<uint8_t>& batch) {
    std::vector<uint8_t> out = written();
    for (const uint8_t b : batch) {
      if (SSL_write(ssl_, &b, 1) != 1) return {};
      const std::vector<uint8_t> record = written();
      out.insert(out.end(), record.begin(), record.end());
    }
    return out;
  }
  // A key update that asks for no answer, and what was written before it.
  std::vector<uint8_t> key_update() {
    if (SSL_key_update(ssl_, SSL_KEY_UPDATE_NOT_REQUESTED) != 1 || SSL_do_handshake(ssl_) != 1) return {};
    return written();
  }
  bool send_all(const std::vector<uint8_t>& bytes) { return send_all_on(fd_, bytes, gap_); }
  int socket() const { return fd_; }
  // Its TLS state, for what a test sets before the handshake.
  SSL* ssl() const { return ssl_; }

  // Then the zenoh handshake of a client `id` over it: true once the
  // router answered the OpenSyn with an OpenAck, else why not. With
  // `init_sent`, the caller sent the InitSyn already.
  bool open(uint8_t id, Clock::time_point deadline, std::string& why, bool init_sent = false) {
    wire::TransportMessage msg;
    std::vector<uint8_t> ack_hold;
    if ((!init_sent && !send_all(sealed(init_syn_bytes(wire::WhatAmI::kClient, id)))) ||
        !recv_msg(msg, ack_hold, deadline)) {
      return (why = "no answer to the InitSyn"), false;
    }
    const auto* ack = std::get_if<wire::InitAck>(&msg);
    if (!ack) return (why = "the answer to the InitSyn is no InitAck"), false;
    const std::vector<uint8_t> cookie(ack->cookie.begin(), ack->cookie.end());
    wire::OpenSyn open;
    open.lease_ms = 60000;
    open.cookie = wire::Slice(cookie);
    std::vector<uint8_t> hold;
    if (!send_all(sealed(batch_of(open))) || !recv_msg(msg, hold, deadline)) {
      return (why = "no answer to the OpenSyn"), false;
    }
    if (!std::holds_alternative<wire::OpenAck>(msg)) return (why = "the answer to the OpenSyn is no OpenAck"), false;
    return true;
  }

  // True once the router closed the connection, within timeout_ms.
  bool closed_within(int timeout_ms) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
      uint8_t buf[16384];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  // The next transport message the router sends, or false when none came in
  // time. Views in `msg` point into `hold`.
  bool recv_msg(wire::TransportMessage& msg, std::vector<uint8_t>& hold, Clock::time_point deadline) {
    for (;;) {
      wire::Slice batch;
      if (reader_.Next(batch)) {
        hold.assign(batch.begin(), batch.end());
        wire::Reader r(hold.data(), hold.size());
        return wire::Decode(r, msg);
      }
      uint8_t plain[4096];
      const int n = SSL_read(ssl_, plain, sizeof plain);
      if (n > 0) {
        reader_.Append(plain, static_cast<size_t>(n));
        continue;
      }
      ERR_clear_error();
      if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ || !send_all(written()) || !receive(deadline)) return false;
    }
  }
  // Hands the client what the router sent next.
  bool receive(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) return false;
    uint8_t buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 && BIO_write(SSL_get_rbio(ssl_), buf, static_cast<int>(n)) == n;
  }

  size_t hello_record_;
  std::chrono::microseconds gap_{0};  // between bytes sent, a segment each
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  wire::BatchReader reader_;
};

}  // namespace zenoh_test
