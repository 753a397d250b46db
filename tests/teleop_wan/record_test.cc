// The per-cycle record of a WAN pair: its bytes, the keys of a pair on each
// side, and the pair channel between two peer sessions on loopback.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

#include "common/expect.h"
#include "common/thread_allocations.h"
#include "common/wait.h"
#include "teleop_service/record_codec.h"
#include "teleop_service/support.h"
#include "teleop_service/teleop_session.h"
#include "teleop_wan/cart_teleop_data.h"
#include "teleop_wan/pair_channel.h"


namespace tavrel::qov_client {
namespace {

using tavrel::test::ExpectThrowText;
using tavrel::test::WaitFor;
using Bytes = std::vector<uint8_t>;

// Turns pairs of hex digits into bytes and skips any space between pairs, so "0a ff" gives {10,
// 255}. Each pair is read in base 16 with std::stoul.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A record with every field set, so the wire test can check each field after a round trip and the
// finiteness test can spoil one wrench value at a time from a known good record.
CartTeleopData LeaderSample() {
  CartTeleopData r;
  r.wrench = {1, 2, 3, 0.1, 0.2, 0.3};
  r.engaged = true;
  r.timestamp_ms = 1700000000000;
  r.issue_bits = 0x04;
  r.joint_mask = 0x40;
  r.version = "v1.6.3";
  return r;
}

TEST(CartTeleopRecord, SeventyBytesInWireOrder) {
  const Bytes expected = Hex(
      "06"
      "000000000000f03f 0000000000000040 0000000000000840"
      "9a9999999999b93f 9a9999999999c93f 333333333333d33f"
      "01"
      "0068e5cf8b010000"
      "04000000"
      "40"
      "06 76312e362e33");
  // Checks the hex literal itself first, so a typo in the expected string shows up here rather
  // than as a byte mismatch against the encoder.
  ASSERT_EQ(expected.size(), 70u);
  EXPECT_EQ(teleop_service::EncodeRecord(LeaderSample()).vector(), expected);

  // The reused-buffer form writes the same bytes, also over a longer record.
  zenoh::Bytes reused(Bytes(200, 0xAA));
  // The buffer starts as 200 bytes of 0xAA. Expecting exactly the 70 encoded bytes afterwards
  // shows that the reused buffer is cut to the record's length and keeps none of its old tail.
  teleop_service::EncodeRecordInto(LeaderSample(), reused);
  EXPECT_EQ(reused.vector(), expected);

  CartTeleopData back;
  ASSERT_TRUE(teleop_service::DecodeRecord(zenoh::Bytes(expected), back));
  EXPECT_EQ(back.wrench, LeaderSample().wrench);
  EXPECT_TRUE(back.engaged);
  EXPECT_EQ(back.timestamp_ms, 1700000000000);
  EXPECT_EQ(back.issue_bits, 0x04u);
  EXPECT_EQ(back.joint_mask, 0x40u);
  EXPECT_EQ(back.version, "v1.6.3");

  // A wrench of 5 or 7 values is another record, not this one.
  for (uint8_t count : {5, 7}) {
    Bytes b = expected;
    // The first byte is the wrench count. With 5 or 7 in its place, decoding must fail.
    b[0] = count;
    CartTeleopData out;
    // A value that decoding never writes. Finding it unchanged shows a rejected record leaves the
    // output untouched.
    out.version = "kept";
    EXPECT_FALSE(teleop_service::DecodeRecord(zenoh::Bytes(b), out)) << int(count);
    EXPECT_EQ(out.version, "kept");
  }
}

TEST(CartTeleopRecord, OnlyFiniteWrenchesAreUsable) {
  EXPECT_TRUE(PeerRecordUsable(LeaderSample()));
  // Each of NaN, +inf and -inf is put into each of the six wrench slots in turn, 18 records in
  // all, and every one must be unusable.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    for (size_t i = 0; i < 6; ++i) {
      CartTeleopData r = LeaderSample();
      r.wrench[i] = bad;
      EXPECT_FALSE(PeerRecordUsable(r)) << i << " " << bad;
    }
  }
}

TEST(PairChannelKeys, EachSidePublishesItsOwnDirection) {
  const PairChannelKeys leader = MakePairChannelKeys("Kappa4-123456", "Kappa4-654321", qov::WAN_TELEOP_LEADER);
  EXPECT_EQ(leader.publish, "tavrel_qov/Kappa4-123456-Kappa4-654321/leader_tx");
  EXPECT_EQ(leader.subscribe, "tavrel_qov/Kappa4-123456-Kappa4-654321/follower_tx");
  const PairChannelKeys follower = MakePairChannelKeys("Kappa4-123456", "Kappa4-654321", qov::WAN_TELEOP_FOLLOWER);
  // The follower's keys are the leader's with publish and subscribe swapped, so each side receives
  // only the other side's direction.
  EXPECT_EQ(follower.publish, leader.subscribe);
  EXPECT_EQ(follower.subscribe, leader.publish);

  // Sites that typed the separators differently still meet.
  EXPECT_EQ(MakePairChannelKeys("Kappa4_123456", "Kappa4-654321", qov::WAN_TELEOP_FOLLOWER).publish,
            follower.publish);
  // A second pair of one process has keys of its own.
  EXPECT_NE(MakePairChannelKeys("Kappa4-123456", "Kappa4-777777", qov::WAN_TELEOP_LEADER).publish, leader.publish);

  // A role cast from 7, UNKNOWN and LAN_TELEOP must each throw with the WAN class's message rather
  // than produce keys.
  for (qov::Role role : {qov::UNKNOWN, qov::LAN_TELEOP, static_cast<qov::Role>(7)}) {
    ExpectThrowText<std::invalid_argument>([&] { MakePairChannelKeys("Kappa4-1", "Kappa4-2", role); },
                                           "[tavrel::qov::TransparentCartesianTeleopWAN] Invalid role provided.");
  }
  // A serial can never bring a wildcard or a key level into the key.
  EXPECT_THROW(MakePairChannelKeys("Kappa4-1/**", "Kappa4-2", qov::WAN_TELEOP_LEADER), std::invalid_argument);
}

// Two peer sessions joined over loopback, as the two sites are.
class PairChannelLink : public ::testing::Test {
 protected:
  // The leader session listens on a free loopback port. The follower session is built from the
  // same settings with is_tcp_server false, so it connects to that port. Both are held in
  // heap-allocated shared_ptr holders that live for the whole suite.
  static void SetUpTestSuite() {
    teleop_service::NetworkCfgStd cfg;
    cfg.is_tcp_server = true;
    cfg.public_ipv4_address = "127.0.0.1";
    cfg.listening_port = wan_test::FreePort();
    leader_site_ = new std::shared_ptr<teleop_service::TeleopSession>(
        std::make_shared<teleop_service::TeleopSession>(cfg));
    cfg.is_tcp_server = false;
    follower_site_ = new std::shared_ptr<teleop_service::TeleopSession>(
        std::make_shared<teleop_service::TeleopSession>(cfg));
  }
  static void TearDownTestSuite() {
    // The follower session, the side that connects, is released before the listening leader
    // session.
    delete follower_site_;
    delete leader_site_;
  }
  // Channels are built on the zenoh session inside each TeleopSession, so every channel of one
  // site shares a single session.
  static std::shared_ptr<zenoh::Session> LeaderSite() { return (*leader_site_)->session; }
  static std::shared_ptr<zenoh::Session> FollowerSite() { return (*follower_site_)->session; }

  static std::shared_ptr<teleop_service::TeleopSession>* leader_site_;
  static std::shared_ptr<teleop_service::TeleopSession>* follower_site_;
};
std::shared_ptr<teleop_service::TeleopSession>* PairChannelLink::leader_site_ = nullptr;
std::shared_ptr<teleop_service::TeleopSession>* PairChannelLink::follower_site_ = nullptr;

TEST_F(PairChannelLink, RecordsCrossBothWaysAndPairsStayApart) {
  const std::string a_leader = "Kappa4-100", a_follower = "Kappa4-200", b_follower = "Kappa4-300";
  ZenohPairChannel leader_a(LeaderSite(), MakePairChannelKeys(a_leader, a_follower, qov::WAN_TELEOP_LEADER));
  // Same leader serial and same session as leader_a, but a different follower, so the keys differ.
  // The last check shows that nothing sent on pair a reaches it.
  ZenohPairChannel leader_b(LeaderSite(), MakePairChannelKeys(a_leader, b_follower, qov::WAN_TELEOP_LEADER));
  ZenohPairChannel follower_a(FollowerSite(), MakePairChannelKeys(a_leader, a_follower, qov::WAN_TELEOP_FOLLOWER));

  CartTeleopData out;
  CartTeleopData sent = LeaderSample();
  // Publishing is repeated inside the wait because records sent before the other session's
  // subscription is matched are lost. TakeLatest returns true once a record has arrived.
  ASSERT_TRUE(WaitFor([&] {
    leader_a.Publish(sent);
    return follower_a.TakeLatest(out);
  }));
  EXPECT_EQ(out.timestamp_ms, sent.timestamp_ms);
  EXPECT_TRUE(out.engaged);

  CartTeleopData back = LeaderSample();
  back.engaged = false;
  back.timestamp_ms = 42;
  ASSERT_TRUE(WaitFor([&] {
    follower_a.Publish(back);
    return leader_a.TakeLatest(out);
  }));
  EXPECT_EQ(out.timestamp_ms, 42);
  EXPECT_FALSE(out.engaged);
  // The other pair of the same session heard none of it.
  EXPECT_FALSE(leader_b.TakeLatest(out));
}

TEST_F(PairChannelLink, PublishingAndTakingAllocateNothingOnceWarm) {
  ZenohPairChannel leader(LeaderSite(), MakePairChannelKeys("Kappa4-400", "Kappa4-500", qov::WAN_TELEOP_LEADER));
  ZenohPairChannel follower(FollowerSite(),
                            MakePairChannelKeys("Kappa4-400", "Kappa4-500", qov::WAN_TELEOP_FOLLOWER));
  CartTeleopData record = LeaderSample();
  CartTeleopData out;
  // One exchange runs before counting, so any one-time setup of the channels is already done when
  // the counter is read.
  ASSERT_TRUE(WaitFor([&] {
    leader.Publish(record);
    return follower.TakeLatest(out);
  }));
  // Counts allocations on this thread only. 500 publish-and-take rounds with changing timestamps
  // must add none.
  const long before = test::ThreadAllocations();
  for (int i = 0; i < 500; ++i) {
    record.timestamp_ms = i;
    leader.Publish(record);
    follower.TakeLatest(out);
  }
  EXPECT_EQ(test::ThreadAllocations() - before, 0);
  // The counter itself works: a fresh encoding allocates its buffer.
  const long mid = test::ThreadAllocations();
  (void)teleop_service::EncodeRecord(record);
  // A fresh EncodeRecord must raise the count, so the zero above cannot come from a counter that
  // never moves.
  EXPECT_GT(test::ThreadAllocations(), mid);
}

}  // namespace
}  // namespace tavrel::qov_client
