// What a session keeps for its links, bounded: every limit on what other
// nodes can make it hold, in one place.
//
// Memory, measured on the router program (x86-64, glibc): a declaration a
// link makes with a short key (a subscriber, passed on to the other links)
// costs about 0.9 KB with its indexes, and each byte of a declared key is
// kept about four times (the link's table, what is announced, two indexes).
// The node's limits below therefore hold the router's declarations under
// about 240 MB + 4 x 32 MiB, whatever its clients declare: without them one
// link could make it keep 65536 declarations and 16 MiB of keys, and each
// of 128 links as much again. Ordinary use, thousands of declarations across
// a few clients, stays far below every limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zenoh::detail {

// Links and handshakes.
inline constexpr size_t kQueueCapacity = 256;       // batches Drop and Block messages wait behind, per link
inline constexpr size_t kMaxPendingAccepts = 32;    // handshakes in progress at once
inline constexpr size_t kMaxPendingPerAddress = 8;  // of them from one source address
inline constexpr size_t kMaxLinks = 128;            // open links; each costs two threads
// Open links and handshakes in progress from one source address (an IPv6
// /64): one address cannot take every link. Eight fit a site behind one NAT
// address with two processes of two robot pairs, a couple of tools and a
// client coming back before its old link has expired; filling the node
// takes sixteen addresses.
inline constexpr size_t kMaxLinksPerAddress = 8;

// What waits to be written to links (SendLimits in transport.h): queued
// batches, fragments and the batch being written, whatever the message
// (data, declarations, queries, replies), counted by the memory they hold.
// A link at its bound drops real-time (Drop) messages, makes a blocking
// sender wait (it is closed when it writes nothing for its stall time), and
// is closed when a declaration, query or reply comes (it does not read).
// 128 links of 8 MiB would make 1 GiB, so the node has its own bound:
// reached, it closes the lagging link that holds most (more than 512 KiB
// waiting; those lagging for the stall time first), never the link asking
// for room nor one that keeps its queue short. What waits in all stays within 64 MiB, and past it only
// by one link's bound while no other link lags (each then holds under
// 512 KiB), and by what closed links hold until their writers drop it (at
// once). Ordinary traffic stays far below: a 1 kHz stream of a few hundred
// bytes waits behind at most kQueueCapacity batches (about 100 KiB), and a
// reply of a few MiB fits with room to spare.
inline constexpr size_t kLinkQueueBytes = 8u << 20;
inline constexpr size_t kNodeQueueBytes = 64u << 20;
// The stall time: how long a full queue may go without a write. Short in a
// router, whose link threads pass on other links' traffic and must not wait
// long behind one link; in a client or peer the caller of a blocking put is
// the one waiting, as long as it always has.
inline constexpr auto kRouterQueueStall = std::chrono::milliseconds(1000);
inline constexpr auto kQueueStall = std::chrono::milliseconds(5000);

// Keys.
inline constexpr size_t kMaxKeyBytes = 0xffff;  // a key from a peer, as long as one suffix may be

// What other nodes make this one keep: declarations (key expression ids,
// subscribers, queryables and kept interests, each one entry), kept
// interests on their own, and the bytes of the keys they hold. A peer that
// goes past a limit of its link, of its source address or of the node is
// refused: its link is closed (CLOSE "invalid"), which frees all it declared,
// and the refusal is logged at most once a second.
struct DeclarationLimits {
  size_t declarations;
  size_t interests;
  size_t key_bytes;
};
// One link.
inline constexpr DeclarationLimits kLinkLimits{65536, 4096, 16u << 20};
// All links from one source address: more links do not buy more room.
inline constexpr DeclarationLimits kAddressLimits{65536, 8192, 16u << 20};
// The whole node: at least four addresses to fill it.
inline constexpr DeclarationLimits kNodeLimits{262144, 16384, 32u << 20};

// Glob chunks with text between two "$*" ("$*a$*", "a$*b$*c") in what links
// subscribe to or serve. A put's chunk finds every other shape by lookups
// on its own text; such a glob it can only narrow down to those that begin
// and end as the chunk does, and checks each in turn (about 45 ns each in
// the router, measured), at every chunk of the put when a "**" comes
// before it. The node's 64, all beginning and ending as every chunk of a
// six-chunk put does, add about 64 x 6 x 45 ns = 17 us to that put, about
// half of what routing a put costs the router and its two clients (about
// 30 us of processor time, measured). Each counts once however many keys
// share it; at least four addresses to fill the node.
inline constexpr size_t kLinkMiddleGlobs = 16;
inline constexpr size_t kAddressMiddleGlobs = 16;  // all links from one source address
inline constexpr size_t kNodeMiddleGlobs = 64;

// Queries.
inline constexpr uint64_t kDefaultQueryTimeoutMs = 10000;
inline constexpr auto kInitialFinalWait = std::chrono::milliseconds(500);

}  // namespace zenoh::detail
