// DDS participants of one robot link: a reliable one (requests, replies,
// event log) and a real-time one (heartbeat, states, motion commands, streams).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace eprosima {
namespace fastdds {
namespace dds {
class DomainParticipant;
}  // namespace dds
}  // namespace fastdds
}  // namespace eprosima

namespace tavrel {
namespace middleware2 {

// Turns a whitelist of interface names into the IPv4 addresses the UDP
// transport understands. An entry that already is an IPv4 address passes as it
// is; a name is replaced by every IPv4 address of that interface, in the
// system's order. A name with no IPv4 address stays as it is, so the transport
// drops it and (if nothing else is left) refuses all traffic rather than
// silently widening to every interface. An empty list stays empty (= all).
std::vector<std::string> TranslateInterfaceWhitelist(const std::vector<std::string>& whitelist);

class DefaultNode {
 public:
  // shm_segment_size 0 = no shared-memory transport.
  DefaultNode(const std::string& name, uint32_t shm_segment_size, uint32_t domain_id,
              const std::vector<std::string>& interface_whitelist);
  virtual ~DefaultNode();
  DefaultNode(const DefaultNode&) = delete;
  DefaultNode& operator=(const DefaultNode&) = delete;

  // Owned; endpoints made on it must be deleted before the node.
  eprosima::fastdds::dds::DomainParticipant* participant = nullptr;
};

class RealtimeUdpNode {
 public:
  RealtimeUdpNode(const std::string& name, uint32_t domain_id,
                  const std::vector<std::string>& interface_whitelist);
  virtual ~RealtimeUdpNode();
  RealtimeUdpNode(const RealtimeUdpNode&) = delete;
  RealtimeUdpNode& operator=(const RealtimeUdpNode&) = delete;

  eprosima::fastdds::dds::DomainParticipant* participant = nullptr;
};

}  // namespace middleware2
}  // namespace tavrel
