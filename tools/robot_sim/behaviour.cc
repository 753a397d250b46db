/*
 * Simulates one robot's controller: it answers operation and data requests, takes motion commands,
 * advances its state once per tick and fills the published state streams, with each of these
 * handlers holding one mutex. Requests, motion commands, ticks and control commands go first to
 * some of the kinematics_, model_, devices_ and contact_ helpers, and the built-in answers are the
 * fallback. Faults armed through the line-based Control channel can drop, delay, duplicate,
 * misnumber, fail or shorten replies, lag or pause the streams, and corrupt a boolean. Every
 * request and motion command is recorded so that Control can list them back, motions in the
 * CARTESIAN layout that ParseCartesianLog reads.
 */
#include "tools/robot_sim/behaviour.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "common/text.h"

namespace tavrel {
namespace robot_sim {

namespace {

using tavrel::test::Split;

std::string FloatText(float v) {
  char buf[32];
  // %.9g gives enough significant digits for a float to read back as the same value.
  std::snprintf(buf, sizeof(buf), "%.9g", static_cast<double>(v));
  return buf;
}

bool ParseInt(const std::string& s, long long& out) {
  char* end = nullptr;
  out = std::strtoll(s.c_str(), &end, 10);
  // Rejects an empty string and any trailing text, so "12x" fails; strtoll still accepts leading
  // spaces and a sign.
  return !s.empty() && end != nullptr && *end == '\0';
}

bool ParseFloat(const std::string& s, float& out) {
  char* end = nullptr;
  out = std::strtof(s.c_str(), &end);
  return !s.empty() && end != nullptr && *end == '\0';
}

// "\n", "\t", "\\" and "\xNN" in control-channel texts, so tests can send
// control characters through a line-based channel.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Ordinary characters, and a backslash that ends the text, are copied as they are.
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char n = s[++i];
    if (n == 'n') {
      out += '\n';
    } else if (n == 't') {
      out += '\t';
    } else if (n == 'x' && i + 2 < s.size()) {
      // The two characters after x are read as hex and become one byte; with fewer than two left,
      // the else below copies the x alone and the backslash is dropped.
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else {
      // Any other escaped character stands for itself, so "\\" gives one backslash.
      out += n;
    }
  }
  return out;
}

template <size_t N>
bool ParseFloats(const std::vector<std::string>& args, size_t from, std::array<float, N>& out) {
  // The arguments must end exactly after the N values: "set tcp_pose" takes 7 floats, so args must
  // number 9.
  if (args.size() != from + N) return false;
  for (size_t i = 0; i < N; ++i) {
    if (!ParseFloat(args[from + i], out[i])) return false;
  }
  return true;
}

}  // namespace

Behaviour::Behaviour(std::string serial, int dof)
    : serial_(std::move(serial)), dof_(dof), kinematics_(serial_, dof) {
  joint_position_.assign(static_cast<size_t>(dof_), 0.0f);
  tcp_pose_ = {0.5f, 0.0f, 0.5f, 1.0f, 0.0f, 0.0f, 0.0f};
  plan_info_ = {"PlanA", "Main", "node1", "", "", "", "1.5", "1"};
  // Reserving up front keeps the first 20000 recorded commands from reallocating the vector while
  // the lock is held.
  motions_.reserve(20000);
}

std::string Behaviour::Join(const std::vector<std::string>& v) {
  std::string out;
  // Separates with '|', the same separator that the plan_info control command splits on.
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "|" : "") + v[i];
  return out;
}

void Behaviour::OnHeartbeat() {
  std::lock_guard<std::mutex> lk(mutex_);
  ++heartbeats_;
}

void Behaviour::OnMotionCommand(const mox_msgs::msg::MotionCommands& cmd, int64_t receive_ns) {
  // The record is built from the command before the lock is taken, and it is kept even when motion
  // is ignored, so the motions and cartesian_log queries still list it.
  RecordedMotion m;
  m.seq = cmd.sequence_num();
  m.receive_ns = receive_ns;
  m.joint_positions = cmd.joint_commands().position().size();
  m.multi_commands = cmd.cartesian_multi_commands().size();
  // first_value is the first joint position when joint positions were sent; otherwise it is the
  // first Cartesian pose component.
  m.first_value = m.joint_positions ? cmd.joint_commands().position()[0] : cmd.cartesian_commands().pose()[0];
  m.cartesian_velocity = cmd.cartesian_commands().velocity();
  m.cartesian_pose = cmd.cartesian_commands().pose();
  m.cartesian_wrench = cmd.cartesian_commands().wrench();
  std::lock_guard<std::mutex> lk(mutex_);
  motions_.push_back(m);
  if (ignore_motion_) return;
  // The comparison after the model has run tells kinematics_ whether the model moved the TCP; when
  // kinematics_ returns true, the model's change is undone.
  const std::array<float, 7> tcp_before = tcp_pose_;
  model_.OnMotion(*this, cmd);
  // A target the joints track: the streamed TCP stays the one of the joints.
  if (kinematics_.OnMotion(ctrl_mode_, tcp_pose_ != tcp_before, tcp_pose_)) tcp_pose_ = tcp_before;
}

ReplyPlan Behaviour::ApplyReplyFaults(uint32_t& id, bool& success, bool& shorten) {
  // Each fault is asked separately, so several can hit the same reply; only the caller's id and
  // flags change, and a late reply waits late_reply_.arg ms.
  ReplyPlan plan;
  if (no_reply_.Take()) plan.send = false;
  if (late_reply_.Take()) plan.delay_ms = late_reply_.arg;
  if (duplicate_reply_.Take()) plan.copies = 2;
  if (wrong_id_.Take()) id += 1;
  if (fail_reply_.Take()) success = false;
  shorten = short_reply_.Take();
  return plan;
}

ReplyPlan Behaviour::HandleOperation(const mox_msgs::msg::RPCRequest& req, mox_msgs::msg::RPCReply& reply) {
  std::lock_guard<std::mutex> lk(mutex_);
  RecordedRequest r;
  r.channel = "op";
  r.id = req.procedure_id();
  r.ints = req.int_args();
  r.floats = req.float_args();
  r.texts = req.string_args();
  // The string is built from the pointer and the size, so bytes after an embedded null are kept.
  r.long_text = std::string(req.long_string_arg().c_str(), req.long_string_arg().size());
  r.raw_bytes = req.raw_bytes_arg().size();
  r.tool_name = req.tool_params().name();
  requests_.push_back(std::move(r));

  reply.procedure_id(req.procedure_id());
  reply.success(true);
  bool send = true;
  // The first handler that returns true owns the reply; the fixed answers apply only when
  // kinematics_, model_ and devices_ all decline, and devices_ may clear send to withhold the
  // reply.
  if (!kinematics_.Operation(req, reply) && !model_.Operation(*this, req, reply) &&
      !devices_.Operation(req, reply, send)) {
    FillOperationReply(req, reply);
  }
  uint32_t id = reply.procedure_id();
  bool success = true, shorten = false;
  // Faults act after the reply is filled: a shortened reply keeps its id and success but loses all
  // data, and a fault can only turn success to false, never back to true.
  ReplyPlan plan = ApplyReplyFaults(id, success, shorten);
  if (!send) plan.send = false;
  reply.procedure_id(id);
  if (!success) reply.success(false);
  if (shorten) {
    reply.int_container().clear();
    reply.float_container().clear();
    reply.string_container().clear();
  }
  return plan;
}

void Behaviour::FillOperationReply(const mox_msgs::msg::RPCRequest& req, mox_msgs::msg::RPCReply& reply) {
  const size_t n = static_cast<size_t>(dof_);
  switch (req.procedure_id()) {
    case 3:
      reply.string_container() = {server_version_};
      break;
    // 5 and the tool records of 34 and 35 are answered by kinematics_ first.
    case 6: {
      reply.string_container() = {"SIM-" + serial_};
      // Four blocks of dof_ floats follow in order: upper limits, lower limits, velocities and
      // torques; with dof_ 7 that is 28 values, with torque 120 for the first four joints and 40
      // for the other three.
      reply.int_container() = {0, dof_, dof_, 1};
      auto& f = reply.float_container();
      f.clear();
      for (size_t i = 0; i < n; ++i) f.push_back(JointUpperLimit(i));
      for (size_t i = 0; i < n; ++i) f.push_back(JointLowerLimit(i));
      for (size_t i = 0; i < n; ++i) f.push_back(2.0f);                                 // velocity
      for (size_t i = 0; i < n; ++i) f.push_back(i < 4 ? 120.0f : 40.0f);               // torque
      break;
    }
    case 7:
      // Only the commanded mode changes here; reported_mode_ follows in Tick after the mode report
      // delay.
      if (!req.int_args().empty()) ctrl_mode_ = static_cast<uint16_t>(req.int_args()[0]);
      break;
    case 10: {
      reply.int_container() = {1};
      const auto& f = req.float_args();
      // Echoes the float arguments after the first seven; seven or fewer give an empty list.
      reply.float_container() = std::vector<float>(f.size() > 7 ? f.begin() + 7 : f.end(), f.end());
      break;
    }
    case 11:
      reply.string_container() = {"counter = 1", "flag = 0"};
      break;
    case 23:
      reply.string_container() = plan_list_;
      break;
    case 37: {  // result of a payload calibration
      auto& tp = reply.tool_params();
      tp.name("Flange");
      tp.mass(0.5f);
      tp.CoM() = {0.0f, 0.0f, 0.05f};
      tp.inertia() = {0.001f, 0.001f, 0.001f, 0.0f, 0.0f, 0.0f};
      tp.tcp_location() = {0.0f, 0.0f, 0.1f, 1.0f, 0.0f, 0.0f, 0.0f};
      break;
    }
    case 40:
      reply.string_container() = {"Gripper"};
      break;
    case 43:
      reply.string_container() = {"minWidth", "maxWidth", "name", "offsets", "modes", "count", "unknown"};
      break;
    case 44: {
      // The parameter name is the second string argument; a name not listed below gets success
      // with no data, and "unknown" gets a failure.
      const std::string p = req.string_args().size() > 1 ? req.string_args()[1] : "";
      if (p == "minWidth") reply.float_container() = {0.0f};
      if (p == "maxWidth") reply.float_container() = {0.1f};
      if (p == "name") reply.string_container() = {"SimGripper"};
      if (p == "offsets") reply.float_container() = {1.0f, 2.0f};
      if (p == "modes") reply.string_container() = {"soft", "hard"};
      if (p == "count") reply.int_container() = {3};
      if (p == "unknown") reply.success(false);
      break;
    }
    case 45:
      reply.int_container() = {1, 0};
      break;
    case 53:
      reply.float_container() = {0.1f, 0.2f, 0.3f, 1.0f, 0.0f, 0.0f, 0.0f};
      break;
    default:
      break;  // settings: "OK" with no data
  }
}

ReplyPlan Behaviour::HandleDataRequest(const tavrel_jeb_msgs::msg::RPCRequest& req,
                                       tavrel_jeb_msgs::msg::RPCReply& reply) {
  std::lock_guard<std::mutex> lk(mutex_);
  RecordedRequest r;
  r.channel = "data";
  r.id = req.request_id();
  // Data requests record only their channel and id.
  requests_.push_back(std::move(r));

  reply.request_id(req.request_id());
  reply.success(true);
  FillDataReply(req, reply);
  uint32_t id = reply.request_id();
  bool success = true, shorten = false;
  ReplyPlan plan = ApplyReplyFaults(id, success, shorten);
  // The id field holds 16 bits, so a wrong_id fault on id 65535 wraps to 0.
  reply.request_id(static_cast<uint16_t>(id));
  if (!success) reply.success(false);
  if (shorten) {
    reply.string_container().clear();
    reply.float_container().clear();
  }
  return plan;
}

void Behaviour::FillDataReply(const tavrel_jeb_msgs::msg::RPCRequest& req, tavrel_jeb_msgs::msg::RPCReply& reply) {
  // model_ answers first; unlike operations, an id with no answer here fails.
  if (model_.Data(*this, req, reply)) return;
  switch (req.request_id()) {
    case 1:
      reply.string_container() = {data_version_};
      break;
    case 2:
      reply.string_container() = {"reachedTarget = 1", "terminated = 0"};
      break;
    case 3:
      reply.string_container() = plan_info_;
      break;
    case 8:
      reply.float_container() = {9.0f, 9.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
      break;
    default:
      reply.success(false);
      break;
  }
}

void Behaviour::Tick() {
  std::lock_guard<std::mutex> lk(mutex_);
  ++ticks_;
  // The model and kinematics move the joints and TCP first, so contact_ senses the wrench at this
  // tick's TCP; without contact, the wrenches keep their last set values.
  model_.Tick(*this);
  kinematics_.Tick(ctrl_mode_, joint_position_, tcp_pose_);
  std::array<float, 6> sensed{};
  if (contact_.Wrench(tcp_pose_, sensed)) ext_wrench_ = ext_wrench_raw_ = sensed;
  devices_.Tick(gripper_width_, gripper_force_, gripper_moving_);
  // One tick stands for one ms: with a delay of 3, a new mode is reported on the fourth tick after
  // the change, and with a delay of 0 on the first.
  if (reported_mode_ == ctrl_mode_) {
    mode_lag_ticks_ = 0;
  } else if (++mode_lag_ticks_ > mode_report_delay_ms_) {
    reported_mode_ = ctrl_mode_;
    mode_lag_ticks_ = 0;
  }
  // A burst adds per_tick failures on each of its ticks, so "timeliness_burst 5 10" adds 50 over
  // 10 ticks.
  if (timeliness_ticks_left_ > 0) {
    --timeliness_ticks_left_;
    timeliness_failures_ += timeliness_per_tick_;
  }
}

namespace {

// Keeps `msg` and hands back the one `lag_ms` ticks older. A lag that just
// began repeats the last sample published before it (the reader stalls
// there), so nothing that happens after the lag was set shows before its time.
template <typename Msg>
void Lag(std::deque<Msg>& kept, int lag_ms, Msg& msg) {
  // The lag counts calls to Lag, one per publish, not ticks; a paused stream makes no calls, so
  // its queue stands still.
  if (lag_ms == 0) {
    // Only the last sample is kept, copied in place: no allocation per tick
    // while no lag is asked for.
    if (kept.size() == 1) {
      kept.front() = msg;
    } else {
      kept.clear();
      kept.push_back(msg);
    }
    return;
  }
  // Keeps the newest lag_ms+1 samples and publishes the oldest. With lag 3 the queue starts as
  // [last, n1] and shows last until n4 arrives, which pops it and shows n1, three publishes late.
  kept.push_back(msg);
  while (kept.size() > static_cast<size_t>(lag_ms) + 1) kept.pop_front();
  if (lag_ms > 0) msg = kept.front();
}

}  // namespace

PublishPlan Behaviour::FillRealtimeStates(mox_msgs::msg::RealtimeStates& msg) {
  std::lock_guard<std::mutex> lk(mutex_);
  PublishPlan plan;
  // While paused, nothing is filled or queued and bad_bool_ is not consulted.
  if (states_paused_) {
    plan.publish = false;
    return plan;
  }
  auto& s = msg.system_status();
  s.program_running(program_running_);
  s.timeliness_failures(timeliness_failures_);
  s.ctrl_mode(reported_mode_);
  auto& g = msg.gripper_states();
  g.width(gripper_width_);
  g.force(gripper_force_);
  g.is_moving(gripper_moving_);
  Lag(lagged_states_, stream_lag_ms_, msg);
  plan.corrupt_bool = bad_bool_.Take();
  // A corrupt realtime publish also flags the next basic-stream publish, which takes the flag.
  if (plan.corrupt_bool) basic_corrupt_pending_ = true;
  return plan;
}

PublishPlan Behaviour::FillBasicStream(tavrel_jeb_msgs::msg::AllBasicStreamData& msg) {
  std::lock_guard<std::mutex> lk(mutex_);
  PublishPlan plan;
  if (states_paused_ || basic_paused_) {
    plan.publish = false;
    return plan;
  }
  auto& s = msg.system_status();
  s.system_state(system_state_);
  s.safety_state(safety_state_);
  s.safety_inputs() = safety_inputs_;
  s.digital_inputs() = digital_inputs_;
  auto& j = msg.joint();
  const size_t n = static_cast<size_t>(dof_);
  // Joint values other than position are fixed placeholders; model_ and kinematics_ may overwrite
  // any field afterwards, before the lag is applied.
  j.link_position() = joint_position_;
  j.motor_position() = joint_position_;
  j.link_velocity().assign(n, 0.0f);
  j.motor_velocity().assign(n, 0.0f);
  j.torque().assign(n, 1.0f);
  j.torque_dot().assign(n, 0.0f);
  j.torque_ext().assign(n, 0.5f);
  j.torque_interact().assign(n, 0.0f);
  j.torque_des().assign(n, 2.0f);
  j.temperature().assign(n, 30.0f);
  j.link_contact_force().clear();
  j.link_contact_pos().clear();
  auto& c = msg.cartesian();
  c.tcp_pose() = tcp_pose_;
  c.flange_pose() = tcp_pose_;
  c.ext_wrench_in_tcp() = ext_wrench_;
  c.ext_wrench_in_tcp_raw() = ext_wrench_raw_;
  // Server time comes from the tick count at one ms per tick: 2500 ticks give 2 s and 500000000
  // ns.
  msg.server_time().sec(static_cast<int32_t>(ticks_ / 1000));
  msg.server_time().nanosec(static_cast<uint32_t>((ticks_ % 1000) * 1000000));
  model_.FillBasic(*this, msg);
  kinematics_.FillBasic(msg);
  Lag(lagged_basic_, stream_lag_ms_, msg);
  // The flag is handed out once, so one bad_bool realtime publish corrupts exactly one basic
  // publish, even when that publish comes after a basic pause.
  plan.corrupt_bool = basic_corrupt_pending_;
  basic_corrupt_pending_ = false;
  return plan;
}

bool Behaviour::FillExtraStream(tavrel_jeb_msgs::msg::AllExtraStreamData& msg) {
  std::lock_guard<std::mutex> lk(mutex_);
  // Only the full pause stops this stream; it is not lagged, and it reports the current joints and
  // TCP as the desired ones.
  if (states_paused_) return false;
  msg.joint().position_des() = joint_position_;
  msg.joint().velocity_des().assign(static_cast<size_t>(dof_), 0.0f);
  msg.cartesian().tcp_pose_des() = tcp_pose_;
  return true;
}

bool Behaviour::PopEvent(tavrel_jeb_msgs::msg::EventLog& ev) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (events_.empty()) return false;
  // Events come out in the order the event command queued them.
  ev = std::move(events_.front());
  events_.pop_front();
  return true;
}

bool Behaviour::Control(const std::vector<std::string>& args, std::vector<std::string>& out) {
  std::lock_guard<std::mutex> lk(mutex_);
  if (args.empty()) {
    out.push_back("missing command");
    return false;
  }
  const std::string& cmd = args[0];
  long long v = 0;
  if (cmd == "fault") {
    if (args.size() == 2 && args[1] == "clear") {
      // Resets every fault to a default Fault, disarming all of them at once.
      no_reply_ = late_reply_ = duplicate_reply_ = wrong_id_ = fail_reply_ = short_reply_ = bad_bool_ = Fault{};
      return true;
    }
    if (args.size() < 3 || !ParseInt(args[2], v)) {
      out.push_back("usage: fault <name> <count> [arg]");
      return false;
    }
    // The count comes from args[2] and the optional non-negative arg from args[3]; late_reply
    // takes its delay from arg.
    Fault f{static_cast<int>(v), 0};
    if (args.size() > 3) {
      long long a = 0;
      if (!ParseInt(args[3], a) || a < 0) {
        out.push_back("bad fault argument");
        return false;
      }
      f.arg = static_cast<uint32_t>(a);
    }
    const std::string& name = args[1];
    if (name == "no_reply") no_reply_ = f;
    else if (name == "late_reply") late_reply_ = f;
    else if (name == "duplicate_reply") duplicate_reply_ = f;
    else if (name == "wrong_id") wrong_id_ = f;
    else if (name == "fail") fail_reply_ = f;
    else if (name == "short") short_reply_ = f;
    else if (name == "bad_bool") bad_bool_ = f;
    else {
      out.push_back("unknown fault " + name);
      return false;
    }
    return true;
  }
  if (cmd == "pause_states") {
    // With "basic", only the basic stream stops; with no argument, every state stream stops;
    // resume_states lifts both.
    if (args.size() == 2 && args[1] == "basic") {
      basic_paused_ = true;
    } else if (args.size() == 1) {
      states_paused_ = true;
    } else {
      out.push_back("usage: pause_states [basic]");
      return false;
    }
    return true;
  }
  if (cmd == "resume_states") {
    states_paused_ = basic_paused_ = false;
    return true;
  }
  if (cmd == "stream_lag") {
    if (args.size() != 2 || !ParseInt(args[1], v) || v < 0 || v > 10000) {
      out.push_back("usage: stream_lag <ms>");
      return false;
    }
    // Both lagged streams share this value, each with its own queue.
    stream_lag_ms_ = static_cast<int>(v);
    return true;
  }
  if (cmd == "ignore_motion") {
    if (args.size() != 2 || !ParseInt(args[1], v) || (v != 0 && v != 1)) {
      out.push_back("usage: ignore_motion <0|1>");
      return false;
    }
    ignore_motion_ = v == 1;
    return true;
  }
  if (cmd == "timeliness_burst") {
    long long ticks = 0;
    if (args.size() != 3 || !ParseInt(args[1], v) || !ParseInt(args[2], ticks) || v < 0 || ticks < 0) {
      out.push_back("usage: timeliness_burst <per_ms> <ms>");
      return false;
    }
    timeliness_per_tick_ = static_cast<uint64_t>(v);
    timeliness_ticks_left_ = static_cast<int>(ticks);
    return true;
  }
  if (cmd == "set" && args.size() >= 2) {
    const std::string& key = args[1];
    if (key == "timeliness_failures" && args.size() == 3 && ParseInt(args[2], v) && v >= 0) {
      timeliness_failures_ = static_cast<uint64_t>(v);
    } else if (key == "ctrl_mode" && args.size() == 3 && ParseInt(args[2], v)) {
      // Sets the reported mode too, so unlike operation 7 the change shows with no report delay.
      ctrl_mode_ = reported_mode_ = static_cast<uint16_t>(v);
    } else if (key == "mode_report_delay" && args.size() == 3 && ParseInt(args[2], v) && v >= 0 &&
               v <= 3600000) {
      mode_report_delay_ms_ = static_cast<int>(v);
    } else if (key == "program_running" && args.size() == 3 && ParseInt(args[2], v)) {
      program_running_ = v != 0;
    } else if (key == "gripper" && args.size() == 5) {
      long long moving = 0;
      // Width and force are parsed straight into the members, so on a usage error the fields
      // before the bad one are already changed.
      if (!ParseFloat(args[2], gripper_width_) || !ParseFloat(args[3], gripper_force_) ||
          !ParseInt(args[4], moving)) {
        out.push_back("usage: set gripper <width> <force> <0|1>");
        return false;
      }
      gripper_moving_ = moving != 0;
    } else if (key == "system_state" && args.size() == 3 && ParseInt(args[2], v)) {
      system_state_ = static_cast<uint16_t>(v);
    } else if (key == "safety_state" && args.size() == 3 && ParseInt(args[2], v)) {
      safety_state_ = static_cast<int16_t>(v);
    } else if ((key == "safety_input" || key == "digital_input") && args.size() == 4 && ParseInt(args[2], v)) {
      long long on = 0;
      const size_t max = key == "safety_input" ? safety_inputs_.size() : digital_inputs_.size();
      // The index is checked against the size of the chosen array before it is used.
      if (v < 0 || static_cast<size_t>(v) >= max || !ParseInt(args[3], on)) {
        out.push_back("bad input index");
        return false;
      }
      (key == "safety_input" ? safety_inputs_[static_cast<size_t>(v)] : digital_inputs_[static_cast<size_t>(v)]) = on != 0;
    } else if (key == "tcp_pose" && ParseFloats(args, 2, tcp_pose_)) {
      // ParseFloats writes the pose into tcp_pose_ within the condition, as the ext_wrench keys
      // below do, which is why their bodies are empty.
      kinematics_.PinTcpPose();
    } else if (key == "ext_wrench" && ParseFloats(args, 2, ext_wrench_)) {
    } else if (key == "ext_wrench_raw" && ParseFloats(args, 2, ext_wrench_raw_)) {
    } else if (key == "server_version" && args.size() == 3) {
      server_version_ = args[2];
    } else if (key == "data_version" && args.size() == 3) {
      data_version_ = args[2];
    } else if (key == "plan_info" && args.size() == 3) {
      // The text is unescaped before the split on '|', so an escaped separator still splits; each
      // part becomes one plan_info_ entry.
      plan_info_ = Split(Unescape(args[2]), '|');
    } else {
      out.push_back("bad set command");
      return false;
    }
    return true;
  }
  if (cmd == "event" && args.size() >= 3) {
    long long id = 0;
    if (!ParseInt(args[1], v) || !ParseInt(args[2], id)) {
      out.push_back("usage: event <level> <id> [description]");
      return false;
    }
    std::string desc;
    // Arguments after the id are joined with single spaces and then unescaped, so "\n" yields a
    // newline.
    for (size_t i = 3; i < args.size(); ++i) desc += (i > 3 ? " " : "") + args[i];
    tavrel_jeb_msgs::msg::EventLog ev;
    ev.level(static_cast<uint16_t>(v));
    ev.id(static_cast<int32_t>(id));
    ev.description(Unescape(desc));
    ev.consequences("none");
    ev.probable_causes("simulated");
    ev.recommended_actions("ignore");
    events_.push_back(std::move(ev));
    return true;
  }
  if (cmd == "requests") {
    for (const auto& r : requests_) {
      std::ostringstream ints, floats;
      for (size_t i = 0; i < r.ints.size(); ++i) ints << (i ? "," : "") << r.ints[i];
      for (size_t i = 0; i < r.floats.size(); ++i) floats << (i ? "," : "") << FloatText(r.floats[i]);
      // One tab-separated line per request; data-channel requests set only channel and id, so
      // their other fields print their defaults.
      out.push_back("REQ\t" + r.channel + "\t" + std::to_string(r.id) + "\t" + ints.str() + "\t" +
                    floats.str() + "\t" + Join(r.texts) + "\t" + std::to_string(r.raw_bytes) + "\t" +
                    r.tool_name + "\t" + r.long_text);
    }
    return true;
  }
  if (cmd == "motions") {
    for (const auto& m : motions_) {
      std::string velocity;
      for (float v : m.cartesian_velocity) velocity += (velocity.empty() ? "" : ",") + FloatText(v);
      char buf[320];
      std::snprintf(buf, sizeof(buf), "MOTION %" PRIu64 " %" PRId64 " %zu %zu %s %s", m.seq, m.receive_ns,
                    m.joint_positions, m.multi_commands, FloatText(m.first_value).c_str(), velocity.c_str());
      out.push_back(buf);
    }
    return true;
  }
  if (cmd == "cartesian_log") {
    // From a record index on, so a program can read the records as they come
    // without the answer growing with the run.
    long long from = 0;
    if (args.size() > 2 || (args.size() == 2 && (!ParseInt(args[1], from) || from < 0))) {
      out.push_back("usage: cartesian_log [<from index>]");
      return false;
    }
    // The index is the position in motions_, so clear_records restarts it at 0, and a from past
    // the end lists nothing.
    for (size_t i = static_cast<size_t>(from); i < motions_.size(); ++i) {
      const RecordedMotion& m = motions_[i];
      const auto list = [](const auto& values) {
        std::string text;
        for (float v : values) text += (text.empty() ? "" : ",") + FloatText(v);
        return text;
      };
      out.push_back("CARTESIAN " + std::to_string(i) + " " + std::to_string(m.receive_ns) + " " +
                    list(m.cartesian_pose) + " " + list(m.cartesian_velocity) + " " + list(m.cartesian_wrench));
    }
    return true;
  }
  if (cmd == "heartbeats") {
    out.push_back("HEARTBEATS " + std::to_string(heartbeats_));
    return true;
  }
  if (cmd == "clear_records") {
    // Events, faults and the stream queues are left as they are.
    requests_.clear();
    motions_.clear();
    heartbeats_ = 0;
    return true;
  }
  if (cmd == "status") {
    out.push_back("MODE " + std::to_string(ctrl_mode_) + " TICKS " + std::to_string(ticks_) +
                  " TIMELINESS " + std::to_string(timeliness_failures_));
    return true;
  }
  // Each helper returns a negative value for a command that is not its own, otherwise 1 for
  // success and 0 for failure; the first to claim a name wins, in the order contact_, kinematics_,
  // devices_, model_.
  const int contact_handled = contact_.Control(args, out);
  if (contact_handled >= 0) return contact_handled == 1;
  const int kinematics_handled = kinematics_.Control(args, out, joint_position_, tcp_pose_);
  if (kinematics_handled >= 0) return kinematics_handled == 1;
  const int device_handled = devices_.Control(args, out);
  if (device_handled >= 0) return device_handled == 1;
  const int handled = model_.Control(*this, args, out);
  if (handled >= 0) return handled == 1;
  out.push_back("unknown command " + cmd);
  return false;
}

}  // namespace robot_sim
}  // namespace tavrel
