// A raw zenoh peer for the session tests: a TCP socket that speaks batches
// through the wire codec, so a test can play captured bytes, craft hostile
// ones and read exactly what the session under test sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zenoh/wire/codec.h"

namespace zenoh_test {

namespace wire = zenoh::wire;

inline std::vector<uint8_t> from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The batches one side of a capture sent, in order, each with its length
// prefix ("A>B" or "B>A" lines of a vectors file).
inline std::vector<std::vector<uint8_t>> side_of(const std::string& path, const std::string& dir) {
  std::ifstream in(path);
  std::vector<std::vector<uint8_t>> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(dir + ": ", 0) == 0) out.push_back(from_hex(line.substr(dir.size() + 2)));
  }
  return out;
}

// One transport message as a whole batch, length prefix included.
template <class Msg>
std::vector<uint8_t> batch_of(const Msg& m) {
  std::vector<uint8_t> buf;
  wire::Writer w(buf);
  size_t mark = wire::BeginBatch(w);
  wire::Encode(w, m);
  wire::EndBatch(w, mark);
  return buf;
}

// One network message in its own frame.
inline std::vector<uint8_t> framed(const wire::NetworkMessage& m, uint32_t sn, bool reliable = true) {
  std::vector<uint8_t> buf;
  wire::Writer w(buf);
  size_t mark = wire::BeginBatch(w);
  wire::EncodeFrameHeader(w, reliable, sn);
  wire::Encode(w, m);
  wire::EndBatch(w, mark);
  return buf;
}

inline wire::ZenohId test_zid(uint8_t fill, uint8_t last = 0x5a) {
  std::array<uint8_t, 16> id{};
  id.fill(fill);
  id[15] = last;
  return wire::ZenohId::FromBytes(id);
}

// An InitSyn batch; `last` makes the peer id distinct per raw peer.
inline std::vector<uint8_t> init_syn_bytes(wire::WhatAmI whatami = wire::WhatAmI::kPeer, uint8_t last = 0x5a,
                                           uint16_t batch_size = wire::kDefaultBatchSize) {
  wire::InitSyn syn;
  syn.whatami = whatami;
  syn.zid = test_zid(0x5a, last);
  syn.batch_size = batch_size;
  syn.patch = 1;
  return batch_of(syn);
}

class RawPeer {
 public:
  // Connects to 127.0.0.1:port, from `source` (any 127.x.y.z) when given.
  explicit RawPeer(int port, const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
      sockaddr_in s{};
      s.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &s.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  // Wraps a socket accepted by a RawListener.
  static std::unique_ptr<RawPeer> adopt(int fd) { return std::unique_ptr<RawPeer>(new RawPeer(fd, true)); }
  ~RawPeer() { ::close(fd_); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool connected() const { return connected_; }

  void send_raw(const std::vector<uint8_t>& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  template <class Msg>
  void send_msg(const Msg& m) {
    send_raw(batch_of(m));
  }
  // Sends one network message in the next frame of the reliable channel.
  void send_net(const wire::NetworkMessage& m) { send_raw(framed(m, tx_sn_++)); }
  void set_tx_sn(uint32_t sn) { tx_sn_ = sn; }

  // Next batch, or false at end of stream / time-out.
  bool recv_batch(std::vector<uint8_t>& out, int timeout_ms = 3000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      wire::Slice b;
      if (reader_.Next(b)) {
        out.assign(b.begin(), b.end());
        return true;
      }
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      uint8_t tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      reader_.Append(tmp, static_cast<size_t>(n));
    }
  }

  // Next transport message that is not a keep-alive. Views in `msg` point
  // into `hold`.
  bool recv_msg(wire::TransportMessage& msg, std::vector<uint8_t>& hold, int timeout_ms = 3000) {
    for (;;) {
      if (!recv_batch(hold, timeout_ms)) return false;
      wire::Reader r(hold.data(), hold.size());
      if (!wire::Decode(r, msg)) return false;
      if (!std::holds_alternative<wire::KeepAlive>(msg)) return true;
    }
  }

  // Hands every network message of the frames that arrive to `visit` until
  // it returns true (then true), or the stream ends or stays quiet for
  // timeout_ms (then false). Other transport messages are skipped.
  bool until(const std::function<bool(const wire::NetworkMessage&)>& visit, int timeout_ms = 3000) {
    std::vector<uint8_t> hold;
    wire::TransportMessage msg;
    while (recv_msg(msg, hold, timeout_ms)) {
      if (auto* f = std::get_if<wire::Frame>(&msg)) {
        for (const wire::NetworkMessage& nm : f->messages) {
          if (visit(nm)) return true;
        }
      }
    }
    return false;
  }

  // Waits for the declarations a peer sends after the handshake, up to its
  // DeclareFinal(0).
  bool skip_startup_declarations() {
    return until([](const wire::NetworkMessage& nm) {
      auto* d = std::get_if<wire::Declare>(&nm);
      return d && std::holds_alternative<wire::DeclareFinal>(d->body);
    });
  }

  // True when the session closes the link (CLOSE or end of stream) in time.
  bool closed_by_peer(int timeout_ms = 3000) {
    std::vector<uint8_t> hold;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      // Nothing more to read: the end of the connection, or the wait ran out.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (!recv_batch(hold, static_cast<int>(std::max<int64_t>(left.count(), 1)))) return hung_up();
      wire::Reader r(hold.data(), hold.size());
      wire::TransportMessage m;
      if (wire::Decode(r, m) && std::holds_alternative<wire::Close>(m)) return true;
    }
    return false;
  }

  // True once the other side has shut the connection (without reading what
  // it may have sent).
  bool hung_up() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // Opens a transport with the given InitSyn batch; fills the acceptor's answer.
  bool handshake(const std::vector<uint8_t>& init_syn, wire::InitAck* ack_out = nullptr, uint32_t initial_sn = 0,
                 uint64_t lease_ms = 10000) {
    send_raw(init_syn);
    wire::TransportMessage msg;
    if (!recv_msg(msg, ack_hold_)) return false;
    auto* ack = std::get_if<wire::InitAck>(&msg);
    if (!ack) return false;
    if (ack_out) *ack_out = *ack;
    std::vector<uint8_t> cookie(ack->cookie.begin(), ack->cookie.end());
    wire::OpenSyn open;
    open.lease_ms = lease_ms;
    open.initial_sn = initial_sn;
    open.cookie = wire::Slice(cookie);
    send_msg(open);
    std::vector<uint8_t> hold;
    if (!recv_msg(msg, hold)) return false;
    tx_sn_ = initial_sn;
    return std::holds_alternative<wire::OpenAck>(msg);
  }

 private:
  RawPeer(int fd, bool) : fd_(fd), connected_(true) {}

  int fd_ = -1;
  bool connected_ = false;
  uint32_t tx_sn_ = 0;
  wire::BatchReader reader_;
  std::vector<uint8_t> ack_hold_;  // the InitAck's cookie view points here
};

// A listening socket on a free loopback port, for sessions that connect to a
// raw node. A receive buffer size (bytes) makes its connections take in
// little while they are not read.
class RawListener {
 public:
  explicit RawListener(int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 4);
  }
  ~RawListener() { ::close(fd_); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const { return port_; }
  // The next connection, or null after timeout_ms.
  std::unique_ptr<RawPeer> accept(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return nullptr;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd < 0 ? nullptr : RawPeer::adopt(fd);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace zenoh_test
