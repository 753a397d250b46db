// A relay on 127.0.0.1 to a port of 127.0.0.1 that reaches it from a source
// address of the test's choosing (any 127.x.y.z), so that a client the test
// cannot bind (a session, a TLS or QUIC opener) counts there under that
// address. TCP: each connection to the relay gets its own connection to the
// target. UDP: each client (by its address) gets its own socket to the
// target, kept until the relay ends. A relay may also hold every byte or
// datagram a while, both ways, to play a distant client, or pass on what a
// TCP client sends a byte a segment, spaced out, as a slow path or a relay
// that forwards bytes as they come may.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zenoh_test {

class SourceRelay {
 public:
  // `type`: SOCK_STREAM or SOCK_DGRAM; `delay`: how long the relay holds
  // what it passes on; `byte_gap` (TCP): what a client sends goes on a byte
  // a segment, at least that long apart.
  SourceRelay(int type, int target_port, const std::string& source,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0),
              std::chrono::milliseconds byte_gap = std::chrono::milliseconds(0))
      : type_(type), source_(source), delay_(delay), byte_gap_(byte_gap) {
    target_.sin_family = AF_INET;
    target_.sin_port = htons(static_cast<uint16_t>(target_port));
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    front_ = bound_socket("127.0.0.1");
    if (type_ == SOCK_STREAM) ::listen(front_, 64);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SourceRelay() {
    stop_ = true;
    thread_.join();
    for (const auto& [fd, other] : pairs_) ::close(fd);
    for (const auto& [client, fd] : by_client_) ::close(fd);
    ::close(front_);
  }
  SourceRelay(const SourceRelay&) = delete;
  SourceRelay& operator=(const SourceRelay&) = delete;

  int port() const { return port_; }

 private:
  int bound_socket(const std::string& address) const {
    const int fd = ::socket(AF_INET, type_ | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  // A socket from the source address, connected to the target; -1 on failure.
  int towards_target() const {
    const int fd = bound_socket(source_);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void run() {
    std::vector<uint8_t> buf(65536);
    std::vector<pollfd> fds;
    while (!stop_) {
      fds.assign(1, pollfd{front_, POLLIN, 0});
      for (const auto& [fd, other] : pairs_) fds.push_back(pollfd{fd, POLLIN, 0});
      for (const auto& [client, fd] : by_client_) fds.push_back(pollfd{fd, POLLIN, 0});
      int wait = 50;
      if (!held_.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(held_.front().due - Clock::now()).count();
        wait = static_cast<int>(std::clamp<long long>(left, 0, wait));
      }
      const int ready = ::poll(fds.data(), fds.size(), wait);
      pass_on_due();
      if (ready <= 0) continue;
      for (const pollfd& p : fds) {
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        if (p.fd == front_) from_front(buf);
        else if (type_ == SOCK_STREAM) stream(p.fd, buf);
        else back_datagram(p.fd, buf);
      }
    }
  }

  void from_front(std::vector<uint8_t>& buf) {
    if (type_ == SOCK_STREAM) {
      const int in = ::accept4(front_, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) return;
      const int out = towards_target();
      if (out < 0) {
        ::close(in);
        return;
      }
      pairs_[in] = out;
      pairs_[out] = in;
      if (byte_gap_.count() > 0) {
        const int one = 1;
        ::setsockopt(out, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        spaced_[out] = Clock::now();
      }
      return;
    }
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(front_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) return;
    const auto client = std::make_pair(from.sin_addr.s_addr, from.sin_port);
    auto it = by_client_.find(client);
    if (it == by_client_.end()) {
      const int out = towards_target();
      if (out < 0) return;
      it = by_client_.emplace(client, out).first;
      clients_[out] = from;
    }
    if (delay_.count() > 0) {
      held_.push_back({Clock::now() + delay_, it->second, std::vector<uint8_t>(buf.begin(), buf.begin() + n), false});
      return;
    }
    ::send(it->second, buf.data(), static_cast<size_t>(n), 0);
  }

  // Bytes one end of a TCP pair sent go to the other; when either ends, both do.
  void stream(int fd, std::vector<uint8_t>& buf) {
    auto it = pairs_.find(fd);
    if (it == pairs_.end()) return;  // closed earlier in this round
    const int other = it->second;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n > 0 && spaced_.count(other) > 0) {
      // Each byte due a gap after the one before it.
      Clock::time_point& due = spaced_[other];
      for (ssize_t i = 0; i < n; ++i) {
        due = std::max(due + byte_gap_, Clock::now());
        held_.push_back({due, other, std::vector<uint8_t>(1, buf[static_cast<size_t>(i)]), false});
      }
      return;
    }
    if (n > 0 && delay_.count() > 0) {
      held_.push_back({Clock::now() + delay_, other, std::vector<uint8_t>(buf.begin(), buf.begin() + n), false});
      return;
    }
    if (n > 0 && ::send(other, buf.data(), static_cast<size_t>(n), MSG_NOSIGNAL) == n) return;
    end_pair(fd);
  }
  void end_pair(int fd) {
    const int other = pairs_.at(fd);
    pairs_.erase(fd);
    pairs_.erase(other);
    spaced_.erase(fd);
    spaced_.erase(other);
    ::close(fd);
    ::close(other);
    // Their numbers may come back with the next connection.
    held_.erase(std::remove_if(held_.begin(), held_.end(), [&](const Held& h) { return h.to == fd || h.to == other; }),
                held_.end());
  }
  // Sends what was held for the delay.
  void pass_on_due() {
    while (!held_.empty() && held_.front().due <= Clock::now()) {
      Held h = std::move(held_.front());
      held_.pop_front();
      if (type_ == SOCK_DGRAM) {
        send_datagram(h.to, h.bytes.data(), h.bytes.size(), h.to_client);
        continue;
      }
      if (pairs_.count(h.to) == 0) continue;
      if (::send(h.to, h.bytes.data(), h.bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(h.bytes.size())) {
        end_pair(h.to);
      }
    }
  }

  void back_datagram(int fd, std::vector<uint8_t>& buf) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) return;
    if (delay_.count() > 0) {
      held_.push_back({Clock::now() + delay_, fd, std::vector<uint8_t>(buf.begin(), buf.begin() + n), true});
      return;
    }
    send_datagram(fd, buf.data(), static_cast<size_t>(n), true);
  }
  // A datagram on its way through the socket `fd` towards the target, or
  // back from it to the client that socket serves.
  void send_datagram(int fd, const uint8_t* data, size_t size, bool to_client) {
    if (!to_client) {
      ::send(fd, data, size, 0);
      return;
    }
    const sockaddr_in& to = clients_[fd];
    ::sendto(front_, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

  using Clock = std::chrono::steady_clock;
  // Bytes held for the delay, due in the order they came.
  struct Held {
    Clock::time_point due;
    int to;  // TCP: the socket to write; UDP: the socket towards the target
    std::vector<uint8_t> bytes;
    bool to_client = false;  // UDP: back to the client that `to` serves
  };

  const int type_;
  const std::string source_;
  const std::chrono::milliseconds delay_;
  const std::chrono::milliseconds byte_gap_;
  sockaddr_in target_{};
  int front_ = -1;  // clients talk to this one
  int port_ = 0;
  // Relay thread only, until it is joined:
  std::map<int, int> pairs_;                                  // TCP: each socket and its partner
  std::map<std::pair<uint32_t, uint16_t>, int> by_client_;    // UDP: the socket of each client
  std::map<int, sockaddr_in> clients_;                        // UDP: the client of each socket
  std::deque<Held> held_;                                     // with a delay or a byte gap
  std::map<int, Clock::time_point> spaced_;                   // byte gap: each target socket's last byte due
  std::atomic<bool> stop_{false};
  std::thread thread_;  // the relay loop; joined by the destructor
};

}  // namespace zenoh_test
