/*
 * Simulates controller devices (two grippers and a conveyor after Reset) that answer operation
 * requests 40 to 45, and a text command language that tests use to reshape them. Nothing answers
 * until any "device" control command sets active_; after that, Operation first consumes injected
 * failures for the request's id, then dispatches. Command records each typed entry and, for a
 * gripper, turns the entries into a finger target. Tick then moves the finger width toward that
 * target once per millisecond. enabled_gripper_, fingers_ and halt_ are shared by Operation,
 * Control and Tick.
 */
#include "tools/robot_sim/devices.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/text.h"

namespace tavrel {
namespace robot_sim {

namespace {

using tavrel::test::Split;

// Operation answers only this contiguous id range, and fail/no_reply accept the same bounds.
constexpr uint32_t kList = 40, kEnable = 41, kCommand = 42, kParamNames = 43, kParamValue = 44,
                   kStatus = 45;

// The whole string must parse in base 10, so "" and "12x" give false; out is written even then.
bool ToInt(const std::string& s, long long& out) {
  char* end = nullptr;
  out = std::strtoll(s.c_str(), &end, 10);
  return !s.empty() && end != nullptr && *end == '\0';
}

// As ToInt, the whole string must be a float.
bool ToFloat(const std::string& s, float& out) {
  char* end = nullptr;
  out = std::strtof(s.c_str(), &end);
  return !s.empty() && end != nullptr && *end == '\0';
}

// %.9g prints up to nine significant digits, so the float 0.1 prints as "0.100000001".
std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%.9g", v);
  return buf;
}

// Splits "key<type>" into key and type; false when the tag is missing.
bool SplitTypedKey(const std::string& text, std::string& key, std::string& type) {
  // rfind takes the last '<': "width<double>" gives key "width" and type "double", while "a<b"
  // fails because it does not end in '>'.
  const size_t open = text.rfind('<');
  if (open == std::string::npos || text.size() < 2 || text.back() != '>') return false;
  key = text.substr(0, open);
  type = text.substr(open + 1, text.size() - open - 2);
  return true;
}

}  // namespace

DeviceRegistry::DeviceRegistry() { Reset(); }

// Restores the default devices and clears recorded commands, failures and the gripper state but
// leaves active_ as it is; halt_ makes the next Tick report the fingers stopped.
void DeviceRegistry::Reset() {
  auto f = [](float v) {
    Param p;
    p.floats = {v};
    return p;
  };
  auto text = [](const std::string& v) {
    Param p;
    p.texts = {v};
    return p;
  };
  Device g1;
  g1.name = "Gripper";
  g1.gripper = true;
  g1.params = {{"maxWidth", f(0.1f)}, {"minWidth", f(0.0f)}, {"maxForce", f(40.0f)},
               {"minForce", f(5.0f)}, {"maxVel", f(0.2f)},   {"minVel", f(0.01f)},
               {"model", text("SimGripper")}};
  Device g2;
  g2.name = "Gripper2";
  g2.gripper = true;
  g2.params = {{"maxWidth", f(0.08f)}, {"minWidth", f(0.01f)}, {"maxForce", f(100.0f)},
               {"minForce", f(10.0f)}, {"maxVel", f(0.1f)},    {"minVel", f(0.005f)}};
  Device conveyor;
  conveyor.name = "Conveyor";
  conveyor.connected = false;
  Param steps;
  steps.ints = {4};
  Param offsets;
  offsets.floats = {1.5f, -2.25f};
  Param modes;
  modes.texts = {"slow", "fast"};
  conveyor.params = {{"speedSteps", steps}, {"offsets", offsets}, {"modes", modes},
                     {"firmware", text("2.1")}, {"gain", f(0.5f)}};
  devices_ = {g1, g2, conveyor};
  failures_.clear();
  commands_.clear();
  enabled_gripper_.clear();
  fingers_ = Fingers{};
  halt_ = true;
}

// The pointer points into devices_, so an add or remove invalidates it; names stay unique because
// add refuses an existing one.
DeviceRegistry::Device* DeviceRegistry::Find(const std::string& name) {
  for (auto& d : devices_) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

const DeviceRegistry::Param* DeviceRegistry::FindParam(const Device& d, const std::string& name) const {
  for (const auto& p : d.params) {
    if (p.first == name) return &p.second;
  }
  return nullptr;
}

// A single float wins, else a single int is converted; a missing parameter, several values or no
// values give the fallback.
float DeviceRegistry::ParamFloat(const Device& d, const std::string& name, float fallback) const {
  const Param* p = FindParam(d, name);
  if (p == nullptr) return fallback;
  if (p->floats.size() == 1) return p->floats[0];
  if (p->ints.size() == 1) return static_cast<float>(p->ints[0]);
  return fallback;
}

// 0 means off, a positive count drops by one per use, and -1 never changes, so it stays on until
// cleared: with 2 the calls give true, true, then false.
bool DeviceRegistry::TakeCount(int& count) {
  if (count == 0) return false;
  if (count > 0) --count;
  return true;
}

// false leaves the request to the caller; send = false asks the caller to send no reply at all.
bool DeviceRegistry::Operation(const mox_msgs::msg::RPCRequest& req, mox_msgs::msg::RPCReply& reply,
                               bool& send) {
  const uint32_t id = req.procedure_id();
  if (!active_ || id < kList || id > kStatus) return false;
  reply.int_container().clear();
  reply.float_container().clear();
  reply.string_container().clear();
  auto it = failures_.find(id);
  if (it != failures_.end()) {
    // no_reply is checked first, so while it fires, the fail count is not consumed.
    if (TakeCount(it->second.no_reply)) {
      send = false;
      return true;
    }
    if (TakeCount(it->second.fail)) {
      reply.success(false);
      return true;
    }
  }
  const auto& texts = req.string_args();
  // Enable and command name their device in the long string argument; the other operations name it
  // in string_args.
  const std::string long_text(req.long_string_arg().c_str(), req.long_string_arg().size());
  auto refuse = [&] {
    reply.success(false);
    return true;
  };
  switch (id) {
    case kList:
      for (const auto& d : devices_) reply.string_container().push_back(d.name);
      return true;
    // At most one gripper is the enabled one: enabling another replaces it without clearing the
    // old one's flag, and disabling the current one also halts the fingers. Both drop any pending
    // finger move.
    case kEnable: {
      Device* d = Find(long_text);
      if (d == nullptr || req.int_args().size() != 1) return refuse();
      d->enabled = req.int_args()[0] != 0;
      if (d->gripper && d->enabled) {
        enabled_gripper_ = d->name;
        fingers_.commanded = false;
      } else if (d->gripper && enabled_gripper_ == d->name) {
        enabled_gripper_.clear();
        fingers_.commanded = false;
        halt_ = true;
      }
      return true;
    }
    case kCommand: {
      Device* d = Find(long_text);
      if (d == nullptr || !Command(*d, req)) return refuse();
      return true;
    }
    case kParamNames: {
      Device* d = texts.size() == 1 ? Find(texts[0]) : nullptr;
      if (d == nullptr) return refuse();
      for (const auto& p : d->params) reply.string_container().push_back(p.first);
      return true;
    }
    case kParamValue: {
      Device* d = texts.size() == 2 ? Find(texts[0]) : nullptr;
      const Param* p = d != nullptr ? FindParam(*d, texts[1]) : nullptr;
      // An "unsupported" parameter is refused, while an "empty" one succeeds with empty
      // containers.
      if (p == nullptr || p->unsupported) return refuse();
      reply.int_container() = p->ints;
      reply.float_container() = p->floats;
      reply.string_container() = p->texts;
      return true;
    }
    case kStatus: {
      Device* d = texts.size() == 1 ? Find(texts[0]) : nullptr;
      if (d == nullptr) return refuse();
      // Two ints: enabled, then connected.
      reply.int_container() = {d->enabled ? 1 : 0, d->connected ? 1 : 0};
      return true;
    }
    default:
      return false;
  }
}

// The three argument arrays are parallel, one entry per key. All entries are parsed before any is
// recorded, so one bad key rejects the whole request with nothing stored; empty arrays succeed and
// record nothing.
bool DeviceRegistry::Command(Device& d, const mox_msgs::msg::RPCRequest& req) {
  const auto& ints = req.int_args();
  const auto& floats = req.float_args();
  const auto& texts = req.string_args();
  // A device takes commands only while enabled, and only well-formed ones.
  if (!d.enabled || ints.size() != texts.size() || floats.size() != texts.size()) return false;
  std::vector<RecordedCommand> entries;
  for (size_t i = 0; i < texts.size(); ++i) {
    RecordedCommand c;
    c.device = d.name;
    if (!SplitTypedKey(texts[i], c.key, c.type)) return false;
    c.int_value = ints[i];
    c.float_value = floats[i];
    entries.push_back(c);
  }
  commands_.insert(commands_.end(), entries.begin(), entries.end());
  if (d.gripper) ApplyGripperCommand(d, entries);
  return true;
}

// A later duplicate key overrides an earlier one, and the type tag must match exactly. Init is
// applied first, so a request with isInit plus width and velocity ends at that width.
void DeviceRegistry::ApplyGripperCommand(Device& d, const std::vector<RecordedCommand>& entries) {
  bool init = false, has_width = false, has_vel = false, has_force = false;
  float width = 0.0f, vel = 0.0f, force = 0.0f;
  for (const auto& e : entries) {
    if (e.key == "isInit" && e.type == "bool") init = e.int_value != 0;
    if (e.key == "targetWidth" && e.type == "double") has_width = true, width = e.float_value;
    if (e.key == "targetVel" && e.type == "double") has_vel = true, vel = e.float_value;
    if (e.key == "targetForce" && e.type == "double") has_force = true, force = e.float_value;
  }
  if (init) {  // initialisation opens the fingers fully at full speed
    fingers_.initialized = true;
    fingers_.target = ParamFloat(d, "maxWidth", 0.1f);
    fingers_.velocity = ParamFloat(d, "maxVel", 0.1f);
    fingers_.commanded = true;
  }
  if (has_force) fingers_.force_limit = force;
  // A width without a velocity is ignored; width plus force without a velocity only sets the force
  // limit.
  if (has_width && has_vel) {  // move, or a stop: a move to where the fingers are
    fingers_.target = width;
    fingers_.velocity = vel;
    fingers_.commanded = true;
  } else if (has_force && !has_width) {  // grasp: close until the object holds the fingers
    // Example: targetForce 20 alone on "Gripper" closes toward minWidth 0.0, keeping the previous
    // velocity if it is positive.
    fingers_.target = ParamFloat(d, "minWidth", 0.0f);
    if (fingers_.velocity <= 0.0f) fingers_.velocity = ParamFloat(d, "maxVel", 0.1f);
    fingers_.commanded = true;
  }
}

// halt_ is served before the gripper checks, so it clears moving even with no enabled gripper.
void DeviceRegistry::Tick(float& width, float& force, bool& moving) {
  if (!active_) return;
  if (halt_) {
    moving = false;
    halt_ = false;
  }
  if (enabled_gripper_.empty() || !fingers_.commanded) return;
  // Closing onto an object stops at its width; opening leaves it.
  float target = fingers_.target;
  // The object only stops a closing move that starts at or outside its width. Object 0.05, target
  // 0 and width 0.1 make the target 0.05, and arriving there reports force_limit. Opening from
  // inside the object ignores it.
  const bool on_object = fingers_.object >= 0.0f && target < fingers_.object && width >= fingers_.object;
  if (on_object) target = fingers_.object;
  // Velocity is in width units per second: 0.2 gives a step of 0.0002, so going from 0.1 to 0
  // takes 500 ticks.
  const float step = std::fabs(fingers_.velocity) * 0.001f;
  const float diff = target - width;
  // A zero velocity ends the command without moving the width.
  if (std::fabs(diff) <= step || step <= 0.0f) {
    if (step > 0.0f) width = target;
    fingers_.commanded = false;
    moving = false;
    force = on_object ? fingers_.force_limit : 0.0f;
    return;
  }
  width += diff > 0 ? step : -step;
  moving = true;
  force = 0.0f;
}

// Any "device" command, even one that only gets a usage line, activates the registry. Returns -1
// when the command is not "device", 0 with a usage line, and 1 when done.
int DeviceRegistry::Control(const std::vector<std::string>& args, std::vector<std::string>& out) {
  if (args.empty() || args[0] != "device") return -1;
  active_ = true;
  auto usage = [&](const char* text) {
    out.push_back(std::string("usage: device ") + text);
    return 0;
  };
  if (args.size() < 2) return usage("<on|reset|list|add|remove|connected|param|fail|no_reply|commands|...>");
  const std::string& sub = args[1];
  long long v = 0;
  if (sub == "on") return 1;
  if (sub == "reset") {
    Reset();
    return 1;
  }
  if (sub == "list") {
    for (const auto& d : devices_) {
      out.push_back("DEVICE " + d.name + " " + std::to_string(d.enabled ? 1 : 0) + " " +
                    std::to_string(d.connected ? 1 : 0) + " " + std::to_string(d.gripper ? 1 : 0));
    }
    return 1;
  }
  // An added device starts with default fields and no parameters.
  if (sub == "add") {  // add <name> [gripper]
    if (args.size() < 3 || args.size() > 4 || (args.size() == 4 && args[3] != "gripper")) {
      return usage("add <name> [gripper]");
    }
    if (Find(args[2]) != nullptr) return usage("add: the name exists");
    Device d;
    d.name = args[2];
    d.gripper = args.size() == 4;
    devices_.push_back(d);
    return 1;
  }
  if (sub == "remove") {
    if (args.size() != 3 || Find(args[2]) == nullptr) return usage("remove <name>");
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
      if (it->name == args[2]) {
        devices_.erase(it);
        break;
      }
    }
    // Removing the enabled gripper halts the fingers but keeps their target and flags.
    if (enabled_gripper_ == args[2]) {
      enabled_gripper_.clear();
      halt_ = true;
    }
    return 1;
  }
  if (sub == "connected") {  // connected <name> <0|1>
    Device* d = args.size() == 4 ? Find(args[2]) : nullptr;
    if (d == nullptr || !ToInt(args[3], v)) return usage("connected <name> <0|1>");
    d->connected = v != 0;
    return 1;
  }
  if (sub == "param") {  // param <device> <name> <kind> [values]
    Device* d = args.size() >= 5 ? Find(args[2]) : nullptr;
    if (d == nullptr) return usage("param <device> <name> int|ints|float|floats|text|texts|unsupported|empty|remove [values]");
    const std::string& name = args[3];
    const std::string& kind = args[4];
    auto& params = d->params;
    if (kind == "remove") {
      for (auto it = params.begin(); it != params.end(); ++it) {
        if (it->first == name) {
          params.erase(it);
          return 1;
        }
      }
      return usage("param: no such parameter");
    }
    Param p;
    const bool has_value = args.size() == 6;
    // texts split on '|' and all other kinds on ','; "text" keeps the whole argument, commas
    // included.
    const std::vector<std::string> items = has_value ? Split(args[5], kind == "texts" ? '|' : ',') : std::vector<std::string>{};
    // int and ints are handled alike, as are float and floats, so "int" with "1,2" stores two
    // values.
    if ((kind == "int" || kind == "ints") && has_value) {
      for (const auto& s : items) {
        if (!ToInt(s, v)) return usage("param: bad int");
        // Values are narrowed to 32 bits with a static_cast.
        p.ints.push_back(static_cast<int32_t>(v));
      }
    } else if ((kind == "float" || kind == "floats") && has_value) {
      for (const auto& s : items) {
        float f = 0.0f;
        if (!ToFloat(s, f)) return usage("param: bad float");
        p.floats.push_back(f);
      }
    } else if (kind == "text" && has_value) {
      p.texts = {args[5]};
    } else if (kind == "texts" && has_value) {
      p.texts = items;
    } else if (kind == "unsupported" && !has_value) {
      p.unsupported = true;
    } else if (kind == "empty" && !has_value) {
    } else {
      return usage("param <device> <name> int|ints|float|floats|text|texts|unsupported|empty|remove [values]");
    }
    // An existing parameter is replaced in place, so the order of the names stays; a new one is
    // appended.
    for (auto& entry : params) {
      if (entry.first == name) {
        entry.second = p;
        return 1;
      }
    }
    params.emplace_back(name, p);
    return 1;
  }
  if (sub == "fail" || sub == "no_reply") {  // fail|no_reply <operation id> <count, -1: until cleared>
    long long count = 0;
    if (args.size() != 4 || !ToInt(args[2], v) || v < kList || v > kStatus || !ToInt(args[3], count) ||
        count < -1) {
      return usage("fail|no_reply <40..45> <count|-1>");
    }
    // operator[] creates the entry if needed. Each subcommand sets only its own counter, and count
    // 0 turns it off.
    Failure& f = failures_[static_cast<uint32_t>(v)];
    (sub == "fail" ? f.fail : f.no_reply) = static_cast<int>(count);
    return 1;
  }
  if (sub == "clear_failures") {
    failures_.clear();
    return 1;
  }
  if (sub == "commands") {  // one tab-separated line per command entry received
    for (const auto& c : commands_) {
      // The float is printed through Num, so a recorded 0.1 reads 0.100000001.
      out.push_back("CMD\t" + c.device + "\t" + c.key + "\t" + c.type + "\t" +
                    std::to_string(c.int_value) + "\t" + Num(static_cast<double>(c.float_value)));
    }
    return 1;
  }
  if (sub == "clear_commands") {
    commands_.clear();
    return 1;
  }
  if (sub == "gripper") {
    out.push_back("GRIPPER " + (enabled_gripper_.empty() ? std::string("-") : enabled_gripper_) + " " +
                  std::to_string(fingers_.initialized ? 1 : 0) + " " + Num(fingers_.target) + " " +
                  Num(fingers_.velocity) + " " + Num(fingers_.force_limit));
    return 1;
  }
  if (sub == "object") {  // object <width|none>: something the fingers close on
    float w = 0.0f;
    if (args.size() == 3 && args[2] == "none") {
      // -1 marks no object, which Tick's object >= 0 test then skips.
      fingers_.object = -1.0f;
    } else if (args.size() == 3 && ToFloat(args[2], w) && w >= 0.0f) {
      fingers_.object = w;
    } else {
      return usage("object <width|none>");
    }
    return 1;
  }
  return usage("<on|reset|list|add|remove|connected|param|fail|no_reply|commands|clear_commands|gripper|object>");
}

}  // namespace robot_sim
}  // namespace tavrel
