// A UDP relay on 127.0.0.1 between one client and a target port, which a
// test can make lossy (every Nth datagram dropped, both ways), slow (every
// datagram held a while, both ways) or silent (every datagram dropped) to
// play a poor or distant path or a peer that vanished without a word, or
// which slips datagrams of its own to the client, from the target's side,
// ahead of the target's next one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace zenoh_test {

class UdpRelay {
 public:
  explicit UdpRelay(int target_port) {
    front_ = bound_socket();
    back_ = bound_socket();
    target_.sin_family = AF_INET;
    target_.sin_port = htons(static_cast<uint16_t>(target_port));
    target_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~UdpRelay() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  int port() const { return port_; }
  void set_silent(bool on) { silent_ = on; }
  void drop_every(int n) { drop_every_ = n; }
  // Each datagram, either way, goes on this long after it came.
  void delay(std::chrono::milliseconds d) { delay_ms_ = static_cast<int>(d.count()); }
  uint64_t relayed() const { return relayed_; }
  // Sent to the client just before the next datagram from the target.
  void inject_before_next_reply(std::vector<std::vector<uint8_t>> datagrams) {
    std::lock_guard<std::mutex> lk(inject_mu_);
    for (auto& d : datagrams) to_inject_.push_back(std::move(d));
  }
  uint64_t injected() const { return injected_; }

 private:
  static int bound_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  // A datagram waiting out the delay.
  struct Held {
    std::chrono::steady_clock::time_point due;
    bool to_target;
    std::vector<uint8_t> bytes;
  };

  void run() {
    uint8_t buf[65536];
    sockaddr_in client{};
    bool have_client = false;
    std::deque<Held> held;  // in arrival order, so in order of `due` too
    auto pass = [&](bool to_target, const uint8_t* data, size_t n) {
      if (to_target) {
        ::sendto(back_, data, n, 0, reinterpret_cast<sockaddr*>(&target_), sizeof target_);
      } else {
        ::sendto(front_, data, n, 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
      }
      ++relayed_;
    };
    auto forward = [&](bool to_target, const uint8_t* data, size_t n) {
      int delay = delay_ms_;
      if (delay <= 0 && held.empty()) return pass(to_target, data, n);
      held.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delay), to_target,
                      std::vector<uint8_t>(data, data + n)});
    };
    while (!stop_) {
      auto now = std::chrono::steady_clock::now();
      while (!held.empty() && held.front().due <= now) {
        pass(held.front().to_target, held.front().bytes.data(), held.front().bytes.size());
        held.pop_front();
      }
      int wait_ms = 50;
      if (!held.empty()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - now).count();
        wait_ms = static_cast<int>(std::clamp<long>(left + 1, 1, 50));
      }
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, wait_ms) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0 && !silent_ && !drop_now()) {
          client = from;
          have_client = true;
          forward(true, buf, static_cast<size_t>(n));
        }
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = ::recv(back_, buf, sizeof buf, 0);
        if (n > 0 && !silent_ && have_client && !drop_now()) {
          std::vector<std::vector<uint8_t>> extra;
          {
            std::lock_guard<std::mutex> lk(inject_mu_);
            extra.swap(to_inject_);
          }
          for (const auto& d : extra) {
            ::sendto(front_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
            ++injected_;
          }
          forward(false, buf, static_cast<size_t>(n));
        }
      }
    }
  }

  bool drop_now() {
    int n = drop_every_;
    return n > 0 && ++seen_ % static_cast<uint64_t>(n) == 0;
  }

  int front_ = -1;  // the client talks to this one
  int back_ = -1;   // this one talks to the target
  sockaddr_in target_{};
  int port_ = 0;
  std::atomic<bool> silent_{false};
  std::atomic<int> drop_every_{0};
  std::atomic<int> delay_ms_{0};
  uint64_t seen_ = 0;  // relay thread only
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> relayed_{0};
  std::atomic<uint64_t> injected_{0};
  std::mutex inject_mu_;                         // guards to_inject_
  std::vector<std::vector<uint8_t>> to_inject_;  // written by the test, sent by the relay thread
  std::thread thread_;  // the relay loop; joined by the destructor
};

}  // namespace zenoh_test
