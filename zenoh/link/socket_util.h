// Socket helpers shared by the stream and QUIC links.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

#include "zenoh/link/locator.h"

namespace zenoh::detail {

std::string errno_text(int e);

// Resolves host:port to socket addresses of the given type (SOCK_STREAM or
// SOCK_DGRAM); numeric hosts need no lookup.
bool resolve(const Locator& where, bool passive, int socktype, std::vector<sockaddr_storage>& out, std::string* why);

socklen_t addr_len(const sockaddr_storage& ss);

// SO_BINDTODEVICE for "#iface=NAME"; nothing when iface is empty.
bool bind_to_interface(int fd, const std::string& iface, std::string* why);

// "1.2.3.4:5" or "[::1]:5"; without the port "1.2.3.4" or "::1".
std::string address_text(const sockaddr* sa, bool with_port = true);

// "host:port" of one end of a socket (the remote one, or the local one);
// "?" when it has none.
std::string socket_address(int fd, bool remote, bool with_port = true);
std::string peer_name(int fd);
// Both ends, the local one first ("tcp/<local> <-> <remote>"): the same
// form on the side that connected and on the side that accepted.
std::string describe_socket(const std::string& protocol, int fd);

// The source a per-source limit counts a peer under, from its address text
// (without the port): an IPv4 address on its own; an IPv6 address by its
// /64, as "2001:db8:1:2::/64", because one holder of a /64 can send from
// practically any address in it; an IPv4-mapped IPv6 address as the IPv4
// address it carries. Text that is no address comes back unchanged, so the
// grouping may be applied twice.
std::string source_group(const std::string& host);

}  // namespace zenoh::detail
