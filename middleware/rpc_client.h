// Client side of a request/reply topic pair: writes one request at a time and
// waits for the reply that answers it.
//
// A reply completes only the call that is waiting for it: replies arriving
// while no call waits and replies that name a different request through the
// DDS related sample identity (a late answer to an abandoned attempt) are
// dropped. A reply that names this very request is its answer whatever id it
// carries, so the caller sees a wrong id at once instead of retrying a request
// the server already ran; a reply without that identity is matched by id. The
// waiting state is raised before the write, so a fast reply is never lost. A
// call first lets discovery match the server (up to one time-out more), since
// a request written to nobody is lost.
#pragma once

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include <fastdds/dds/core/status/PublicationMatchedStatus.hpp>
#include <fastdds/dds/core/status/SubscriptionMatchedStatus.hpp>
#include <fastdds/rtps/common/SampleIdentity.h>
#include <fastdds/rtps/common/WriteParams.h>

#include "middleware/pause.h"
#include "middleware/publisher.h"
#include "middleware/subscriber.h"

namespace tavrel {
namespace middleware2 {

namespace rpc_detail {

// The id a request or reply carries: procedure_id or request_id, whichever the
// message has.
struct PreferProcedure {};
struct PreferRequest : PreferProcedure {};

template <typename M>
auto IdOf(const M& m, PreferRequest) -> decltype(static_cast<uint64_t>(m.request_id())) {
  return static_cast<uint64_t>(m.request_id());
}
template <typename M>
auto IdOf(const M& m, PreferProcedure) -> decltype(static_cast<uint64_t>(m.procedure_id())) {
  return static_cast<uint64_t>(m.procedure_id());
}

template <typename M>
uint64_t RpcId(const M& m) {
  return IdOf(m, PreferRequest{});
}

}  // namespace rpc_detail

template <typename TReq, typename TRep>
class FastDDSRpcClient {
 public:
  using Request = typename TReq::type;
  using Reply = typename TRep::type;

  // Replies kept while a call examines them; more than this within one call
  // means a misbehaving peer, and the oldest are dropped.
  static constexpr size_t kMaxQueuedReplies = 8;

  FastDDSRpcClient(eprosima::fastdds::dds::DomainParticipant* participant, const std::string& name) {
    request_pub = std::make_shared<FastDDSPublisher<TReq>>(participant, name + "_request");
    request_pub->InitializeDefaultProfile(10);
    PauseMs(100);
    reply_sub = std::make_shared<FastDDSSubscriber<TRep>>(
        participant, name + "_reply", [this] { OnServerReply(); }, &reply_msg, 1);
    reply_sub->InitializeDefaultProfile(10);
    PauseMs(100);
  }

  virtual ~FastDDSRpcClient() {
    // The reader must be gone before the members its listener touches.
    reply_sub.reset();
    request_pub.reset();
  }

  FastDDSRpcClient(const FastDDSRpcClient&) = delete;
  FastDDSRpcClient& operator=(const FastDDSRpcClient&) = delete;

  // True: a reply to this request arrived and was copied into `reply`.
  // False: the write failed or no matching reply came in time; `reply` untouched.
  bool SendRequestAndGetReply(Request& request, Reply& reply, double timeout_sec) {
    std::lock_guard<std::mutex> call_lock(call_mutex);
    if (!(timeout_sec >= std::numeric_limits<double>::epsilon())) {
      // Also refuses NaN, which has no meaningful wait.
      throw std::invalid_argument("timeout_sec must be greater than 0");
    }
    const bool infinite = std::fabs(timeout_sec) > std::numeric_limits<double>::max();
    const double ms_double = timeout_sec * 1000.0;
    const uint32_t ms = ms_double >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(ms_double);
    // A request written before the server's endpoints are matched is lost for
    // sure (volatile durability), so discovery first gets up to one time-out of
    // its own; the reply then has its full time-out, so a slow discovery on a
    // loaded machine does not cost the first request its answer. Once matched,
    // discovery costs nothing.
    WaitForServer(infinite, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    const uint64_t expected_id = rpc_detail::RpcId(request);
    {
      std::lock_guard<std::mutex> lk(state_mutex_);
      queue_.clear();
      expected_id_ = expected_id;
      expected_identity_ = eprosima::fastrtps::rtps::SampleIdentity::unknown();
      waiting_reply.exchange(true);
    }
    eprosima::fastrtps::rtps::WriteParams params;
    if (!request_pub->writer->write(&request, params)) {
      StopWaiting();
      return false;
    }
    std::unique_lock<std::mutex> lk(state_mutex_);
    expected_identity_ = params.sample_identity();

    for (;;) {
      while (!queue_.empty()) {
        Entry e = std::move(queue_.front());
        queue_.pop_front();
        if (Matches(e)) {
          reply = std::move(e.reply);
          queue_.clear();
          waiting_reply.exchange(false);
          return true;
        }
      }
      if (infinite) {
        cv_.wait(lk);
      } else {
        if (ms == 0 || std::chrono::steady_clock::now() >= deadline) break;
        cv_.wait_until(lk, deadline);
      }
    }
    queue_.clear();
    waiting_reply.exchange(false);
    return false;
  }

  // Reply subscriber callback, on the DDS listener thread after the reply was
  // taken into reply_msg.
  void OnServerReply() {
    if (!waiting_reply.load()) return;
    const auto& related = reply_sub->listener.sample_info.related_sample_identity;
    std::lock_guard<std::mutex> lk(state_mutex_);
    if (!waiting_reply.load()) return;
    // Without an identity only the id can tie a reply to this call.
    const bool identified = related != eprosima::fastrtps::rtps::SampleIdentity::unknown();
    if (!identified && rpc_detail::RpcId(reply_msg) != expected_id_) return;
    if (queue_.size() >= kMaxQueuedReplies) queue_.pop_front();
    queue_.push_back(Entry{reply_msg, related});
    cv_.notify_all();
  }

  std::shared_ptr<FastDDSPublisher<TReq>> request_pub;
  std::shared_ptr<FastDDSSubscriber<TRep>> reply_sub;
  Reply reply_msg;                            // written by the listener thread only
  std::atomic<bool> waiting_reply{false};     // written by the calling thread, read by the listener
  std::mutex call_mutex;                      // one call at a time

 private:
  struct Entry {
    Reply reply;
    eprosima::fastrtps::rtps::SampleIdentity related;
  };

  // Caller holds state_mutex_. A peer that does not echo the request's
  // identity is matched by id alone (checked on arrival); one that does is
  // matched by the identity alone.
  bool Matches(const Entry& e) const {
    const auto unknown = eprosima::fastrtps::rtps::SampleIdentity::unknown();
    if (e.related == unknown) return true;
    return e.related == expected_identity_;
  }

  // True once a server reads our requests and writes our replies.
  bool ServerMatched() const {
    eprosima::fastdds::dds::PublicationMatchedStatus pub_status;
    eprosima::fastdds::dds::SubscriptionMatchedStatus sub_status;
    request_pub->writer->get_publication_matched_status(pub_status);
    reply_sub->reader->get_subscription_matched_status(sub_status);
    return pub_status.current_count > 0 && sub_status.current_count > 0;
  }

  void WaitForServer(bool infinite, std::chrono::steady_clock::time_point deadline) const {
    while (!ServerMatched()) {
      if (!infinite && std::chrono::steady_clock::now() >= deadline) return;
      PauseMs(1);
    }
  }

  void StopWaiting() {
    std::lock_guard<std::mutex> lk(state_mutex_);
    queue_.clear();
    waiting_reply.exchange(false);
  }

  std::mutex state_mutex_;   // guards the fields below; taken by the caller and the listener
  std::condition_variable cv_;
  std::deque<Entry> queue_;  // candidate replies of the current call
  uint64_t expected_id_ = 0;
  eprosima::fastrtps::rtps::SampleIdentity expected_identity_;
};

}  // namespace middleware2
}  // namespace tavrel
