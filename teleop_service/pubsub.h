// Typed publish/subscribe endpoints on one key expression of an open
// session. The plain kinds are reliable and blocking; the real-time kinds
// carry the 1 ms teleoperation record: dropped rather than queued, sent at
// once with the highest priority, and only the newest one kept.
//
// Endpoints are created with shared ownership; each holds the session, so
// it stays open while the endpoint lives. Releasing the endpoint undeclares it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <zenoh.hxx>

#include "teleop_service/record_codec.h"

namespace tavrel::teleop_service {

namespace detail {

// An endpoint needs an open session; a null one is a caller's mistake.
inline std::shared_ptr<zenoh::Session> RequireSession(std::shared_ptr<zenoh::Session> session) {
  if (!session) {
    throw std::invalid_argument("[tavrel::teleop_service] An endpoint needs an open session");
  }
  return session;
}

inline zenoh::Publisher DeclarePublisher(const zenoh::Session& session, const std::string& key, bool realtime) {
  zenoh::Session::PublisherOptions options;
  options.congestion_control = realtime ? zenoh::Z_CONGESTION_CONTROL_DROP : zenoh::Z_CONGESTION_CONTROL_BLOCK;
  options.priority = realtime ? zenoh::Z_PRIORITY_REAL_TIME : zenoh::Z_PRIORITY_DATA;
  options.is_express = realtime;
  options.reliability = realtime ? zenoh::Z_RELIABILITY_BEST_EFFORT : zenoh::Z_RELIABILITY_RELIABLE;
  options.encoding = RecordEncoding();
  return session.declare_publisher(zenoh::KeyExpr(key, true), std::move(options));
}

template <class T>
class PublisherBase {
 public:
  // Throws zenoh::ZException for a key that is no key expression or a
  // publisher the session refuses.
  PublisherBase(std::shared_ptr<zenoh::Session> session_in, const std::string& key_in, bool realtime)
      : session(RequireSession(std::move(session_in))), key(key_in), publisher(DeclarePublisher(*session, key, realtime)) {}
  virtual ~PublisherBase() = default;
  PublisherBase(const PublisherBase&) = delete;
  PublisherBase& operator=(const PublisherBase&) = delete;

  // Encodes and puts once. Throws zenoh::ZException when the record cannot
  // be encoded or the put is refused.
  void Publish(const T& record) { publisher.put(EncodeRecord(record)); }

  const std::shared_ptr<zenoh::Session> session;
  const std::string key;
  zenoh::Publisher publisher;  // used from one thread at a time
};

}  // namespace detail

template <class T>
class Publisher : public detail::PublisherBase<T> {
 public:
  Publisher(std::shared_ptr<zenoh::Session> session, const std::string& key)
      : detail::PublisherBase<T>(std::move(session), key, false) {}
};

template <class T>
class RealtimePublisher : public detail::PublisherBase<T> {
 public:
  RealtimePublisher(std::shared_ptr<zenoh::Session> session, const std::string& key)
      : detail::PublisherBase<T>(std::move(session), key, true) {}

  // As the base's Publish, but the record is encoded into the bytes of the
  // last one, so a 1 ms stream allocates nothing. One thread at a time.
  void Publish(const T& record) {
    EncodeRecordInto(record, payload_);
    // put only reads the payload: the bytes and their storage stay here for
    // the next record (were they taken, the next call would allocate anew).
    this->publisher.put(std::move(payload_));
  }

 private:
  zenoh::Bytes payload_;  // the last record sent; its storage is reused
};

// Hands every record that decodes to the handler, on a zenoh thread. A
// payload that does not decode, or a handler that throws, costs that sample only.
template <class T>
class Subscriber {
 public:
  using Handler = std::function<void(const T&)>;

  // Throws zenoh::ZException for a bad key or a refused declaration.
  Subscriber(std::shared_ptr<zenoh::Session> session_in, const std::string& key_in, Handler handler)
      : session(detail::RequireSession(std::move(session_in))), key(key_in) {
    subscriber.emplace(session->declare_subscriber(
        zenoh::KeyExpr(key, true),
        [handler = std::move(handler)](const zenoh::Sample& sample) {
          T record{};
          if (!DecodeRecord(sample.get_payload(), record)) {
            return;
          }
          try {
            handler(record);
          } catch (...) {  // the handler's failure must not reach zenoh's thread
          }
        },
        zenoh::closures::none));
  }
  virtual ~Subscriber() = default;
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  const std::shared_ptr<zenoh::Session> session;
  const std::string key;
  std::optional<zenoh::Subscriber<void>> subscriber;  // empty until declared
};

// Keeps the newest record that decoded, for a periodic reader.
template <class T>
class RealtimeSubscriber {
 public:
  // Throws zenoh::ZException for a bad key or a refused declaration.
  RealtimeSubscriber(std::shared_ptr<zenoh::Session> session_in, const std::string& key_in)
      : session(detail::RequireSession(std::move(session_in))), key(key_in) {
    subscriber.emplace(session->declare_subscriber(
        zenoh::KeyExpr(key, true),
        [this](const zenoh::Sample& sample) {
          // Decoded outside the lock, so the reader never waits for a decode.
          T record{};
          if (!DecodeRecord(sample.get_payload(), record)) {
            return;
          }
          std::lock_guard<std::mutex> lock(mutex);
          latest = std::move(record);
          fresh = true;
          received.fetch_add(1, std::memory_order_relaxed);
        },
        zenoh::closures::none));
  }
  virtual ~RealtimeSubscriber() = default;
  RealtimeSubscriber(const RealtimeSubscriber&) = delete;
  RealtimeSubscriber& operator=(const RealtimeSubscriber&) = delete;

  // True and the record copied into `out` when one arrived since the last
  // call that returned true; false and `out` untouched otherwise.
  bool TakeLatest(T& out) {
    std::lock_guard<std::mutex> lock(mutex);
    if (!fresh) {
      return false;
    }
    out = latest;
    fresh = false;
    return true;
  }

  const std::shared_ptr<zenoh::Session> session;
  const std::string key;
  std::mutex mutex;
  T latest{};          // written by the zenoh callback, read by TakeLatest, under mutex
  bool fresh = false;  // likewise
  std::atomic<uint64_t> received{0};  // records that decoded, taken or not; written by the callback
  // Last member: undeclared first, before the slot it writes into goes.
  std::optional<zenoh::Subscriber<void>> subscriber;
};

}  // namespace tavrel::teleop_service
