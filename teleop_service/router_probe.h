// Router probe: the candidate router that answers a ping fastest.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel::teleop_service {

// Pings every candidate's host once (once per interface when interfaces are
// given), one thread per candidate, and returns the candidate text with the
// shortest round trip. No candidate: "". One candidate: itself, unprobed.
// None answering: the first. An exception of a probe thread is raised once
// every started thread has ended.
std::string ProbeFastestRouter(const std::vector<std::string>& candidates, uint32_t timeout_ms,
                               const std::vector<std::string>& interfaces);

namespace detail {

// The host of a candidate: after the first "/", before the last ":".
std::string CandidateHost(const std::string& candidate);

// Wait seconds given to ping: timeout_ms rounded up to whole seconds, at least 1.
uint32_t PingWaitSeconds(uint32_t timeout_ms);

// Round trip to `host` in whole milliseconds from one run of the host's
// ping (found on PATH, started without a shell, LC_ALL=C), or -1: no
// answer, no time in the output, or a host or interface name that is not
// allowed (hosts: dotted IPv4 or a built-in router host). A ping still
// running `grace_ms` after its own wait is ended.
int64_t IcmpProbeRttMs(const std::string& host, uint32_t timeout_ms, const std::string& interface_name);
int64_t IcmpProbeRttMs(const std::string& host, uint32_t timeout_ms, const std::string& interface_name,
                       uint32_t grace_ms);

}  // namespace detail
}  // namespace tavrel::teleop_service
