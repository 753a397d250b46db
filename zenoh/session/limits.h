// What a session keeps for its links, bounded: every limit on what other
// nodes can make it hold, in one place.
//
// Memory, measured on the router program (x86-64, glibc) with keys that all
// differ: a declaration a link makes (a subscriber, passed on to the other
// links) costs about 340 bytes, each chunk of its key about 530 more (a node
// in two key indexes) and each byte of its key about 5 more (kept four
// times). A key of many short chunks thus costs far more than its bytes
// (unbounded, one-letter chunks made a byte of key cost 260 bytes), so the
// chunks are bounded on their own, counted as the nodes a link's keys hold
// in its indexes (shared beginnings once). With the node's limits below its
// declarations take at most about
//   65536 x 340 + 131072 x 530 + 8 MiB x 5 = 21 + 66 + 40, about 127 MiB
// (measured: 125 MiB, keys of two 63-byte chunks filling every limit at
// once). Ordinary use, thousands of declarations across a few clients,
// stays far below every limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace zenoh::detail {

// Links and handshakes.
inline constexpr size_t kQueueCapacity = 256;       // batches Drop and Block messages wait behind, per link
// tcp/ and tls/ connections between their accept and their link. Each
// first waits for its first whole message (a whole ClientHello on tls/, a
// whole valid InitSyn batch on tcp/), holding its socket and a place in a
// list, no thread and no buffer (its bytes stay in the socket until they
// make the message; bytes that do not count for nothing): at most
// kMaxWaiting wait at once, or a quarter of the process's open files limit
// if that is less (at least kMinWaiting). When they are all taken, the one
// that waited longest gives way: a client says its first message within a
// round trip of its connection, while a flood that never does turns that
// many over in seconds at a thousand connections a second.
inline constexpr size_t kMaxWaiting = 4096;
inline constexpr size_t kMinWaiting = 16;
// Past its first message a connection takes one of kMaxHandshakes slots (a
// quarter of the open files limit if that is less, at least kMinWaiting),
// its handshake driven by events on the runtime's handshake thread (no
// thread of its own). When they are full the one that went longest without
// a step further (a TLS handshake message either way, a valid InitSyn)
// gives way, from the addresses in the highest of HandshakeRate's tiers
// (HandshakeRate::give_way). A flood whose every connection says its first
// message and stalls must turn all of them over within a client's round
// trip to push it out, and those that stalled (500 ms) go first: at a
// thousand connections a second that holds for clients up to about
// half a second away.
inline constexpr size_t kMaxHandshakes = 1024;
// tls/ handshakes' expensive steps (a ClientHello's key exchange and
// signature, a client certificate's check) run on a thread per processor
// the process may use (none on one), at most this many, beside the accept
// thread: an RSA signature costs milliseconds, and one thread would cap
// every handshake at one processor. Each session that listens on tcp/ or
// tls/ has an accept thread and these threads of its own.
inline constexpr size_t kMaxHandshakeThreads = 16;
// A refused tls/ client's alert goes out before the socket closes, and what
// the client still sends is read out first (a close with bytes unread sends
// a reset, which can overtake the alert): at most this many bytes, this
// long, in this many reads (each a wake-up of the accept thread), this many
// connections at once (past it the oldest closes). Those
// read out hold descriptors only in the room handshakes leave (their
// count and the handshakes' within kMaxHandshakes or its share of the open
// files) and give way first: to a handshake that needs the place, and
// when the process runs out of descriptors.
inline constexpr size_t kDrainBytes = 64 * 1024;
inline constexpr size_t kDrainReads = 64;  // a last flight of 64 KiB in segments of 1 KiB
inline constexpr int kDrainMs = 2000;
inline constexpr size_t kMaxDraining = 256;
// What one connection may make the router read before its link (reads,
// bytes, TLS records, a plaintext handshake message's size, a client's
// certificate chain) is bounded in the link layer: ReadBudget, link.h.
// TLS messages of its own (key updates) a tls/ peer may send in its
// INIT/OPEN exchange: a client sends none, each costs the accept thread a
// key's update, and one that asks for an answer makes the router write.
inline constexpr uint64_t kMaxHandshakeTlsMessages = 8;
// quic/ links come with their QUIC handshake done (the listener bounds
// those, quic_endpoint.h); their INIT/OPEN exchange runs on a thread each,
// kMaxThreadedHandshakes at once, chosen as above when full.
inline constexpr size_t kMaxThreadedHandshakes = 32;
// Handshakes from one source address, waiting or in progress, on every
// listener together: each may become one of its links (kMaxLinksPerAddress).
inline constexpr size_t kMaxPendingPerAddress = 8;
// quic/ links' INIT/OPEN exchanges given up to make room end within a
// moment, but on a busy machine a flood evicts them faster than their
// threads get to run. They do not count toward kMaxThreadedHandshakes, so
// no newcomer is refused for them, and are bounded on their own so their
// threads cannot pile up: with kMaxEndingAccepts still ending, a newcomer
// that would evict another is refused, unless its source group has none in
// progress and is a quiet client (HandshakeRate::quiet), which may take one
// of kQuietEndingReserve more. At most 32 + 64 + 16 handshake threads at
// once.
inline constexpr size_t kMaxEndingAccepts = 64;
inline constexpr size_t kQuietEndingReserve = 16;
// A listening runtime raises the process's soft limit on open files to
// this, where the hard limit allows: room for kMaxWaiting connections
// waiting, kMaxHandshakes in progress, a quic/ listener's connections and
// the links.
inline constexpr size_t kWantedOpenFiles = 16384;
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

// Messages that arrive in fragments, held until their last fragment: one
// at most per channel of a link, of at most kMaxReassembly bytes (a larger
// one is discarded), and kNodeReassemblyBytes for all links together
// (ReassemblyBudget in transport.h). Reached, the link holding the most is
// closed when it holds more than the link asking would, else the asking
// link's message is discarded. A finished or discarded message gives back
// its buffer when it held more than 64 KiB. With the bounds above and
// below, the router program stays under 300 MB (measured: 109 MB with
// every link sending never-finished messages of nearly 1 MiB on both
// channels).
inline constexpr size_t kMaxReassembly = 1u << 20;
inline constexpr size_t kNodeReassemblyBytes = 32u << 20;
inline constexpr size_t kReassemblyKept = 64u << 10;

// Keys.
inline constexpr size_t kMaxKeyBytes = 0xffff;  // a key from a peer, as long as one suffix may be

// What other nodes make this one keep: declarations (key expression ids,
// subscribers, queryables and kept interests, each one entry), kept
// interests on their own, and the bytes and chunks of the keys they hold. A
// peer that goes past a limit of its link or of its source address is
// refused: its link is closed (CLOSE "invalid"), which frees all it declared.
// When the node is full, the links of the source address (or the link of
// unknown source) holding the most of what ran out are closed instead (CLOSE
// "max sessions") to make room, unless the peer asking holds as much
// itself, when it is the one refused. Flooders filling it again close each
// other in turn; as a full node has at most kMaxLinks holders, one of them
// holds at least a 128th of the limit, so a client holding less than that
// (512 declarations, 128 interests, 64 KiB of keys, 1024 chunks) is never
// the one to go. Each refusal or eviction is logged at most once a second.
struct DeclarationLimits {
  size_t declarations;
  size_t interests;
  size_t key_bytes;
  size_t key_chunks;
  size_t middle_globs;  // in a router; see below
};
// The whole node: the memory bound above, and the globs below.
inline constexpr DeclarationLimits kNodeLimits{65536, 16384, 8u << 20, 131072, 64};
// All links from one source address: more links do not buy more room, and
// every limit takes at least four addresses to fill the node.
inline constexpr size_t kAddressesToFillNode = 4;
inline constexpr DeclarationLimits kAddressLimits{
    kNodeLimits.declarations / kAddressesToFillNode, kNodeLimits.interests / kAddressesToFillNode,
    kNodeLimits.key_bytes / kAddressesToFillNode, kNodeLimits.key_chunks / kAddressesToFillNode,
    kNodeLimits.middle_globs / kAddressesToFillNode};
// One link: as much as its address.
inline constexpr DeclarationLimits kLinkLimits = kAddressLimits;

// Glob chunks with text between two "$*" ("$*a$*", "a$*b$*c") in what links
// subscribe to or serve, counted in a router only (a client or peer holds
// what its router passes on and must not drop its link for it). A put's
// chunk finds every other shape by lookups on its own text; such a glob it
// can only narrow down to those that begin and end as the chunk does, and
// checks each in turn (about 45 ns each in the router, measured), at every
// chunk of the put when a "**" comes before it. The node's 64, all
// beginning and ending as every chunk of a six-chunk put does, add about
// 64 x 6 x 45 ns = 17 us to that put, about half of what routing a put
// costs the router and its two clients (about 30 us of processor time,
// measured). Each counts once however many keys share it; a link and an
// address hold at most 16, so at least four addresses fill the node, and a
// full node makes room as for the limits above.
inline constexpr size_t kLinkMiddleGlobs = kLinkLimits.middle_globs;
inline constexpr size_t kAddressMiddleGlobs = kAddressLimits.middle_globs;
inline constexpr size_t kNodeMiddleGlobs = kNodeLimits.middle_globs;

// Queries.
inline constexpr uint64_t kDefaultQueryTimeoutMs = 10000;
inline constexpr auto kInitialFinalWait = std::chrono::milliseconds(500);

}  // namespace zenoh::detail
