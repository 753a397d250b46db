// Receiving side of one topic: DDS subscriber, topic and data reader for the
// type support T, with a listener that takes every sample straight into the
// owner's message object and then calls the owner back.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include <fastdds/dds/core/status/SubscriptionMatchedStatus.hpp>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/subscriber/qos/SubscriberQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include "middleware/qos.h"

namespace tavrel {
namespace middleware2 {

template <typename T>
class FastDDSListener : public eprosima::fastdds::dds::DataReaderListener {
 public:
  using Message = typename T::type;
  // Bounds one notification's work, so a reader whose samples keep failing to
  // decode cannot hold the listener thread for ever.
  static constexpr int kMaxSamplesPerNotification = 1024;

  ~FastDDSListener() override = default;

  // Runs on the DDS listener thread. Takes every sample that is waiting, not
  // only one: a notification can stand for several samples (a burst under
  // load), and samples left behind would not be announced again, so the
  // reader would stall behind its writer.
  void on_data_available(eprosima::fastdds::dds::DataReader* reader) override {
    for (int taken = 0; taken < kMaxSamplesPerNotification; ++taken) {
      eprosima::fastrtps::types::ReturnCode_t rc;
      try {
        rc = reader->take_next_sample(message, &sample_info);
      } catch (const std::exception&) {
        // A sample the decoder refuses (for example a bool byte other than 0 or 1)
        // must not end the process from inside the DDS thread: drop it.
        ++rejected_count;
        continue;
      }
      if (rc != eprosima::fastrtps::types::ReturnCode_t::RETCODE_OK) return;
      if (!sample_info.valid_data || !callback) continue;
      ++sample_count;
      if (sample_count % filtering_factor != 0) continue;
      callback();
    }
  }

  void on_subscription_matched(eprosima::fastdds::dds::DataReader*,
                               const eprosima::fastdds::dds::SubscriptionMatchedStatus& info) override {
    if (info.current_count_change == 1) {
      matched.exchange(true);
    } else if (info.current_count_change == -1) {
      matched.exchange(false);
    }
  }

  Message* message = nullptr;                      // owner's object; written on the listener thread
  eprosima::fastdds::dds::SampleInfo sample_info;  // listener thread only
  std::function<void()> callback;
  uint32_t filtering_factor = 1;
  uint64_t sample_count = 0;                       // listener thread only
  std::atomic<uint64_t> rejected_count{0};         // written by the listener thread, read by anyone
  std::atomic<bool> matched{false};                // written by the listener thread, read by anyone
};

template <typename T>
class FastDDSSubscriber {
 public:
  using Message = typename T::type;

  FastDDSSubscriber(eprosima::fastdds::dds::DomainParticipant* participant, const std::string& name,
                    std::function<void()> callback, Message* message, unsigned int filtering_factor)
      : participant(participant), type_support(new T()) {
    if (message == nullptr) throw std::invalid_argument("Input param <message> is nullptr");
    if (filtering_factor == 0) {
      throw std::out_of_range("Input param <filtering_factor> must be positive");
    }
    type_support.register_type(participant);
    topic_name = "rt/" + name;
    listener.callback = std::move(callback);
    listener.message = message;
    listener.filtering_factor = filtering_factor;
  }

  virtual ~FastDDSSubscriber() {
    if (reader != nullptr && subscriber != nullptr) subscriber->delete_datareader(reader);
    if (subscriber != nullptr) participant->delete_subscriber(subscriber);
    if (topic != nullptr) participant->delete_topic(topic);
  }

  FastDDSSubscriber(const FastDDSSubscriber&) = delete;
  FastDDSSubscriber& operator=(const FastDDSSubscriber&) = delete;

  void InitializeDefaultProfile(int depth) {
    auto qos = CreateEntitiesAndDefaultQos();
    ApplyDefaultProfile(qos, depth);
    CreateReader(qos);
  }

  void InitializeRealtimeSocketProfile() {
    auto qos = CreateEntitiesAndDefaultQos();
    ApplyRealtimeProfile(qos);
    CreateReader(qos);
  }

  std::string topic_name;                                             // "rt/" + name
  eprosima::fastdds::dds::DomainParticipant* participant = nullptr;   // not owned
  eprosima::fastdds::dds::Subscriber* subscriber = nullptr;
  eprosima::fastdds::dds::Topic* topic = nullptr;
  eprosima::fastdds::dds::DataReader* reader = nullptr;
  eprosima::fastdds::dds::TypeSupport type_support;
  FastDDSListener<T> listener;

 private:
  eprosima::fastdds::dds::DataReaderQos CreateEntitiesAndDefaultQos() {
    namespace dds = eprosima::fastdds::dds;
    subscriber = participant->create_subscriber(dds::SUBSCRIBER_QOS_DEFAULT, nullptr);
    if (subscriber == nullptr) throw std::runtime_error("Failed to create DDS subscriber");
    topic = participant->create_topic(topic_name, type_support.get_type_name(),
                                      dds::TOPIC_QOS_DEFAULT, nullptr);
    if (topic == nullptr) throw std::runtime_error("Failed to create DDS subscriber topic");
    dds::DataReaderQos qos;
    subscriber->get_default_datareader_qos(qos);
    return qos;
  }

  void CreateReader(const eprosima::fastdds::dds::DataReaderQos& qos) {
    reader = subscriber->create_datareader(topic, qos, &listener);
    if (reader == nullptr) throw std::runtime_error("Failed to create DDS reader");
  }
};

}  // namespace middleware2
}  // namespace tavrel
