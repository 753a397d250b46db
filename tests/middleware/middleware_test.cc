// Participants, interface whitelists, QoS profiles and the endpoint templates.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fastdds/dds/core/status/PublicationMatchedStatus.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/rtps/transport/shared_mem/SharedMemTransportDescriptor.h>

#include "common/wait.h"
#include "middleware/nodes.h"
#include "middleware/publisher.h"
#include "middleware/qos.h"
#include "middleware/subscriber.h"
#include "msgs/mox_msgs/msg/RealtimeStatesPubSubTypes.h"
#include "msgs/std_msgs/msg/BoolPubSubTypes.h"

namespace tavrel {
namespace middleware2 {
namespace {

namespace dds = eprosima::fastdds::dds;
using namespace std::chrono_literals;

TEST(MiddlewareWhitelist, NamesBecomeTheirIpv4Addresses) {
  struct Case {
    std::string what;
    std::vector<std::string> in, out;
  };
  const std::vector<Case> cases = {
      {"empty means every interface", {}, {}},
      {"an interface name", {"lo"}, {"127.0.0.1"}},
      {"an address passes unchanged", {"10.1.2.3"}, {"10.1.2.3"}},
      {"order is kept", {"10.1.2.3", "lo"}, {"10.1.2.3", "127.0.0.1"}},
      // The transport drops what is not an address; nothing left means no traffic, never all interfaces.
      {"an unknown name stays for the transport to drop", {"no_such_if0"}, {"no_such_if0"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TranslateInterfaceWhitelist(c.in), c.out) << c.what;
  }
}

// The second DefaultNode argument is a shared-memory segment size: 0 gives one UDP transport,
// while 1 << 20 adds a shared-memory transport of that size ahead of it. Every node here is on
// domain 10.
TEST(MiddlewareParticipants, CarryTheirNameDiscoverySettingsAndWhitelistedUdpTransport) {
  DefaultNode reliable("tavrel_mox_default_node", 0, 10, {"lo"});
  RealtimeUdpNode realtime("tavrel_mox_rt_udp_node", 10, {"lo"});
  DefaultNode with_shm("shm_node", 1 << 20, 10, {});
  struct Case {
    std::string what;
    dds::DomainParticipant* p;
    std::string name;
    size_t transports;
    bool non_blocking;
    std::vector<std::string> whitelist;
  };
  const std::vector<Case> cases = {
      {"reliable", reliable.participant, "tavrel_mox_default_node", 1, false, {"127.0.0.1"}},
      {"real-time", realtime.participant, "tavrel_mox_rt_udp_node", 1, true, {"127.0.0.1"}},
      {"shared memory first", with_shm.participant, "shm_node", 2, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NE(c.p, nullptr);
    EXPECT_EQ(c.p->get_domain_id(), 10u);
    const auto qos = c.p->get_qos();
    EXPECT_EQ(std::string(qos.name().c_str()), c.name);
    // With the built-in transports off, only the user transports listed below carry traffic.
    EXPECT_FALSE(qos.transport().use_builtin_transports);
    EXPECT_EQ(qos.wire_protocol().builtin.discovery_config.initial_announcements.count, 100u);
    ASSERT_EQ(qos.transport().user_transports.size(), c.transports);
    // UDP is always the last transport. With shared memory it comes second, which is why it is
    // taken from back().
    auto udp = std::dynamic_pointer_cast<eprosima::fastdds::rtps::UDPv4TransportDescriptor>(
        qos.transport().user_transports.back());
    ASSERT_TRUE(udp);
    // Only the real-time participant sends without blocking.
    EXPECT_EQ(udp->non_blocking_send, c.non_blocking);
    // "lo" arrives as 127.0.0.1. An empty whitelist stays empty.
    EXPECT_EQ(udp->interfaceWhiteList, c.whitelist);
  }
  auto shm = std::dynamic_pointer_cast<eprosima::fastdds::rtps::SharedMemTransportDescriptor>(
      with_shm.participant->get_qos().transport().user_transports.front());
  ASSERT_TRUE(shm);
  EXPECT_EQ(shm->segment_size(), 1u << 20);
}

// The default profile clamps depth to at least 1 and sets max_samples to ten times it. For
// example, depth 10 gives max_samples 100 and 10 per instance, while depth 0 or -3 both become
// depth 1 with max_samples 10.
TEST(MiddlewareQos, DefaultProfileDepth) {
  struct Case {
    int depth;
    int32_t d;
  };
  // Each case pairs the depth passed in with the depth the profile should apply.
  for (const Case c : {Case{10, 10}, Case{1, 1}, Case{0, 1}, Case{-3, 1}}) {
    SCOPED_TRACE(c.depth);
    dds::DataWriterQos w;
    dds::DataReaderQos r;
    ApplyDefaultProfile(w, c.depth);
    ApplyDefaultProfile(r, c.depth);
    EXPECT_EQ(w.reliability().kind, dds::RELIABLE_RELIABILITY_QOS);
    EXPECT_EQ(r.reliability().kind, dds::RELIABLE_RELIABILITY_QOS);
    EXPECT_EQ(w.publish_mode().kind, dds::ASYNCHRONOUS_PUBLISH_MODE);
    for (const auto* rl : {&w.resource_limits(), &r.resource_limits()}) {
      EXPECT_EQ(rl->max_samples, 10 * c.d);
      EXPECT_EQ(rl->max_samples_per_instance, c.d);
      EXPECT_EQ(rl->allocated_samples, c.d);
      EXPECT_EQ(rl->extra_samples, 1);
    }
    EXPECT_EQ(w.history().depth, c.d);
    EXPECT_EQ(r.history().depth, c.d);
    EXPECT_EQ(w.history().kind, dds::KEEP_LAST_HISTORY_QOS);
    EXPECT_EQ(w.durability().kind, dds::VOLATILE_DURABILITY_QOS);
    EXPECT_EQ(r.durability().kind, dds::VOLATILE_DURABILITY_QOS);
    EXPECT_EQ(w.endpoint().history_memory_policy, eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE);
    EXPECT_EQ(w.data_sharing().kind(), dds::OFF);
    EXPECT_EQ(r.data_sharing().kind(), dds::OFF);
    EXPECT_EQ(w.reliability().max_blocking_time, dds::DataWriterQos().reliability().max_blocking_time)
        << "the default profile keeps the library's blocking time";
  }
}

// The flag only chooses synchronous or asynchronous publishing. Every other setting is the same
// either way: best effort, a 50 µs blocking time, depth 1 and max_samples 10.
TEST(MiddlewareQos, RealtimeProfile) {
  for (bool sync : {true, false}) {
    dds::DataWriterQos w;
    ApplyRealtimeProfile(w, sync);
    EXPECT_EQ(w.publish_mode().kind, sync ? dds::SYNCHRONOUS_PUBLISH_MODE : dds::ASYNCHRONOUS_PUBLISH_MODE);
    EXPECT_EQ(w.reliability().kind, dds::BEST_EFFORT_RELIABILITY_QOS);
    EXPECT_EQ(w.reliability().max_blocking_time.seconds, 0);
    EXPECT_EQ(w.reliability().max_blocking_time.nanosec, 50000u);
    EXPECT_EQ(w.history().depth, 1);
    EXPECT_EQ(w.resource_limits().max_samples, 10);
    EXPECT_EQ(w.resource_limits().max_samples_per_instance, 1);
    EXPECT_EQ(w.resource_limits().allocated_samples, 1);
    EXPECT_EQ(w.resource_limits().extra_samples, 1);
    EXPECT_EQ(w.data_sharing().kind(), dds::OFF);
  }
  dds::DataReaderQos r;
  // The reader overload takes no publish-mode flag.
  ApplyRealtimeProfile(r);
  EXPECT_EQ(r.reliability().kind, dds::BEST_EFFORT_RELIABILITY_QOS);
  EXPECT_EQ(r.history().depth, 1);
  EXPECT_EQ(r.endpoint().history_memory_policy, eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE);
}

// One participant is shared by the endpoint tests. Each test then adds its own participants where
// a reader needs one.
class MiddlewareEndpoints : public ::testing::Test {
 protected:
  // Made by the first test inside SetUp: a failure there fails the test
  // rather than skipping the suite.
  void SetUp() override {
    // If construction throws, node_ stays null, so the next test's SetUp tries again and each
    // test's own ASSERT_NE fails rather than using a null node.
    if (node_ == nullptr) {
      ASSERT_NO_THROW(node_ = new DefaultNode("endpoint_test_node", 0, 10, {"lo"}));
    }
  }
  static void TearDownTestSuite() {
    delete node_;
    node_ = nullptr;
  }
  // A topic of this process only.
  static std::string Topic(const std::string& tag) {
    // The process id in the name keeps test processes that run at the same time on domain 10 off
    // each other's topics.
    return "endpoint_test/" + tag + "/" + std::to_string(static_cast<long>(getpid()));
  }
  static DefaultNode* node_;
};
DefaultNode* MiddlewareEndpoints::node_ = nullptr;

// A null message is reported before a zero filtering factor; the second case has both and gets the
// null text. A null message throws std::invalid_argument, and a zero factor throws
// std::out_of_range.
TEST_F(MiddlewareEndpoints, SubscriberRefusesBadArgumentsWithTheirTexts) {
  ASSERT_NE(node_, nullptr);
  std_msgs::msg::Bool msg;
  struct Case {
    std_msgs::msg::Bool* message;
    unsigned factor;
    std::string text;
  };
  for (const auto& c : {Case{nullptr, 1, "Input param <message> is nullptr"},
                        Case{nullptr, 0, "Input param <message> is nullptr"},
                        Case{&msg, 0, "Input param <filtering_factor> must be positive"}}) {
    try {
      // The constructor checks its arguments itself, so it throws before any profile operation is
      // reached.
      FastDDSSubscriber<std_msgs::msg::BoolPubSubType> sub(node_->participant, "x", nullptr, c.message, c.factor);
      FAIL() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
      if (c.message == nullptr) {
        EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&e), nullptr);
      } else {
        EXPECT_NE(dynamic_cast<const std::out_of_range*>(&e), nullptr);
      }
    }
  }
}

// With filtering factor 3, nine samples call the callback three times, after the 3rd, 6th and 9th
// samples, while every sample is still taken.
TEST_F(MiddlewareEndpoints, ListenerTakesEverySampleAndCallsBackOnEveryNth) {
  ASSERT_NE(node_, nullptr);
  const std::string topic = Topic("filter");
  FastDDSPublisher<std_msgs::msg::BoolPubSubType> pub(node_->participant, topic);
  // The publisher adds the "rt/" prefix to the topic name it was given.
  EXPECT_EQ(pub.topic_name, "rt/" + topic);
  EXPECT_EQ(pub.writer, nullptr) << "no entity before the profile operation";
  pub.InitializeDefaultProfile(10);

  // A participant holds one topic of a name, so each reader gets its own.
  DefaultNode counted_node("counted", 0, 10, {"lo"});
  std_msgs::msg::Bool counted_msg, silent_msg;
  std::atomic<int> calls{0};
  FastDDSSubscriber<std_msgs::msg::BoolPubSubType> counted(counted_node.participant, topic, [&] { ++calls; },
                                                           &counted_msg, 3);
  counted.InitializeDefaultProfile(10);
  // The reader without a callback gives its listener no point to meet the
  // test at: its message is read once its participant, and so the listener's
  // thread, has ended.
  auto silent_node = std::make_unique<DefaultNode>("silent", 0, 10, std::vector<std::string>{"lo"});
  auto silent = std::make_unique<FastDDSSubscriber<std_msgs::msg::BoolPubSubType>>(silent_node->participant, topic,
                                                                                    nullptr, &silent_msg, 1);
  silent->InitializeDefaultProfile(10);
  // Samples are written only after both readers have matched. The durability is volatile, so a
  // reader that matched late would never see the earlier samples.
  ASSERT_TRUE(test::WaitFor([&] { return counted.listener.matched.load() && silent->listener.matched.load(); }));

  std_msgs::msg::Bool m;
  for (int i = 0; i < 9; ++i) {
    // The data alternates true and false starting with true, so the 9th sample (i = 8) is true.
    m.data(i % 2 == 0);
    ASSERT_TRUE(pub.writer->write(&m));
  }
  // Both readers hold all nine, then have taken all they hold: no sample is
  // left to call back on.
  using eprosima::fastrtps::types::ReturnCode_t;
  // The writer is reliable, so this waits up to 10 s until both readers have acknowledged all nine
  // samples.
  ASSERT_EQ(pub.writer->wait_for_acknowledgments(eprosima::fastrtps::Duration_t(10, 0)), ReturnCode_t::RETCODE_OK);
  dds::SampleInfo info;
  for (dds::DataReader* reader : {counted.reader, silent->reader}) {
    // RETCODE_NO_DATA from get_first_untaken_info means the reader holds nothing untaken.
    EXPECT_TRUE(test::WaitFor([&] { return reader->get_first_untaken_info(&info) == ReturnCode_t::RETCODE_NO_DATA; }));
  }
  // The 9th sample's callback may still be on its way.
  EXPECT_TRUE(test::WaitFor([&] { return calls.load() >= 3; }));
  EXPECT_EQ(calls.load(), 3) << "after the 3rd, 6th and 9th sample";
  EXPECT_TRUE(counted_msg.data()) << "the 9th sample (true) was taken";
  EXPECT_EQ(silent->listener.sample_count, 0u);
  silent.reset();
  silent_node.reset();
  EXPECT_TRUE(silent_msg.data()) << "an empty callback still takes every sample";
}

// Writes a Bool whose byte is 2: a peer that breaks the wire format.
class ForgedBoolPubSubType : public std_msgs::msg::BoolPubSubType {
 public:
  bool serialize(void* data, eprosima::fastrtps::rtps::SerializedPayload_t* payload) override {
    // The normal encoding comes first. If it fails, the forged write fails too.
    if (!BoolPubSubType::serialize(data, payload)) return false;
    payload->data[4] = 2;  // the byte after the encapsulation header
    return true;
  }
};

// The forger, the good publisher and the reader each have their own participant, so the reader
// matches two separate writers on one topic.
TEST_F(MiddlewareEndpoints, ReliableReaderGoesOnAfterAMalformedSample) {
  ASSERT_NE(node_, nullptr);
  const std::string topic = Topic("forged");
  DefaultNode forger_node("forger", 0, 10, {"lo"});
  FastDDSPublisher<ForgedBoolPubSubType> forger(forger_node.participant, topic);
  forger.InitializeDefaultProfile(10);
  FastDDSPublisher<std_msgs::msg::BoolPubSubType> pub(node_->participant, topic);
  pub.InitializeDefaultProfile(10);
  DefaultNode reader_node("reader", 0, 10, {"lo"});
  std_msgs::msg::Bool received;
  std::atomic<int> calls{0};
  FastDDSSubscriber<std_msgs::msg::BoolPubSubType> sub(reader_node.participant, topic, [&] { ++calls; },
                                                       &received, 1);
  sub.InitializeDefaultProfile(10);
  // A writer counts as matched once its publication status shows at least one current reader.
  auto matched = [](dds::DataWriter* w) {
    dds::PublicationMatchedStatus st;
    w->get_publication_matched_status(st);
    return st.current_count > 0;
  };
  // One 5 s deadline covers the matching wait and both later waits for callbacks.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!(matched(forger.writer) && matched(pub.writer)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(matched(forger.writer) && matched(pub.writer));

  std_msgs::msg::Bool m;
  m.data(true);
  ASSERT_TRUE(forger.writer->write(&m));
  // The pause lets the malformed sample reach the reader before any good one does.
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 3; ++i) {
    // The three good samples are true, false and true, so the last one held is true.
    m.data(i % 2 == 0);
    ASSERT_TRUE(pub.writer->write(&m));
    std::this_thread::sleep_for(20ms);
  }
  while (calls.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The extra 50 ms after the third call catches a fourth, late callback, such as one for the
  // malformed sample.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 3) << "each good sample after the malformed one is delivered";
  EXPECT_TRUE(received.data()) << "the newest sample (true) is the one held";
  // The fourth sample is false, so holding false shows the reader keeps the newest sample.
  m.data(false);
  ASSERT_TRUE(pub.writer->write(&m));
  while (calls.load() < 4 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(calls.load(), 4);
  EXPECT_FALSE(received.data()) << "the reader does not lag behind the writer";
}

// A topic name already taken by another type on the same participant fails for a reader and for a
// writer alike.
TEST_F(MiddlewareEndpoints, TopicOfAnotherTypeFailsWithItsTextAndCleansUp) {
  ASSERT_NE(node_, nullptr);
  const std::string topic = Topic("clash");
  FastDDSPublisher<std_msgs::msg::BoolPubSubType> pub(node_->participant, topic);
  pub.InitializeRealtimeSocketProfile(true);
  mox_msgs::msg::RealtimeStates states;
  auto sub = std::make_unique<FastDDSSubscriber<mox_msgs::msg::RealtimeStatesPubSubType>>(
      node_->participant, topic, nullptr, &states, 1);
  try {
    // The topic already exists on this participant with the Bool type, so creating it for
    // RealtimeStates fails.
    sub->InitializeRealtimeSocketProfile();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to create DDS subscriber topic");
  }
  // The DDS subscriber is made before the topic fails, and the reader is never made.
  EXPECT_NE(sub->subscriber, nullptr);
  EXPECT_EQ(sub->reader, nullptr);
  sub.reset();  // deletes the DDS subscriber it made
  // A RealtimeStates writer on the same participant fails on the topic in the same way.
  auto pub2 = std::make_unique<FastDDSPublisher<mox_msgs::msg::RealtimeStatesPubSubType>>(node_->participant, topic);
  try {
    pub2->InitializeDefaultProfile(1);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to create DDS publisher topic");
  }
}

}  // namespace
}  // namespace middleware2
}  // namespace tavrel
