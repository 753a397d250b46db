// Plans, primitives and global variables.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "foundation/impl_access.h"
#include "robot/primitive_codec.h"
#include "robot/robot_impl.h"
#include "robot/robot_waits.h"

namespace tavrel {
namespace mox {

namespace {

// Builds a method tag, e.g. Tag("StopPlan") gives "[tavrel::mox::Robot::StopPlan]".
std::string Tag(const char* operation) {
  return std::string("[tavrel::mox::Robot::") + operation + "]";
}

// Requests of the primitive states before a reply with an empty entry is
// given up on.
constexpr int kPrimitiveStateAttempts = 6;
// Fixed pause after a start request when the caller asks to block. Nothing is polled, so it gives
// the robot time to start but does not confirm that it did.
constexpr uint32_t kStartPauseMs = 300;
// Poll period of WaitForPrimitiveWith, handed to the pause callback on each round.
constexpr uint32_t kPrimitivePollMs = 200;

// Throws std::length_error when the text exceeds kMaxCommandTextLength; the message gives the
// actual size against the limit in bytes.
void RequireLength(const std::string& text, const std::string& tag, const char* map_name) {
  if (text.size() > robot_rules::kMaxCommandTextLength) {
    throw std::length_error(tag + " Input map [" + map_name +
                            "] is too long to transmit (requires " + std::to_string(text.size()) +
                            "/" + std::to_string(robot_rules::kMaxCommandTextLength) +
                            " bytes of bandwidth)");
  }
}

}  // namespace

// Each call is a round trip to the robot; an empty list is returned as it came.
std::vector<std::string> Robot::plan_list() const {
  std::vector<std::string> plans;
  if (!_ZelIsOk(pimpl_->client->operations_rpc.RequestStringList(23, plans))) {
    throw std::runtime_error(Tag("plan_list") + " No reply from the robot");
  }
  return plans;
}

void Robot::ExecutePlan(unsigned int index, bool continue_exec, bool block_until_started) {
  // The list is fetched again on every call, and the name at that index is started through the
  // name overload; an empty list makes every index throw.
  const std::vector<std::string> plans = plan_list();
  if (index >= plans.size()) {
    throw std::invalid_argument(Tag("ExecutePlan") +
                                " Input parameter [index] is outside the valid range");
  }
  ExecutePlan(plans[index], continue_exec, block_until_started);
}

void Robot::ExecutePlan(const std::string& name, bool continue_exec, bool block_until_started) {
  const std::string tag = Tag("ExecutePlan");
  // The link carries the name up to its first NUL and at most the command
  // length, so a longer name or one with control characters could start a
  // different plan than the one asked for.
  const bool has_control = std::any_of(name.begin(), name.end(), [](char c) {
    // The unsigned cast keeps bytes from 0x80 up, as in UTF-8 text, out of the test, so only ASCII
    // control codes and DEL are refused.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (name.empty() || has_control || name.size() > robot_rules::kMaxCommandTextLength) {
    throw std::invalid_argument(tag + " Input parameter [name] is not a valid plan name");
  }
  // A lite instance skips the operational check but still needs the plan execution mode.
  if (!pimpl_->lite_instance) pimpl_->RequireOperational(tag);
  pimpl_->RequireMode(tag, {Mode::NRT_PLAN_EXECUTION});
  pimpl_->Call(22, tag, name, {continue_exec ? 1 : 0});
  if (block_until_started) middleware2::PauseMs(kStartPauseMs);
}

void Robot::PausePlan(bool pause) {
  const std::string tag = Tag("PausePlan");
  // Only the mode is checked here, not the operational status; the robot's reply decides whether
  // the request took effect, and the given text is used when it fails.
  pimpl_->RequireMode(tag, {Mode::NRT_PLAN_EXECUTION});
  if (pause) {
    pimpl_->Call(24, tag, {}, {}, {}, {}, " Failed to execute pause request");
  } else {
    pimpl_->Call(25, tag, {}, {}, {}, {}, " Failed to execute resume request");
  }
}

void Robot::StopPlan() {
  const std::string tag = Tag("StopPlan");
  pimpl_->RequireMode(tag, {Mode::NRT_PLAN_EXECUTION});
  pimpl_->Call(26, tag);
}

void Robot::SetBreakpointMode(bool is_enabled) {
  const std::string tag = Tag("SetBreakpointMode");
  pimpl_->RequireMode(tag, {Mode::NRT_PLAN_EXECUTION});
  pimpl_->Call(27, tag, {}, {is_enabled ? 1 : 0});
}

void Robot::StepBreakpoint() {
  const std::string tag = Tag("StepBreakpoint");
  pimpl_->RequireMode(tag, {Mode::NRT_PLAN_EXECUTION});
  pimpl_->Call(28, tag);
}

PlanInfo Robot::plan_info() const {
  const std::string tag = Tag("plan_info");
  pimpl_->RequireMode(tag, {Mode::NRT_PLAN_EXECUTION});
  PlanInfo info;
  if (!_ZelIsOk(pimpl_->client->data_rpc.RequestPlanInfo(info))) {
    throw std::runtime_error(tag + " No reply from the robot");
  }
  return info;
}

void Robot::ExecutePrimitive(const std::string& primitive_name, const ParamMap& input_params,
                             bool block_until_started) {
  const std::string tag = Tag("ExecutePrimitive");
  if (!pimpl_->lite_instance) pimpl_->RequireOperational(tag);
  pimpl_->RequireMode(tag, {Mode::NRT_PRIMITIVE_EXECUTION});
  // The name goes into the command text as it is, followed by the parameter list in parentheses,
  // so it is checked on its own before that text is built.
  if (primitive_name.empty() || HoldsReservedCharacter(primitive_name) ||
      primitive_name.find(' ') != std::string::npos) {
    throw std::invalid_argument(tag + " Input parameter [primitive_name] is invalid");
  }
  CheckParamMap(input_params, tag, "input_params");
  // A name "Home" gives "Home(" plus the parameter list plus ")"; the length limit applies to this
  // whole text, although the error names input_params.
  const std::string command = primitive_name + "(" + ParamListToString(input_params) + ")";
  RequireLength(command, tag, "input_params");
  pimpl_->Call(21, tag, command);
  if (block_until_started) middleware2::PauseMs(kStartPauseMs);
}

ParamMap Robot::primitive_states() const {
  const std::string tag = Tag("primitive_states");
  std::vector<std::string> entries;
  // Up to kPrimitiveStateAttempts requests, with no pause between them, for as long as any entry
  // comes back empty; an empty list counts as intact and is parsed as it is.
  for (int attempt = 1;; ++attempt) {
    if (!_ZelIsOk(pimpl_->client->data_rpc.RequestPtStates(entries))) {
      throw std::runtime_error(tag + " No reply from the robot");
    }
    bool corrupted = false;
    for (const auto& entry : entries) corrupted = corrupted || entry.empty();
    if (!corrupted) break;
    // Reached only after a corrupted reply, so the sixth corrupted reply throws instead of a
    // seventh request being made.
    if (attempt >= kPrimitiveStateAttempts) {
      throw std::runtime_error(tag + " Still received corrupted data after several attempts");
    }
  }
  return pimpl_->ParseEntries(entries);
}

ParamMap Robot::global_variables() const {
  std::vector<std::string> entries;
  if (!_ZelIsOk(pimpl_->client->operations_rpc.RequestStringList(11, entries))) {
    throw std::runtime_error(Tag("global_variables") + " No reply from the robot");
  }
  return pimpl_->ParseEntries(entries);
}

void Robot::SetGlobalVariables(const ParamMap& global_vars) {
  const std::string tag = Tag("SetGlobalVariables");
  // An empty map is refused before any request is made.
  if (global_vars.empty()) throw std::length_error(tag + " Input map [global_vars] is empty");
  CheckParamMap(global_vars, tag, "global_vars");
  // One extra round trip: every name must already exist on the robot, so a misspelt name throws,
  // and nothing is sent unless all the names pass.
  const ParamMap current = global_variables();
  for (const auto& [name, value] : global_vars) {
    if (current.count(name) == 0) {
      throw std::invalid_argument(tag + " The specified global variable [" + name +
                                  "] does not exist");
    }
  }
  // All variables go out in one text, so the length limit applies to the whole map at once.
  const std::string text = ParamListToString(global_vars);
  RequireLength(text, tag, "global_vars");
  pimpl_->Call(12, tag, text);
}

void Robot::WaitForPrimitive(const std::string& state_name, double timeout_sec) {
  // This pause always returns true, so the wait ends only when the state appears or an exception
  // is thrown, and the bool result is dropped.
  WaitForPrimitiveWith(*this, state_name, timeout_sec, [](std::chrono::milliseconds period) {
    middleware2::PauseMs(static_cast<uint32_t>(period.count()));
    return true;
  });
}

bool WaitForPrimitiveWith(Robot& robot, const std::string& state_name, double timeout_sec,
                          const WaitPause& pause) {
  const std::string tag = Tag("WaitForPrimitive");
  // Caps the wait at 86400 s, one day.
  if (!robot_rules::InRange(timeout_sec, 0.0, 86400.0)) {
    throw std::invalid_argument(tag + " Input parameter [timeout_sec] is outside the valid range");
  }
  Robot::Impl& impl = *ImplAccess::Of(robot);
  // The timeout is truncated to whole milliseconds, e.g. 0.0015 s gives 1 ms; with 0 the states
  // are still read once before the deadline is checked.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<int64_t>(timeout_sec * 1000.0));
  while (true) {
    const ParamMap states = robot.primitive_states();
    // The state is looked at before any failure check, so a state that is set wins over a fault
    // seen in the same round; a value that is not an int makes std::get throw
    // std::bad_variant_access.
    const auto it = states.find(state_name);
    // A missing entry counts as 0; a value of another kind is the robot's error.
    if (it != states.end() && std::get<int>(it->second) != 0) return true;
    // On each round the checks run in this order: fault, loss of operational status (skipped on a
    // lite instance), leaving the mode, then the deadline.
    if (robot_rules::IsFaultSystemState(impl.client->data_stream.GetSystemState())) {
      throw std::runtime_error(tag + " Robot faulted while waiting for [" + state_name + "]");
    }
    if (!impl.lite_instance && !robot.operational()) {
      throw std::runtime_error(tag + " Robot stopped being operational while waiting for [" +
                               state_name + "]");
    }
    if (!impl.InMode({Mode::NRT_PRIMITIVE_EXECUTION})) {
      throw std::runtime_error(tag + " Robot left the primitive execution mode while waiting for [" +
                               state_name + "]");
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      throw std::runtime_error(tag + " Primitive did not report [" + state_name + "] within " +
                               robot_rules::FormatSeconds(timeout_sec) + " s");
    }
    // A pause callback that returns false ends the wait with false instead of an exception.
    if (!pause(std::chrono::milliseconds(kPrimitivePollMs))) return false;
  }
}

}  // namespace mox
}  // namespace tavrel
