/*
 * Builds the Fast DDS domain participants used by the middleware: DefaultNode carries an optional
 * shared-memory transport plus UDPv4, and RealtimeUdpNode carries UDPv4 alone with non-blocking
 * sends. Both start from one QoS with simple discovery, both endpoint-discovery pairs and 100
 * initial announcements. Whitelist entries may be IPv4 addresses or interface names; names are
 * resolved to their addresses before they reach the UDP descriptor. Each constructor calls
 * PauseMs(100) after creating its participant, and each destructor hands the participant back to
 * the factory.
 */
#include "middleware/nodes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>

#include "middleware/pause.h"

namespace tavrel {
namespace middleware2 {

namespace dds = eprosima::fastdds::dds;
namespace rtps = eprosima::fastdds::rtps;

namespace {

bool IsIpv4Address(const std::string& text) {
  in_addr addr{};
  return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

// Interface name -> its IPv4 addresses, in the order getifaddrs reports them.
std::vector<std::string> Ipv4AddressesOf(const std::string& name) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // When getifaddrs fails the result is empty, so TranslateInterfaceWhitelist keeps the name
  // unchanged.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    if (it->ifa_addr->sa_family != AF_INET) continue;
    // Every IPv4 address of a matching interface is collected, so an interface with two addresses
    // yields two entries.
    if (name != it->ifa_name) continue;
    char buf[INET_ADDRSTRLEN] = {0};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf)) != nullptr) out.emplace_back(buf);
  }
  freeifaddrs(list);
  return out;
}

dds::DomainParticipantQos BaseQos(const std::string& name) {
  dds::DomainParticipantQos qos;
  auto& builtin = qos.wire_protocol().builtin;
  builtin.discovery_config.discoveryProtocol = eprosima::fastrtps::rtps::DiscoveryProtocol_t::SIMPLE;
  builtin.discovery_config.use_SIMPLE_EndpointDiscoveryProtocol = true;
  builtin.discovery_config.m_simpleEDP.use_PublicationWriterANDSubscriptionReader = true;
  builtin.discovery_config.m_simpleEDP.use_PublicationReaderANDSubscriptionWriter = true;
  builtin.discovery_config.initial_announcements.count = 100;
  // With the builtin transports off, the participant uses only the descriptors pushed into
  // user_transports by the constructors.
  qos.transport().use_builtin_transports = false;
  qos.name(name);
  return qos;
}

std::shared_ptr<rtps::UDPv4TransportDescriptor> UdpDescriptor(
    const std::vector<std::string>& whitelist, bool non_blocking_send) {
  auto udp = std::make_shared<rtps::UDPv4TransportDescriptor>();
  for (const auto& entry : TranslateInterfaceWhitelist(whitelist)) {
    udp->interfaceWhiteList.push_back(entry);
  }
  // When the flag is false the field is left at the descriptor's default.
  if (non_blocking_send) udp->non_blocking_send = true;
  return udp;
}

dds::DomainParticipant* Create(uint32_t domain_id, const dds::DomainParticipantQos& qos) {
  dds::DomainParticipant* p =
      dds::DomainParticipantFactory::get_instance()->create_participant(domain_id, qos);
  // A refused participant surfaces as std::runtime_error from the node's constructor.
  if (p == nullptr) throw std::runtime_error("Failed to create DDS participant");
  return p;
}

}  // namespace

std::vector<std::string> TranslateInterfaceWhitelist(const std::vector<std::string>& whitelist) {
  std::vector<std::string> out;
  for (const auto& entry : whitelist) {
    if (IsIpv4Address(entry)) {
      out.push_back(entry);
      continue;
    }
    std::vector<std::string> addrs = Ipv4AddressesOf(entry);
    if (addrs.empty()) {
      out.push_back(entry);
      continue;
    }
    for (auto& a : addrs) out.push_back(std::move(a));
  }
  return out;
}

DefaultNode::DefaultNode(const std::string& name, uint32_t shm_segment_size, uint32_t domain_id,
                         const std::vector<std::string>& interface_whitelist) {
  dds::DomainParticipantQos qos = BaseQos(name);
  // A segment size of 0 leaves out the shared-memory transport, so the node talks over UDP only.
  if (shm_segment_size != 0) {
    auto shm = std::make_shared<rtps::SharedMemTransportDescriptor>();
    shm->segment_size(shm_segment_size);
    qos.transport().user_transports.push_back(shm);
  }
  qos.transport().user_transports.push_back(UdpDescriptor(interface_whitelist, false));
  participant = Create(domain_id, qos);
  PauseMs(100);
}

DefaultNode::~DefaultNode() {
  dds::DomainParticipantFactory::get_instance()->delete_participant(participant);
}

RealtimeUdpNode::RealtimeUdpNode(const std::string& name, uint32_t domain_id,
                                 const std::vector<std::string>& interface_whitelist) {
  dds::DomainParticipantQos qos = BaseQos(name);
  qos.transport().user_transports.push_back(UdpDescriptor(interface_whitelist, true));
  participant = Create(domain_id, qos);
  PauseMs(100);
}

RealtimeUdpNode::~RealtimeUdpNode() {
  dds::DomainParticipantFactory::get_instance()->delete_participant(participant);
}

}  // namespace middleware2
}  // namespace tavrel
