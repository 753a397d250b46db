// Traffic between this test process and a zenoh_test_peer child, for the
// session tests over every link protocol.
#pragma once

#include <gtest/gtest.h>
#include <zenoh.hxx>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "zenoh/test_support.h"

namespace zenoh_test {

// A 70-byte record whose first 4 bytes are its sequence number.
inline std::vector<uint8_t> record(uint32_t seq) {
  std::vector<uint8_t> p(70, 0xCD);
  std::memcpy(p.data(), &seq, 4);
  return p;
}

// Publishes on `probe` until the child has seen one sample there, which proves
// that every subscriber it declared before the probe is known here: data goes
// to a peer only for subscribers it declared, and a link's declarations are
// handled in the order they were sent.
inline bool sync_on_probe(zenoh::Session& s, PeerProcess& child, const std::string& probe) {
  auto pub = s.declare_publisher(zenoh::KeyExpr(probe));
  return wait_for(
      [&] {
        pub.put(zenoh::Bytes(record(0)));
        return parse_stats(child.ask("stats " + probe, "stats")).count > 0;
      },
      5000);
}

// Written by a subscriber's callback, read by the test, under m.
struct Received {
  std::mutex m;
  std::vector<uint32_t> seqs;
  size_t size() {
    std::lock_guard<std::mutex> lk(m);
    return seqs.size();
  }
};

// The sequence numbers a stream from 0 skipped, as ranges ("0-3,17"), the
// first eight of them; r.m held.
inline std::string skipped_ranges_locked(const Received& r) {
  std::string t;
  int shown = 0;
  int64_t expected = 0;
  for (uint32_t seq : r.seqs) {
    if (seq > expected && shown++ < 8) {
      t += (t.empty() ? "" : ",") + std::to_string(expected) +
           (seq - 1 == expected ? std::string() : "-" + std::to_string(seq - 1));
    }
    expected = std::max<int64_t>(expected, int64_t{seq} + 1);
  }
  return t.empty() ? "none" : t;
}
inline std::string skipped_ranges(Received& r) {
  std::lock_guard<std::mutex> lk(r.m);
  return skipped_ranges_locked(r);
}

// Over one link: 1000 records at 1 kHz from here to the child, reliable
// (blocking) on test/rel and best effort (real-time, express, dropping) on
// test/be, while the child sends 1000 towards us on test/up. Every record
// arrives, in order, both ways.
inline void exchange_at_1khz(zenoh::Session& session, PeerProcess& child) {
  Received up;
  auto sub = session.declare_subscriber(
      zenoh::KeyExpr("test/up"),
      [&](const zenoh::Sample& s) {
        uint32_t seq;
        std::memcpy(&seq, s.get_payload().data(), 4);
        std::lock_guard<std::mutex> lk(up.m);
        up.seqs.push_back(seq);
      },
      zenoh::closures::none);

  ASSERT_EQ(child.ask("sub test/rel", "ok"), "ok sub");
  ASSERT_EQ(child.ask("sub test/be", "ok"), "ok sub");
  ASSERT_EQ(child.ask("sub test/probe", "ok"), "ok sub");
  ASSERT_TRUE(sync_on_probe(session, child, "test/probe"));

  zenoh::Session::PublisherOptions rel;
  rel.congestion_control = zenoh::Z_CONGESTION_CONTROL_BLOCK;
  rel.reliability = zenoh::Z_RELIABILITY_RELIABLE;
  rel.encoding = zenoh::Encoding("zenoh/serialized");
  auto pub_rel = session.declare_publisher(zenoh::KeyExpr("test/rel"), std::move(rel));
  zenoh::Session::PublisherOptions be;
  be.congestion_control = zenoh::Z_CONGESTION_CONTROL_DROP;
  be.priority = zenoh::Z_PRIORITY_REAL_TIME;
  be.is_express = true;
  be.reliability = zenoh::Z_RELIABILITY_BEST_EFFORT;
  auto pub_be = session.declare_publisher(zenoh::KeyExpr("test/be"), std::move(be));

  // The child publishes towards us at the same time.
  child.send("pub test/up 1000 1000 besteffort drop");
  auto next = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < 1000; ++i) {
    pub_rel.put(zenoh::Bytes(record(i)));
    pub_be.put(zenoh::Bytes(record(i)));
    next += std::chrono::milliseconds(1);
    std::this_thread::sleep_until(next);
  }
  ASSERT_EQ(child.expect("ok pub"), "ok pub");
  for (const char* key : {"test/rel", "test/be"}) {
    Stats st;
    // Each stream is looked at even when the other fell short: which of its
    // records went missing tells where they were lost.
    const bool all = wait_for(
        [&] { return (st = parse_stats(child.ask(std::string("stats ") + key, "stats"))).count >= 1000; },
        kEventWaitMs);
    EXPECT_TRUE(all) << key << " got " << st.count << ", missing " << st.missing << " (" << st.line << ")";
    if (!all) continue;
    EXPECT_EQ(st.count, 1000u) << st.line;
    EXPECT_EQ(st.missing, 0u) << st.line;
    EXPECT_EQ(st.reordered, 0u) << st.line;
    EXPECT_EQ(st.last_size, 70u) << st.line;
  }
  ASSERT_TRUE(wait_for([&] { return up.size() >= 1000; }, kEventWaitMs))
      << "test/up got " << up.size() << ", skipped " << skipped_ranges(up);
  std::lock_guard<std::mutex> lk(up.m);
  for (uint32_t i = 0; i < up.seqs.size(); ++i) ASSERT_EQ(up.seqs[i], i) << "skipped " << skipped_ranges_locked(up);
}

}  // namespace zenoh_test
