// Sending side of one topic: DDS publisher, topic and data writer for the
// type support T. Owners write through `writer` directly.
#pragma once

#include <stdexcept>
#include <string>

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/publisher/qos/PublisherQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/dds/topic/qos/TopicQos.hpp>

#include "middleware/qos.h"

namespace tavrel {
namespace middleware2 {

// Wraps one DDS writer for message type T. Construction only registers the type, and `writer`
// stays null until exactly one of the Initialize methods has run.
template <typename T>
class FastDDSPublisher {
 public:
  using Message = typename T::type;

  FastDDSPublisher(eprosima::fastdds::dds::DomainParticipant* participant, const std::string& name)
      : topic_name("rt/" + name), participant(participant), type_support(new T()) {
    // The type has to be registered with the participant before CreateEntitiesAndDefaultQos can
    // create a topic under its name.
    type_support.register_type(participant);
  }

  // Deletes the writer before the publisher that owns it, then the publisher, then the topic. Each
  // step is skipped while its pointer is null, so an Initialize call that threw partway is torn
  // down from whatever it did create.
  virtual ~FastDDSPublisher() {
    if (writer != nullptr && publisher != nullptr) publisher->delete_datawriter(writer);
    if (publisher != nullptr) participant->delete_publisher(publisher);
    if (topic != nullptr) participant->delete_topic(topic);
  }

  FastDDSPublisher(const FastDDSPublisher&) = delete;
  FastDDSPublisher& operator=(const FastDDSPublisher&) = delete;

  // Reliable, asynchronous writer. A depth of zero or below becomes 1 in ApplyDefaultProfile.
  void InitializeDefaultProfile(int depth) {
    auto qos = CreateEntitiesAndDefaultQos();
    ApplyDefaultProfile(qos, depth);
    CreateWriter(qos);
  }

  // Best-effort writer holding one sample; `synchronous` picks synchronous instead of asynchronous
  // publish mode.
  void InitializeRealtimeSocketProfile(bool synchronous) {
    auto qos = CreateEntitiesAndDefaultQos();
    ApplyRealtimeProfile(qos, synchronous);
    CreateWriter(qos);
  }

  std::string topic_name;                                             // "rt/" + name
  eprosima::fastdds::dds::DomainParticipant* participant = nullptr;   // not owned
  eprosima::fastdds::dds::Publisher* publisher = nullptr;
  eprosima::fastdds::dds::Topic* topic = nullptr;
  eprosima::fastdds::dds::DataWriter* writer = nullptr;
  eprosima::fastdds::dds::TypeSupport type_support;

 private:
  // Creates the publisher and then the topic, and throws std::runtime_error at the first null
  // result. Anything already created stays in its member for the destructor. The returned QoS is
  // the publisher's default writer QoS, for a profile function to adjust.
  eprosima::fastdds::dds::DataWriterQos CreateEntitiesAndDefaultQos() {
    namespace dds = eprosima::fastdds::dds;
    publisher = participant->create_publisher(dds::PUBLISHER_QOS_DEFAULT, nullptr);
    if (publisher == nullptr) throw std::runtime_error("Failed to create DDS publisher");
    topic = participant->create_topic(topic_name, type_support.get_type_name(),
                                      dds::TOPIC_QOS_DEFAULT, nullptr);
    if (topic == nullptr) throw std::runtime_error("Failed to create DDS publisher topic");
    dds::DataWriterQos qos;
    publisher->get_default_datawriter_qos(qos);
    return qos;
  }

  // Throws when the writer cannot be made; the publisher and topic stay for the destructor to
  // remove.
  void CreateWriter(const eprosima::fastdds::dds::DataWriterQos& qos) {
    writer = publisher->create_datawriter(topic, qos, nullptr);
    if (writer == nullptr) throw std::runtime_error("Failed to create DDS data writer");
  }
};

}  // namespace middleware2
}  // namespace tavrel
