/*
 * Simulates the controller's state machine on the Behaviour's own fields: safety and system
 * states, control modes, brake release, faults, primitives, plans and joint motion. Nothing here
 * acts until a command from Control's list sets active_; until then Operation, Data, OnMotion,
 * Tick and FillBasic return false or do nothing, leaving requests to the caller. Requests change
 * states and start timers, Tick runs the timers down each millisecond, moves the joints and
 * finishes primitives, and FillBasic publishes the resulting velocities. Every method works on
 * Behaviour fields directly under its mutex.
 */
#include "tools/robot_sim/controller_model.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tools/robot_sim/behaviour.h"

namespace tavrel {
namespace robot_sim {

namespace {

// Safety-state codes written to and compared with the Behaviour's safety_state_; an enable request
// starts the brake release from kCat1 and is refused in kCat0.
constexpr int16_t kStartup = 0, kRecovery = 9, kReduced = 10, kNormal = 12, kReleaseBrake = 24,
                  kCat0 = 40, kCat1 = 72, kCat2 = 136;
constexpr uint16_t kStoppedExternalAuto = 4, kFaultExternalAuto = 15;
constexpr int kIdle = 1, kJointImpedance = 3, kPlanMode = 7, kPrimitiveMode = 8, kAutoRecovery = 12;
constexpr uint16_t kStoppedManual = 2;
// Used as every joint's max velocity, so each tick moves a joint by at most 0.001 rad.
constexpr float kTravelSpeed = 1.0f;  // rad/s of every joint "Home" and "MoveJ" move

// System states 13 to 15 count as faults; kFaultExternalAuto (15) is the one this model sets.
bool IsFault(uint16_t system_state) { return system_state >= 13 && system_state <= 15; }

// Whole-string base-10 parse; strtoll clamps values outside long long instead of failing.
bool ToInt(const std::string& s, long long& out) {
  char* end = nullptr;
  out = std::strtoll(s.c_str(), &end, 10);
  return !s.empty() && end != nullptr && *end == '\0';
}

// Accepts "inf" and "nan" too; "home" rejects them with its own isfinite check.
bool ToFloat(const std::string& s, float& out) {
  char* end = nullptr;
  out = std::strtof(s.c_str(), &end);
  return !s.empty() && end != nullptr && *end == '\0';
}

std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.9g", v);
  return buf;
}

template <typename C>
std::string Nums(const C& values) {
  std::string out;
  for (const auto& v : values) out += (out.empty() ? "" : ",") + Num(static_cast<double>(v));
  return out;
}

}  // namespace

// Any primitive name without a script here or from "primitive" uses a default-built script in
// Tick. Request 12 can change the globals but never add names.
ControllerModel::ControllerModel() {
  scripts_["Home"] = {300, "ok"};
  scripts_["MoveJ"] = {300, "ok"};
  scripts_["ZeroFTSensor"] = {200, "ok"};
  globals_ = {{"counter", "1"}, {"flag", "0"}};
}

// Reduced safety counts as ready in any system state; otherwise the safety state must be normal or
// Cat2 and the system state 4 or 5.
bool ControllerModel::Operational(const Behaviour& b) const {
  if (b.safety_state_ == kReduced) return true;
  return (b.safety_state_ == kNormal || b.safety_state_ == kCat2) &&
         (b.system_state_ == 4 || b.system_state_ == 5);
}

void ControllerModel::FinishRelease(Behaviour& b) {
  releasing_ = false;
  b.safety_state_ = kNormal;
  b.system_state_ = kStoppedExternalAuto;
}

// Snapshots the current velocities so Tick can ramp them linearly to zero over decay_ms_ ticks.
void ControllerModel::StartDecay() {
  decay_from_ = motor_velocity_;
  decay_left_ms_ = decay_ms_;
}

bool ControllerModel::Permits(const Behaviour& b, int mode) const {
  // IDLE always; automatic recovery only in the recovery state; every other
  // mode only while the robot is ready.
  if (mode == kIdle) return true;
  if (mode == kAutoRecovery) return b.safety_state_ == kRecovery;
  // Any mode below 1 or above 12 is refused.
  return mode >= 2 && mode <= 11 && Operational(b);
}

// Entering IDLE from another mode stops joint travel and starts the velocity ramp-down; entering
// joint impedance makes the dynamics hold the current positions; leaving primitive or plan mode
// stops what ran there. program_running_ is cleared on every accepted switch, also when the mode
// stays the same.
bool ControllerModel::SwitchMode(Behaviour& b, int mode) {
  if (!Permits(b, mode)) return false;
  if (mode == kIdle && b.ctrl_mode_ != kIdle) {
    joints_travelling_ = false;
    StartDecay();
  }
  if (mode == kJointImpedance && b.ctrl_mode_ != kJointImpedance) dynamics_.Hold(b.joint_position_);
  if (mode != kPrimitiveMode) primitive_running_ = false;
  if (mode != kPlanMode) plan_running_ = false;
  b.program_running_ = false;
  b.ctrl_mode_ = static_cast<uint16_t>(mode);
  return true;
}

// False means the model did not handle the request (inactive, or a procedure id not listed below)
// and the caller answers it; true means reply is set, with refuse() marking success false.
bool ControllerModel::Operation(Behaviour& b, const mox_msgs::msg::RPCRequest& req,
                                mox_msgs::msg::RPCReply& reply) {
  if (!active_) return false;
  const std::vector<int32_t>& ints = req.int_args();
  const std::string text(req.long_string_arg().c_str(), req.long_string_arg().size());
  auto refuse = [&] {
    reply.success(false);
    return true;
  };
  switch (req.procedure_id()) {
    case 1:  // enable: brake release, then ready
      // Refused while the input set by "estop" is on, in Cat0 or while booting. From Cat1 Tick
      // finishes the release after enable_ms_ ticks, or never with enable_time hold (-1) until
      // "release_brakes". In any other safety state the request succeeds without change.
      if (b.safety_inputs_[7] || b.safety_state_ == kCat0 || boot_left_ms_ > 0) return refuse();
      if (b.safety_state_ == kCat1) {
        b.safety_state_ = kReleaseBrake;
        releasing_ = true;
        enable_left_ms_ = enable_ms_;
      }
      return true;
    case 2:  // clear fault
      // Starts the clear timer only in a fault, only when it is clearable (clear_ms not -1) and
      // only when none is pending, so repeated requests do not restart it.
      if (IsFault(b.system_state_) && fault_clear_ms_ >= 0 && fault_clear_left_ms_ < 0) {
        fault_clear_left_ms_ = fault_clear_ms_;
      }
      return true;
    case 6: {
      // Without a robot_info override the request is left to the caller. With dof 7 the reply has
      // 28 floats: upper limits, lower limits, velocities of 2.0 (0.0 for the chosen joint), then
      // 120 for joints 0 to 3 and 40 for the rest.
      if (!info_override_) return false;
      reply.string_container() = {"SIM-" + b.serial_};
      reply.int_container() = {info_dof_e_, info_dof_m_, info_dof_, 1};
      auto& f = reply.float_container();
      f.clear();
      const int n = info_dof_ < 0 ? 0 : info_dof_;
      for (int i = 0; i < n; ++i) f.push_back(JointUpperLimit(static_cast<size_t>(i)));
      for (int i = 0; i < n; ++i) f.push_back(JointLowerLimit(static_cast<size_t>(i)));
      for (int i = 0; i < n; ++i) f.push_back(i == info_zero_velocity_joint_ ? 0.0f : 2.0f);
      for (int i = 0; i < n; ++i) f.push_back(i < 4 ? 120.0f : 40.0f);
      return true;
    }
    case 7:
      if (ints.size() != 1 || !SwitchMode(b, ints[0])) return refuse();
      return true;
    case 8:
      // Stored as given, with no length check; "model" shows them.
      digital_outputs_.assign(ints.begin(), ints.end());
      return true;
    case 71:  // joint impedance
      if (!dynamics_.SetImpedance(req.float_args(), b.joint_position_.size())) return refuse();
      return true;
    case 11:
      reply.string_container().clear();
      // std::map order, so entries come sorted by name.
      for (const auto& [name, value] : globals_) reply.string_container().push_back(name + " = " + value);
      return true;
    case 12: {
      // "name = value, name = value": every name must exist, or nothing changes.
      std::map<std::string, std::string> updated = globals_;
      // Trace of "counter = 5, flag = 1": the first item ends at the ", " at index 11, pos becomes
      // 13, the second runs to the end and pos becomes 23, past length 21. An empty text or a
      // trailing ", " yields an item without " = " and is refused; only the first " = " splits, so
      // a value may contain another.
      size_t pos = 0;
      while (pos <= text.size()) {
        size_t end = text.find(", ", pos);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(pos, end - pos);
        const size_t eq = item.find(" = ");
        if (eq == std::string::npos || updated.count(item.substr(0, eq)) == 0) return refuse();
        updated[item.substr(0, eq)] = item.substr(eq + 3);
        pos = end + 2;
      }
      globals_ = updated;
      return true;
    }
    case 21: {  // primitive
      // Needs primitive mode, no fault and text shaped Name(params); the name is everything before
      // the first '(' and params everything between it and the final ')'.
      const size_t open = text.find('(');
      if (b.ctrl_mode_ != kPrimitiveMode || IsFault(b.system_state_) || open == std::string::npos ||
          text.empty() || text.back() != ')') {
        return refuse();
      }
      const std::string name = text.substr(0, open);
      const std::string params = text.substr(open + 1, text.size() - open - 2);
      // "Home" and "MoveJ" with a target drive the joints there at a bounded speed.
      std::vector<float> target;
      bool valid = false;
      // MoveJ is refused only when MoveJTarget returns true with valid false; otherwise it runs,
      // travelling only when a target came back.
      if (name == "MoveJ" && MoveJTarget(params, b.joint_position_.size(), target, valid) && !valid) {
        return refuse();
      }
      // Home travels only when a "home" posture matching the joint count was set; else only its
      // script timer runs.
      if (name == "Home" && home_.size() == b.joint_position_.size()) target = home_;
      if (!target.empty()) {
        joint_target_ = target;
        joint_max_vel_.assign(target.size(), kTravelSpeed);
        joints_travelling_ = true;
      }
      // Any name is accepted; a restart clears reached and terminated, which data request 2
      // reports.
      primitive_ = name;
      primitive_params_ = params;
      primitive_elapsed_ms_ = 0;
      primitive_running_ = true;
      reached_target_ = 0;
      terminated_ = 0;
      b.program_running_ = true;
      return true;
    }
    case 22: {  // plan by name
      bool known = false;
      for (const auto& p : b.plan_list_) known = known || p == text;
      if (b.ctrl_mode_ != kPlanMode || !known) return refuse();
      plan_ = text;
      plan_running_ = true;
      plan_paused_ = false;
      plan_steps_ = 0;
      b.program_running_ = true;
      // The eight fields: plan name, two fixed names, status, breakpoint flag, the first int
      // argument or 0, step count, and a last flag that stop sets to 0. Later requests update
      // fields by index only when all eight are present.
      b.plan_info_ = {plan_, "Main", "node1", "RUNNING", breakpoint_mode_ ? "1" : "0",
                      ints.empty() ? "0" : std::to_string(ints[0]), "0", "1"};
      return true;
    }
    case 24:
    case 25:
      if (b.ctrl_mode_ != kPlanMode || !plan_running_) return refuse();
      // 24 pauses and 25 resumes; both need a running plan in plan mode.
      plan_paused_ = req.procedure_id() == 24;
      if (b.plan_info_.size() == 8) b.plan_info_[3] = plan_paused_ ? "PAUSED" : "RUNNING";
      return true;
    case 26:
      // Stop needs plan mode but not a running plan.
      if (b.ctrl_mode_ != kPlanMode) return refuse();
      plan_running_ = false;
      b.program_running_ = false;
      if (b.plan_info_.size() == 8) {
        b.plan_info_[3] = "STOPPED";
        b.plan_info_[7] = "0";
      }
      return true;
    case 27:
      if (b.ctrl_mode_ != kPlanMode || ints.size() != 1) return refuse();
      breakpoint_mode_ = ints[0] != 0;
      if (b.plan_info_.size() == 8) b.plan_info_[4] = breakpoint_mode_ ? "1" : "0";
      return true;
    case 28:
      // A step needs breakpoint mode and a running plan; a paused plan still counts as running.
      if (b.ctrl_mode_ != kPlanMode || !breakpoint_mode_ || !plan_running_) return refuse();
      ++plan_steps_;
      if (b.plan_info_.size() == 8) b.plan_info_[6] = std::to_string(plan_steps_);
      return true;
    default:
      return false;
  }
}

bool ControllerModel::Data(Behaviour&, const tavrel_jeb_msgs::msg::RPCRequest& req,
                           tavrel_jeb_msgs::msg::RPCReply& reply) {
  // Only request id 2 is answered here. While corrupt_states has replies left, an empty entry goes
  // between the two lines and the count drops by one.
  if (!active_ || req.request_id() != 2) return false;
  auto& entries = reply.string_container();
  entries = {"reachedTarget = " + std::to_string(reached_target_),
             "terminated = " + std::to_string(terminated_)};
  if (corrupt_states_left_ > 0) {
    --corrupt_states_left_;
    entries.insert(entries.begin() + 1, std::string());
  }
  return true;
}

void ControllerModel::OnMotion(Behaviour& b, const mox_msgs::msg::MotionCommands& cmd) {
  if (!active_) return;
  // Every command is recorded and counted for "last_motion", also in modes that ignore it.
  last_motion_ = cmd;
  ++motions_applied_;
  const auto& joint = cmd.joint_commands();
  const size_t n = b.joint_position_.size();
  // Joint impedance hands the command to the dynamics; mode 5 copies positions at once; 4, 6 and
  // 12 travel at the sent max velocities; 9 and 10 take the single Cartesian pose; 11 takes the
  // last multi pose or else the single one. Joint vectors whose length differs from the joint
  // count are ignored, as are commands in every other mode.
  switch (b.ctrl_mode_) {
    case kJointImpedance:
      dynamics_.OnCommand(joint.position(), joint.velocity(), joint.acceleration());
      break;
    case 5:  // streamed joint positions are taken as they come
      if (joint.position().size() == n) b.joint_position_ = joint.position();
      break;
    case 4:
    case 6:
    case kAutoRecovery:  // sent targets are travelled at the given speed
      if (joint.position().size() == n && joint.max_vel().size() == n) {
        joint_target_ = joint.position();
        joint_max_vel_ = joint.max_vel();
        joints_travelling_ = true;
      }
      break;
    case 9:
    case 10:
      b.tcp_pose_ = cmd.cartesian_commands().pose();
      break;
    case 11:
      if (!cmd.cartesian_multi_commands().empty()) {
        b.tcp_pose_ = cmd.cartesian_multi_commands().back().pose();
      } else {
        b.tcp_pose_ = cmd.cartesian_commands().pose();
      }
      break;
    default:
      break;
  }
}

void ControllerModel::Tick(Behaviour& b) {
  if (!active_) return;
  const size_t n = b.joint_position_.size();
  // Sized to the joint count before anything below indexes it.
  if (motor_velocity_.size() != n) motor_velocity_.assign(n, 0.0f);

  // "boot 3" reaches Cat1 after three ticks; an enable request is then needed.
  if (boot_left_ms_ > 0 && --boot_left_ms_ == 0) b.safety_state_ = kCat1;
  // Post-decrement timers fire one tick after reaching zero: enable_time 0 finishes the release on
  // the next tick, 5 on the sixth; -1 never fires.
  if (releasing_ && enable_left_ms_ >= 0 && enable_left_ms_-- == 0) FinishRelease(b);
  // Restores the system state saved when the fault began, if the fault is still there.
  if (fault_clear_left_ms_ >= 0 && fault_clear_left_ms_-- == 0) {
    if (IsFault(b.system_state_)) b.system_state_ = state_before_fault_;
  }

  // Travel takes precedence over impedance and the idle ramp. Each tick a joint moves |max_vel| *
  // 1 ms toward its target and snaps once within one step: at 1 rad/s a 0.0025 rad gap closes in
  // three ticks (0.001, 0.001, then 0.0005). Velocity reads ±max_vel while moving and 0 once
  // there; travel ends when all joints arrive.
  if (joints_travelling_) {
    bool arrived = true;
    for (size_t i = 0; i < n; ++i) {
      const float step = std::fabs(joint_max_vel_[i]) * 0.001f;
      const float diff = joint_target_[i] - b.joint_position_[i];
      if (std::fabs(diff) <= step) {
        b.joint_position_[i] = joint_target_[i];
        motor_velocity_[i] = 0.0f;
      } else {
        b.joint_position_[i] += diff > 0 ? step : -step;
        motor_velocity_[i] = diff > 0 ? joint_max_vel_[i] : -joint_max_vel_[i];
        arrived = false;
      }
    }
    joints_travelling_ = !arrived;
  } else if (b.ctrl_mode_ == kJointImpedance) {
    // Without drives the dynamics are held at the current positions, so they resume from there.
    if (Operational(b)) {
      dynamics_.Step(b.joint_position_, motor_velocity_);
    } else {  // drives off: the brakes hold the joints
      dynamics_.Hold(b.joint_position_);
      motor_velocity_.assign(n, 0.0f);
    }
  } else if (b.ctrl_mode_ == kIdle && decay_ms_ >= 0) {
    if (decay_left_ms_ > 0) {
      --decay_left_ms_;
      const float scale = decay_ms_ > 0 ? static_cast<float>(decay_left_ms_) / decay_ms_ : 0.0f;
      for (size_t i = 0; i < n && i < decay_from_.size(); ++i) motor_velocity_[i] = decay_from_[i] * scale;
    } else {
      motor_velocity_.assign(n, 0.0f);
    }
  }

  // "ok" finishes once the duration has passed and, for Home and MoveJ, the joints have arrived:
  // Home with 300 ms but 0.5 rad to go at 1 rad/s finishes after about 500 ticks. "fault" fails at
  // half the duration, saving the system state for clear fault; "never" runs until a mode switch.
  if (primitive_running_) {
    ++primitive_elapsed_ms_;
    const PrimitiveScript script =
        scripts_.count(primitive_) ? scripts_.at(primitive_) : PrimitiveScript{};
    // A primitive that moves the joints reports its target reached once they are there.
    const bool moving = (primitive_ == "Home" || primitive_ == "MoveJ") && joints_travelling_;
    if (script.outcome == "ok" && primitive_elapsed_ms_ >= script.duration_ms && !moving) {
      // Finishing "ZeroFTSensor" removes the contact model's sensor bias.
      if (primitive_ == "ZeroFTSensor") b.contact_.ZeroSensor();
      reached_target_ = 1;
      terminated_ = 1;
      primitive_running_ = false;
      b.program_running_ = false;
    } else if (script.outcome == "fault" && primitive_elapsed_ms_ >= script.duration_ms / 2) {
      // A fault leaves reached at 0 with terminated 1.
      state_before_fault_ = b.system_state_;
      b.system_state_ = kFaultExternalAuto;
      terminated_ = 1;
      primitive_running_ = false;
      b.program_running_ = false;
    }
  }
}

void ControllerModel::FillBasic(Behaviour& b, tavrel_jeb_msgs::msg::AllBasicStreamData& msg) {
  if (!active_) return;
  const size_t n = b.joint_position_.size();
  if (motor_velocity_.size() != n) motor_velocity_.assign(n, 0.0f);
  // Link velocity mirrors motor velocity; external torque comes from the dynamics for n joints.
  msg.joint().motor_velocity() = motor_velocity_;
  msg.joint().link_velocity() = motor_velocity_;
  msg.joint().torque_ext() = dynamics_.external_torque(n);
}

// -1 when the command is not this model's, 0 with a usage line on bad arguments, 1 when done.
int ControllerModel::Control(Behaviour& b, const std::vector<std::string>& args,
                             std::vector<std::string>& out) {
  const std::string& cmd = args[0];
  static const char* const kCommands[] = {
      "ready", "boot", "estop", "enabling_button", "enable_time", "release_brakes", "minor_fault",
      "critical_fault", "reduced", "recovery", "moving", "decay", "joints", "primitive", "corrupt_states", "plans",
      "model", "last_motion", "robot_info", "home", "manual", "ext_torque", "joint_impedance"};
  bool mine = false;
  for (const char* c : kCommands) mine = mine || cmd == c;
  if (!mine) return -1;
  // Any listed command, even a refused one, activates the model; nothing here clears active_, so
  // from then on it answers what it handles.
  active_ = true;
  long long v = 0;
  auto usage = [&](const char* text) {
    out.push_back(std::string("usage: ") + text);
    return 0;
  };
  // Also drops a boot countdown, a brake release and a pending fault clear; the enabling-button
  // input, primitive and plan stay as they are.
  if (cmd == "ready") {  // enabled, no fault, IDLE
    b.safety_state_ = kNormal;
    b.system_state_ = kStoppedExternalAuto;
    b.safety_inputs_[7] = false;
    b.ctrl_mode_ = kIdle;
    boot_left_ms_ = 0;
    releasing_ = false;
    fault_clear_left_ms_ = -1;
    return 1;
  }
  if (cmd == "boot") {
    if (args.size() != 2 || !ToInt(args[1], v) || v < 1) return usage("boot <ms>");
    b.safety_state_ = kStartup;
    b.system_state_ = kStoppedExternalAuto;
    boot_left_ms_ = static_cast<int>(v);
    return 1;
  }
  // enabling_button only sets input 5. Setting estop drops to Cat1 and aborts a brake release;
  // clearing it changes only the input, so an enable request is still needed.
  if (cmd == "estop" || cmd == "enabling_button") {
    if (args.size() != 2 || !ToInt(args[1], v)) return usage("estop|enabling_button <0|1>");
    if (cmd == "enabling_button") {
      b.safety_inputs_[5] = v != 0;
      return 1;
    }
    b.safety_inputs_[7] = v != 0;
    if (v != 0) {  // drives off: the robot must be enabled again afterwards
      b.safety_state_ = kCat1;
      releasing_ = false;
    }
    return 1;
  }
  if (cmd == "manual") {  // the operator turned the key to Manual (1) or back to Auto (0)
    if (args.size() != 2 || !ToInt(args[1], v)) return usage("manual <0|1>");
    // Entering Manual saves the system state and leaving restores it; repeating either is ignored.
    if (v != 0 && b.system_state_ != kStoppedManual) {
      system_state_before_manual_ = b.system_state_;
      b.system_state_ = kStoppedManual;
    } else if (v == 0 && b.system_state_ == kStoppedManual) {
      b.system_state_ = system_state_before_manual_;
    }
    return 1;
  }
  if (cmd == "ext_torque" || cmd == "joint_impedance") {
    return dynamics_.Control(args, b.joint_position_.size(), out);
  }
  if (cmd == "enable_time") {  // of the enable requests from now on
    if (args.size() == 2 && args[1] == "hold") {
      enable_ms_ = -1;
    } else if (args.size() == 2 && ToInt(args[1], v) && v >= 0 && v <= 3600000) {
      enable_ms_ = static_cast<int>(v);
    } else {
      return usage("enable_time <ms>|hold");
    }
    return 1;
  }
  if (cmd == "release_brakes") {  // ends the brake release under way now, held or timed
    if (args.size() != 1) return usage("release_brakes");
    if (!releasing_) {
      out.push_back("no brake release under way");
      return 0;
    }
    FinishRelease(b);
    return 1;
  }
  if (cmd == "minor_fault") {  // clears that long after a clear request; -1: never
    if (args.size() != 2 || !ToInt(args[1], v) || v < -1) return usage("minor_fault <clear_ms|-1>");
    // Saved only when not already faulted, so a second fault still restores the first pre-fault
    // state; any pending clear is cancelled.
    if (!IsFault(b.system_state_)) state_before_fault_ = b.system_state_;
    b.system_state_ = kFaultExternalAuto;
    fault_clear_ms_ = static_cast<int>(v);
    fault_clear_left_ms_ = -1;
    return 1;
  }
  // Enable requests stay refused until a command such as ready or reduced sets the safety state
  // again.
  if (cmd == "critical_fault") {
    b.safety_state_ = kCat0;
    return 1;
  }
  if (cmd == "reduced") {
    if (args.size() != 2 || !ToInt(args[1], v)) return usage("reduced <0|1>");
    b.safety_state_ = v ? kReduced : kNormal;
    return 1;
  }
  // In the recovery state only mode 12, besides IDLE, is permitted.
  if (cmd == "recovery") {  // a joint left its limits: recovery state
    float pos = 0.0f;
    if (args.size() != 3 || !ToInt(args[1], v) || v < 0 || static_cast<size_t>(v) >= b.joint_position_.size() ||
        !ToFloat(args[2], pos)) {
      return usage("recovery <joint> <position>");
    }
    b.safety_state_ = kRecovery;
    b.joint_position_[static_cast<size_t>(v)] = pos;
    return 1;
  }
  // Ends any idle ramp; Tick decides how long the speed lasts.
  if (cmd == "moving") {  // every motor turning at this speed
    float speed = 0.0f;
    if (args.size() != 2 || !ToFloat(args[1], speed)) return usage("moving <rad/s>");
    motor_velocity_.assign(b.joint_position_.size(), speed);
    decay_left_ms_ = 0;
    return 1;
  }
  if (cmd == "decay") {
    if (args.size() != 2) return usage("decay <ms>|never");
    if (args[1] == "never") {
      decay_ms_ = -1;
    } else if (ToInt(args[1], v) && v >= 0) {
      decay_ms_ = static_cast<int>(v);
    } else {
      return usage("decay <ms>|never");
    }
    return 1;
  }
  if (cmd == "joints") {
    if (args.size() == 1) {
      out.push_back("JOINTS " + Nums(b.joint_position_));
      return 1;
    }
    // Without arguments it prints the positions; otherwise it needs exactly one value per joint.
    if (args.size() != b.joint_position_.size() + 1) return usage("joints [<q0> ... <qn>]");
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (!ToFloat(args[i + 1], b.joint_position_[i])) return usage("joints [<q0> ... <qn>]");
    }
    return 1;
  }
  if (cmd == "primitive") {
    // Replaces or adds the script for a name; duration 0 with ok finishes on the first tick.
    if (args.size() != 4 || !ToInt(args[2], v) || v < 0 ||
        (args[3] != "ok" && args[3] != "never" && args[3] != "fault")) {
      return usage("primitive <name> <duration_ms> ok|never|fault");
    }
    scripts_[args[1]] = {static_cast<int>(v), args[3]};
    return 1;
  }
  if (cmd == "home") {  // the posture "Home" drives to
    if (args.size() != b.joint_position_.size() + 1) return usage("home <q0> ... <qn>");
    std::vector<float> q(b.joint_position_.size());
    for (size_t i = 0; i < q.size(); ++i) {
      if (!ToFloat(args[i + 1], q[i]) || !std::isfinite(q[i])) return usage("home <q0> ... <qn>");
    }
    home_ = q;
    return 1;
  }
  // Number of later data replies that get the empty entry.
  if (cmd == "corrupt_states") {
    if (args.size() != 2 || !ToInt(args[1], v) || v < 0) return usage("corrupt_states <replies>");
    corrupt_states_left_ = static_cast<int>(v);
    return 1;
  }
  // May leave the list empty, after which every plan request is refused.
  if (cmd == "plans") {
    b.plan_list_.assign(args.begin() + 1, args.end());
    return 1;
  }
  if (cmd == "robot_info") {  // off | <dof_e> <dof_m> <dof> <zero_velocity_joint|-1>
    if (args.size() == 2 && args[1] == "off") {
      info_override_ = false;
      return 1;
    }
    long long e = 0, m = 0, n = 0, z = 0;
    // dof is bounded to 0..100 because it sizes the float blocks; the other values are stored as
    // given.
    if (args.size() != 5 || !ToInt(args[1], e) || !ToInt(args[2], m) || !ToInt(args[3], n) ||
        !ToInt(args[4], z) || n < 0 || n > 100) {
      return usage("robot_info off | <dof_e> <dof_m> <dof> <zero_velocity_joint|-1>");
    }
    info_override_ = true;
    info_dof_e_ = static_cast<int>(e);
    info_dof_m_ = static_cast<int>(m);
    info_dof_ = static_cast<int>(n);
    info_zero_velocity_joint_ = static_cast<int>(z);
    return 1;
  }
  // Text dump for tests: states, primitive, plan, globals, velocity, TCP pose and digital outputs.
  if (cmd == "model") {
    out.push_back("STATE system=" + std::to_string(b.system_state_) +
                  " safety=" + std::to_string(b.safety_state_) + " mode=" + std::to_string(b.ctrl_mode_) +
                  " program=" + std::to_string(b.program_running_ ? 1 : 0));
    out.push_back("PRIMITIVE " + (primitive_.empty() ? std::string("-") : primitive_) + " running=" +
                  std::to_string(primitive_running_ ? 1 : 0) + " reached=" + std::to_string(reached_target_) +
                  " terminated=" + std::to_string(terminated_) + " params=" + primitive_params_);
    out.push_back("PLAN " + (plan_.empty() ? std::string("-") : plan_) + " running=" +
                  std::to_string(plan_running_ ? 1 : 0) + " paused=" + std::to_string(plan_paused_ ? 1 : 0) +
                  " breakpoint=" + std::to_string(breakpoint_mode_ ? 1 : 0) + " steps=" + std::to_string(plan_steps_));
    std::string globals;
    for (const auto& [name, value] : globals_) globals += (globals.empty() ? "" : "|") + name + "=" + value;
    out.push_back("GLOBALS " + globals);
    out.push_back("VELOCITY " + Nums(motor_velocity_));
    out.push_back("TCP " + Nums(b.tcp_pose_));
    out.push_back("DIGITAL " + Nums(digital_outputs_));
    return 1;
  }
  if (cmd == "last_motion") {  // the whole latest motion-commands message
    const auto& m = last_motion_;
    const auto& j = m.joint_commands();
    const auto& c = m.cartesian_commands();
    out.push_back("SEQ " + std::to_string(m.sequence_num()) + " COUNT " + std::to_string(motions_applied_));
    out.push_back("J_TORQUE " + Nums(j.torque()));
    out.push_back("J_POSITION " + Nums(j.position()));
    out.push_back("J_VELOCITY " + Nums(j.velocity()));
    out.push_back("J_ACCELERATION " + Nums(j.acceleration()));
    out.push_back("J_MAX_VEL " + Nums(j.max_vel()));
    out.push_back("J_MAX_ACC " + Nums(j.max_acc()));
    out.push_back("J_FLAGS " + Num(j.friction_comp_scale()) + " " + std::to_string(j.disable_gravity_comp()) +
                  " " + std::to_string(j.disable_soft_limit()));
    out.push_back("C_POSE " + Nums(c.pose()));
    out.push_back("C_WRENCH " + Nums(c.wrench()));
    out.push_back("C_VELOCITY " + Nums(c.velocity()));
    out.push_back("C_ACCELERATION " + Nums(c.acceleration()));
    out.push_back("C_LIMITS " + Num(c.max_linear_vel()) + "," + Num(c.max_angular_vel()) + "," +
                  Num(c.max_linear_acc()) + "," + Num(c.max_angular_acc()));
    out.push_back("MULTI " + std::to_string(m.cartesian_multi_commands().size()) + " " +
                  std::to_string(m.joint_multi_positions().size()));
    for (size_t i = 0; i < m.cartesian_multi_commands().size(); ++i) {
      out.push_back("MULTI_POSE " + Nums(m.cartesian_multi_commands()[i].pose()));
    }
    for (const auto& q : m.joint_multi_positions()) out.push_back("MULTI_JOINTS " + Nums(q));
    return 1;
  }
  return 0;
}

}  // namespace robot_sim
}  // namespace tavrel
