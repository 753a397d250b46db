/*
 * Wraps POSIX socket calls for the links: resolving a locator to addresses, sizing an address for
 * bind or connect, tying a socket to a device, and turning addresses into text, including the
 * source group a peer is counted under. socket_address reads one end of an fd and hands it to
 * address_text; describe_socket joins both ends. Failures return false with a message in the
 * optional why, or the text "?".
 */
#include "zenoh/link/socket_util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace zenoh::detail {

std::string errno_text(int e) { return std::strerror(e); }

bool resolve(const Locator& where, bool passive, int socktype, std::vector<sockaddr_storage>& out, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* res = nullptr;
  // The port goes in as a decimal service string; results are appended to out, and true means out
  // holds at least one address, old or new.
  int rc = getaddrinfo(where.host.c_str(), std::to_string(where.port).c_str(), &hints, &res);
  if (rc != 0) {
    if (why) *why = "cannot resolve '" + where.host + "': " + gai_strerror(rc);
    return false;
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.push_back(ss);
  }
  freeaddrinfo(res);
  return !out.empty();
}

socklen_t addr_len(const sockaddr_storage& ss) {
  // Any family other than AF_INET is given the IPv6 length.
  return ss.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

bool bind_to_interface(int fd, const std::string& iface, std::string* why) {
  if (iface.empty()) return true;
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.c_str(), static_cast<socklen_t>(iface.size())) != 0) {
    if (why) *why = "cannot bind the socket to interface '" + iface + "': " + errno_text(errno);
    return false;
  }
  return true;
}

std::string address_text(const sockaddr* sa, bool with_port) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (sa->sa_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return with_port ? std::string(host) + ":" + std::to_string(ntohs(a->sin_port)) : std::string(host);
  }
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return with_port ? "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port)) : std::string(host);
  }
  return "?";
}

std::string source_group(const std::string& host) {
  in6_addr a6{};
  // IPv4 text fails this parse and comes back as is, and so does an already grouped "x::/64",
  // which keeps a second grouping harmless.
  if (inet_pton(AF_INET6, host.c_str(), &a6) != 1) return host;
  char text[INET6_ADDRSTRLEN] = "?";
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    in_addr a4{};
    std::memcpy(&a4, &a6.s6_addr[12], sizeof a4);
    inet_ntop(AF_INET, &a4, text, sizeof text);
    return text;
  }
  // Zeroing the last 8 bytes keeps the /64 prefix: 2001:db8:1:2:a:b:c:d becomes 2001:db8:1:2::/64.
  std::memset(&a6.s6_addr[8], 0, 8);
  inet_ntop(AF_INET6, &a6, text, sizeof text);
  return std::string(text) + "/64";
}

std::string socket_address(int fd, bool remote, bool with_port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = remote ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                        : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // getpeername fails on an unconnected socket, giving "?".
  if (rc != 0) return "?";
  return address_text(reinterpret_cast<const sockaddr*>(&ss), with_port);
}

std::string peer_name(int fd) { return socket_address(fd, true); }

std::string describe_socket(const std::string& protocol, int fd) {
  return protocol + "/" + socket_address(fd, false) + " <-> " + socket_address(fd, true);
}

}  // namespace zenoh::detail
