// Behaviour model of the simulated robot controller: what the robot reports
// and how it answers. The wire layer asks it for every message it publishes
// and every reply it writes; tests steer it through the control channel.
// New behaviour (modes, faults, primitives, kinematics) goes here, not into
// the wire layer.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "msgs/mox_msgs/msg/MotionCommands.h"
#include "msgs/mox_msgs/msg/RPCReply.h"
#include "msgs/mox_msgs/msg/RPCRequest.h"
#include "msgs/mox_msgs/msg/RealtimeStates.h"
#include "msgs/tavrel_jeb_msgs/msg/AllBasicStreamData.h"
#include "msgs/tavrel_jeb_msgs/msg/AllExtraStreamData.h"
#include "msgs/tavrel_jeb_msgs/msg/EventLog.h"
#include "msgs/tavrel_jeb_msgs/msg/RPCReply.h"
#include "msgs/tavrel_jeb_msgs/msg/RPCRequest.h"
#include "tools/robot_sim/contact.h"
#include "tools/robot_sim/controller_model.h"
#include "tools/robot_sim/devices.h"
#include "tools/robot_sim/kinematics.h"

namespace tavrel {
namespace robot_sim {

// How the wire layer delivers one reply.
struct ReplyPlan {
  bool send = true;      // false: the request goes unanswered
  uint32_t delay_ms = 0; // written this long after the request arrived
  int copies = 1;        // more than 1: the same reply again
};

// Whether the next published sample carries a bool byte other than 0 or 1.
struct PublishPlan {
  bool publish = true;
  bool corrupt_bool = false;
};

class Behaviour {
  friend class ControllerModel;  // modes, safety, motion, primitives; runs under mutex_

 public:
  Behaviour(std::string serial, int dof);

  const std::string& serial() const { return serial_; }

  // ---- wire -> behaviour (DDS threads) ----
  void OnHeartbeat();
  void OnMotionCommand(const mox_msgs::msg::MotionCommands& cmd, int64_t receive_ns);
  ReplyPlan HandleOperation(const mox_msgs::msg::RPCRequest& req, mox_msgs::msg::RPCReply& reply);
  ReplyPlan HandleDataRequest(const tavrel_jeb_msgs::msg::RPCRequest& req,
                              tavrel_jeb_msgs::msg::RPCReply& reply);

  // ---- wire -> behaviour (stream thread, once per millisecond) ----
  void Tick();
  PublishPlan FillRealtimeStates(mox_msgs::msg::RealtimeStates& msg);
  PublishPlan FillBasicStream(tavrel_jeb_msgs::msg::AllBasicStreamData& msg);
  bool FillExtraStream(tavrel_jeb_msgs::msg::AllExtraStreamData& msg);

  // ---- control channel ----
  // Runs one command; the result lines are appended to `out`. False: unknown
  // command or bad arguments (reason in `out`).
  bool Control(const std::vector<std::string>& args, std::vector<std::string>& out);
  // Event records queued by the control channel for the wire to publish.
  bool PopEvent(tavrel_jeb_msgs::msg::EventLog& ev);

 private:
  struct RecordedRequest {
    std::string channel;  // "op" or "data"
    uint32_t id = 0;
    std::vector<int32_t> ints;
    std::vector<float> floats;
    std::vector<std::string> texts;
    std::string long_text;
    size_t raw_bytes = 0;
    std::string tool_name;
  };
  struct RecordedMotion {
    uint64_t seq = 0;
    int64_t receive_ns = 0;
    size_t joint_positions = 0;
    size_t multi_commands = 0;
    float first_value = 0.0f;  // first joint position, else the first Cartesian pose value
    std::array<float, 6> cartesian_velocity{};  // of the single Cartesian command
    std::array<float, 7> cartesian_pose{};      // of the single Cartesian command
    std::array<float, 6> cartesian_wrench{};    // of the single Cartesian command
  };
  // A fault that affects the next `remaining` replies (negative = until cleared).
  struct Fault {
    int remaining = 0;
    uint32_t arg = 0;
    bool Take() {
      if (remaining == 0) return false;
      if (remaining > 0) --remaining;
      return true;
    }
  };

  ReplyPlan ApplyReplyFaults(uint32_t& id, bool& success, bool& shorten);
  void FillOperationReply(const mox_msgs::msg::RPCRequest& req, mox_msgs::msg::RPCReply& reply);
  void FillDataReply(const tavrel_jeb_msgs::msg::RPCRequest& req, tavrel_jeb_msgs::msg::RPCReply& reply);
  static std::string Join(const std::vector<std::string>& v);

  const std::string serial_;
  const int dof_;
  std::mutex mutex_;  // guards everything below; taken by DDS threads, the stream thread and the control thread

  // robot state
  uint16_t ctrl_mode_ = 1;
  // Mode the real-time states report: follows ctrl_mode_ after
  // mode_report_delay_ms_ ticks, as a controller that is slow to show a switch.
  uint16_t reported_mode_ = 1;
  int mode_report_delay_ms_ = 0;
  int mode_lag_ticks_ = 0;
  bool program_running_ = false;
  uint64_t timeliness_failures_ = 0;
  float gripper_width_ = 0.0f, gripper_force_ = 0.0f;
  bool gripper_moving_ = false;
  uint16_t system_state_ = 3;
  int16_t safety_state_ = 12;
  std::array<bool, 8> safety_inputs_{};
  std::array<bool, 18> digital_inputs_{};
  std::array<float, 7> tcp_pose_{};
  std::array<float, 6> ext_wrench_{};
  std::array<float, 6> ext_wrench_raw_{};
  std::vector<float> joint_position_;
  uint64_t ticks_ = 0;
  std::string server_version_ = "v1.9.3";
  std::string data_version_ = "tavrel_jeb:v1.4";
  std::vector<std::string> plan_info_;
  std::vector<std::string> plan_list_ = {"PlanA", "PlanB"};

  // faults
  bool states_paused_ = false;
  bool basic_paused_ = false;  // only the basic stream stopped; real-time states go on
  bool basic_corrupt_pending_ = false;  // the bad-bool fault also hits the next basic sample
  // > 0: the real-time states and the basic stream carry what was true this
  // many milliseconds earlier, as a client whose reader is behind sees them.
  // The samples of the last stream_lag_ms_ + 1 ticks (the latest alone
  // without a lag).
  int stream_lag_ms_ = 0;
  // Motion commands are recorded but not followed: a robot whose drives
  // stopped following (a follower that does not track).
  bool ignore_motion_ = false;
  std::deque<mox_msgs::msg::RealtimeStates> lagged_states_;
  std::deque<tavrel_jeb_msgs::msg::AllBasicStreamData> lagged_basic_;
  Fault no_reply_, late_reply_, duplicate_reply_, wrong_id_, fail_reply_, short_reply_, bad_bool_;
  uint64_t timeliness_per_tick_ = 0;
  int timeliness_ticks_left_ = 0;

  // records
  std::vector<RecordedRequest> requests_;
  std::vector<RecordedMotion> motions_;
  uint64_t heartbeats_ = 0;
  std::deque<tavrel_jeb_msgs::msg::EventLog> events_;

  ControllerModel model_;  // under mutex_
  DeviceRegistry devices_;  // under mutex_
  SimKinematics kinematics_;  // under mutex_: URDF, tool, poses from the joints
  ContactModel contact_;      // under mutex_: operator wrench, environment, sensor offset
};

}  // namespace robot_sim
}  // namespace tavrel
