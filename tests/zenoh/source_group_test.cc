// Per-source limits count a peer under its source group: one holder of an
// IPv6 /64 can send from any address in it, so those addresses must count as
// one, while distinct IPv4 addresses stay distinct.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zenoh/link/socket_util.h"

namespace {

using zenoh::detail::source_group;

TEST(ZenohSourceGroup, GroupsIpv6ByItsSlash64AndKeepsIpv4Whole) {
  struct Case {
    const char* what;
    std::string host;
    std::string group;
  };
  const std::vector<Case> cases = {
      {"IPv4 on its own", "127.0.0.2", "127.0.0.2"},
      {"another IPv4 of the same /24 is another source", "127.0.0.3", "127.0.0.3"},
      {"IPv6 loopback", "::1", "::/64"},
      {"IPv6 interface bits dropped", "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"same /64, other interface bits", "2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"next /64 is another source", "2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"link-local", "fe80::1234:5678", "fe80::/64"},
      {"IPv4-mapped IPv6 counts as its IPv4 address", "::ffff:192.0.2.7", "192.0.2.7"},
      {"a group again is unchanged", "2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"no address at all is unchanged", "?", "?"},
      {"empty is unchanged", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(source_group(c.host), c.group) << c.what << ": " << c.host;
}

}  // namespace
