/*
 * Plays the controller's side of the link for one serial number. The constructor creates the reply
 * writers, request readers and event writer on the default node, and the heartbeat and motion
 * readers and the three stream writers on the real-time UDP node. Each topic name is a prefix plus
 * the serial with '-' turned to '_'. DDS listener threads pass requests to the Behaviour and queue
 * the replies it plans; the reply thread sends each one when it is due. The stream thread ticks
 * the Behaviour and publishes the three streams every millisecond, and can corrupt one bool byte
 * of a sample through a thread-local flag read by the type supports' serialize().
 */
#include "tools/robot_sim/wire.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fastdds/rtps/common/WriteParams.h>

namespace tavrel {
namespace robot_sim {

namespace {

// Thread-local, so only the stream thread's own write sees it. StreamLoop sets it just around one
// write and clears it afterwards, so writes from other threads are never touched.
thread_local bool t_corrupt_next_bool = false;

// Under the client's real-time tasks, above everything at normal priority.
constexpr int kStreamPriority = 10;
// Shared by every SimWire in the process, so the refusal is printed once even when several robots
// start.
std::atomic<bool> realtime_refusal_told{false};  // one line per simulator, not one per robot

// Steady clock, so reply due times and motion-command stamps are not moved by wall-clock changes.
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Offset of a bool in the payload (4-byte header, then the body).
constexpr size_t kStatesProgramRunningOffset = 4 + 0;  // system_status.program_running
constexpr size_t kBasicFirstSafetyInputOffset = 4 + 4; // system_status.safety_inputs[0]

const std::string kHeartbeat = "tavrel_mox/heartbeat/";
const std::string kRtStates = "tavrel_mox/rt_states/";
const std::string kMotionCommands = "tavrel_mox/motion_commands/";
const std::string kRpc = "tavrel_mox/RPC/";
const std::string kRobotLog = "tavrel_jeb/robot_log/";
const std::string kBasicStream = "tavrel_jeb/basic_stream_data/";
const std::string kExtraStream = "tavrel_jeb/extra_stream_data/";
const std::string kNonStreamRpc = "tavrel_jeb/non_stream_rpc/";

// Example: serial "AB-12" gives "AB_12", so the operation request topic is
// "tavrel_mox/RPC/AB_12_request".
std::string Suffix(const std::string& serial) {
  std::string s = serial;
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

}  // namespace

// Serializes normally first; on failure it returns false with the payload untouched. The byte is
// overwritten only when the flag is set and the payload is longer than the offset, so the write
// stays inside the serialized data.
bool CorruptibleRealtimeStatesPubSubType::serialize(void* data,
                                                    eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
  if (!RealtimeStatesPubSubType::serialize(data, payload)) return false;
  if (t_corrupt_next_bool && payload->length > kStatesProgramRunningOffset) {
    payload->data[kStatesProgramRunningOffset] = 2;
  }
  return true;
}

bool CorruptibleBasicStreamPubSubType::serialize(void* data,
                                                 eprosima::fastrtps::rtps::SerializedPayload_t* payload) {
  if (!AllBasicStreamDataPubSubType::serialize(data, payload)) return false;
  if (t_corrupt_next_bool && payload->length > kBasicFirstSafetyInputOffset) {
    payload->data[kBasicFirstSafetyInputOffset] = 2;
  }
  return true;
}

SimWire::SimWire(Behaviour& behaviour, const std::vector<std::string>& interface_whitelist)
    : behaviour_(behaviour),
      default_node_("tavrel_robot_sim_default_node", 0, 10, interface_whitelist),
      rt_node_("tavrel_robot_sim_rt_udp_node", 10, interface_whitelist) {
  namespace mw = middleware2;
  // Both sides must derive the same suffix from the serial, or the topic names will not match.
  const std::string suffix = Suffix(behaviour_.serial());
  // Request readers and reply writers first: states only flow once requests can be answered.
  op_reply_pub_ = std::make_shared<mw::FastDDSPublisher<mox_msgs::msg::RPCReplyPubSubType>>(
      default_node_.participant, kRpc + suffix + "_reply");
  op_reply_pub_->InitializeDefaultProfile(10);
  data_reply_pub_ = std::make_shared<mw::FastDDSPublisher<tavrel_jeb_msgs::msg::RPCReplyPubSubType>>(
      default_node_.participant, kNonStreamRpc + suffix + "_reply");
  data_reply_pub_->InitializeDefaultProfile(10);
  op_request_sub_ = std::make_shared<mw::FastDDSSubscriber<mox_msgs::msg::RPCRequestPubSubType>>(
      default_node_.participant, kRpc + suffix + "_request", [this] { OnOperationRequest(); },
      &op_request_rx_, 1);
  op_request_sub_->InitializeDefaultProfile(10);
  data_request_sub_ = std::make_shared<mw::FastDDSSubscriber<tavrel_jeb_msgs::msg::RPCRequestPubSubType>>(
      default_node_.participant, kNonStreamRpc + suffix + "_request", [this] { OnDataRequest(); },
      &data_request_rx_, 1);
  data_request_sub_->InitializeDefaultProfile(10);
  event_pub_ = std::make_shared<mw::FastDDSPublisher<tavrel_jeb_msgs::msg::EventLogPubSubType>>(
      default_node_.participant, kRobotLog + suffix);
  event_pub_->InitializeDefaultProfile(10);

  // These callbacks run Behaviour code directly on the listener thread. The motion command is
  // stamped with its arrival time before the Behaviour sees it.
  heartbeat_sub_ = std::make_shared<mw::FastDDSSubscriber<std_msgs::msg::BoolPubSubType>>(
      rt_node_.participant, kHeartbeat + suffix, [this] { behaviour_.OnHeartbeat(); }, &heartbeat_rx_, 1);
  heartbeat_sub_->InitializeRealtimeSocketProfile();
  motion_sub_ = std::make_shared<mw::FastDDSSubscriber<mox_msgs::msg::MotionCommandsPubSubType>>(
      rt_node_.participant, kMotionCommands + suffix,
      [this] { behaviour_.OnMotionCommand(motion_rx_, SteadyNowNs()); }, &motion_rx_, 1);
  motion_sub_->InitializeRealtimeSocketProfile();
  states_pub_ = std::make_shared<mw::FastDDSPublisher<CorruptibleRealtimeStatesPubSubType>>(
      rt_node_.participant, kRtStates + suffix);
  states_pub_->InitializeRealtimeSocketProfile(true);
  basic_pub_ = std::make_shared<mw::FastDDSPublisher<CorruptibleBasicStreamPubSubType>>(
      rt_node_.participant, kBasicStream + suffix);
  basic_pub_->InitializeRealtimeSocketProfile(true);
  extra_pub_ = std::make_shared<mw::FastDDSPublisher<tavrel_jeb_msgs::msg::AllExtraStreamDataPubSubType>>(
      rt_node_.participant, kExtraStream + suffix);
  extra_pub_->InitializeRealtimeSocketProfile(true);
}

SimWire::~SimWire() {
  stop_.store(true);
  {
    // Set under the mutex so ReplyLoop cannot check the flag, miss the notify and then wait
    // forever.
    std::lock_guard<std::mutex> lk(reply_mutex_);
    stop_replies_ = true;
  }
  reply_cv_.notify_all();
  // Both threads are joined before the readers are reset, so no loop is still using the Behaviour
  // or the writers.
  if (stream_thread_.joinable()) stream_thread_.join();
  if (reply_thread_.joinable()) reply_thread_.join();
  // Readers before the buffers and the behaviour they call into.
  motion_sub_.reset();
  heartbeat_sub_.reset();
  data_request_sub_.reset();
  op_request_sub_.reset();
}

void SimWire::Start() {
  // Start must come after construction: both loops use endpoints that the constructor created.
  reply_thread_ = std::thread([this] { ReplyLoop(); });
  pthread_setname_np(reply_thread_.native_handle(), "sim_replies");
  stream_thread_ = std::thread([this] { StreamLoop(); });
  pthread_setname_np(stream_thread_.native_handle(), "sim_streams");
  // A controller streams from a real-time task. At normal priority on a loaded
  // machine this thread was seen runnable but not run for seconds, and the
  // client rightly took the robot for lost. A low real-time priority, under
  // the client's own real-time tasks; without the right to it, as before.
  sched_param param{};
  param.sched_priority = kStreamPriority;
  // pthread_setschedparam returns the error code instead of setting errno, which is why err is
  // passed to strerror. On failure the thread keeps its normal priority.
  const int err = pthread_setschedparam(stream_thread_.native_handle(), SCHED_FIFO, &param);
  if (err != 0 && !realtime_refusal_told.exchange(true)) {
    std::fprintf(stderr, "tavrel_robot_sim: no real-time priority for the stream thread (%s); it may stall on a loaded machine\n",
                 std::strerror(err));
  }
}

void SimWire::OnOperationRequest() {
  // Taken before the Behaviour handles the request, so the handling time is not added to the
  // planned delay.
  const int64_t now = SteadyNowNs();
  PendingReply p;
  // The request's sample identity is copied so the reply can be written as related to it and
  // matched by the client.
  p.related = op_request_sub_->listener.sample_info.sample_identity;
  const ReplyPlan plan = behaviour_.HandleOperation(op_request_rx_, p.op_reply);
  Enqueue(std::move(p), plan, now);
}

void SimWire::OnDataRequest() {
  const int64_t now = SteadyNowNs();
  PendingReply p;
  p.data_service = true;
  p.related = data_request_sub_->listener.sample_info.sample_identity;
  const ReplyPlan plan = behaviour_.HandleDataRequest(data_request_rx_, p.data_reply);
  Enqueue(std::move(p), plan, now);
}

void SimWire::Enqueue(PendingReply&& reply, const ReplyPlan& plan, int64_t now_ns) {
  if (!plan.send) return;
  // Example: delay_ms 250 gives due_ns = now + 250,000,000. With copies 3 the loop pushes two
  // copies and then the moved original, all due together; copies 0 or 1 queue one reply.
  reply.due_ns = now_ns + static_cast<int64_t>(plan.delay_ms) * 1000000;
  std::lock_guard<std::mutex> lk(reply_mutex_);
  for (int i = 1; i < plan.copies; ++i) pending_.push_back(reply);
  pending_.push_back(std::move(reply));
  // Wakes ReplyLoop even while it waits for a later reply, because this one may be due sooner.
  reply_cv_.notify_all();
}

void SimWire::ReplyLoop() {
  std::unique_lock<std::mutex> lk(reply_mutex_);
  while (!stop_replies_) {
    if (pending_.empty()) {
      reply_cv_.wait(lk);
      continue;
    }
    // A linear scan for the earliest due time; among equal times min_element keeps the first one
    // queued, so copies go out in queue order.
    auto next = std::min_element(pending_.begin(), pending_.end(),
                                 [](const PendingReply& a, const PendingReply& b) { return a.due_ns < b.due_ns; });
    const int64_t now = SteadyNowNs();
    if (next->due_ns > now) {
      // Waits until the reply is due or a new one is queued, then goes round the loop to search
      // again. A spurious wakeup just repeats the search.
      reply_cv_.wait_for(lk, std::chrono::nanoseconds(next->due_ns - now));
      continue;
    }
    PendingReply p = std::move(*next);
    pending_.erase(next);
    // Unlocked during the write, so listener threads can keep queueing replies.
    lk.unlock();
    eprosima::fastrtps::rtps::WriteParams params;
    params.related_sample_identity(p.related);
    if (p.data_service) {
      data_reply_pub_->writer->write(&p.data_reply, params);
    } else {
      op_reply_pub_->writer->write(&p.op_reply, params);
    }
    lk.lock();
  }
}

void SimWire::FlushEvents() {
  // Several callers may flush at once; the loop drains every queued event.
  std::lock_guard<std::mutex> lk(event_mutex_);
  tavrel_jeb_msgs::msg::EventLog ev;
  while (behaviour_.PopEvent(ev)) event_pub_->writer->write(&ev);
}

void SimWire::StreamLoop() {
  mox_msgs::msg::RealtimeStates states;
  tavrel_jeb_msgs::msg::AllBasicStreamData basic;
  tavrel_jeb_msgs::msg::AllExtraStreamData extra;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  while (!stop_.load()) {
    // Tick comes first, so all three samples of one cycle reflect the same model step.
    behaviour_.Tick();
    PublishPlan plan = behaviour_.FillRealtimeStates(states);
    if (plan.publish) {
      t_corrupt_next_bool = plan.corrupt_bool;
      states_pub_->writer->write(&states);
      t_corrupt_next_bool = false;
    }
    plan = behaviour_.FillBasicStream(basic);
    if (plan.publish) {
      t_corrupt_next_bool = plan.corrupt_bool;
      basic_pub_->writer->write(&basic);
      t_corrupt_next_bool = false;
    }
    if (behaviour_.FillExtraStream(extra)) extra_pub_->writer->write(&extra);
    // Deadlines are absolute and 1 ms apart, so a late cycle does not shift the ones after it. A
    // deadline already passed makes clock_nanosleep return at once, so a short lag is caught up
    // with back-to-back cycles.
    next.tv_nsec += 1000000;
    if (next.tv_nsec >= 1000000000) {
      next.tv_nsec -= 1000000000;
      ++next.tv_sec;
    }
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Example: next.tv_sec 100 and now.tv_sec 102 puts the schedule back to now, so no thousands
    // of samples are sent in a burst.
    if (now.tv_sec > next.tv_sec + 1) next = now;  // far behind (stopped process): no burst to catch up
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
}

}  // namespace robot_sim
}  // namespace tavrel
