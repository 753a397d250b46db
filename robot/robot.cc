// Connection, robot information, the shared guards and the state readers.
#include "robot/robot_impl.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <stdexcept>

#include "robot/primitive_codec.h"

namespace tavrel {
namespace mox {

namespace {

const std::string kTag = "[tavrel::mox::Robot]";

// The steady clock is monotonic, so the one-second spacing of timeliness warnings cannot turn
// negative when the wall clock is adjusted.
int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---------------------------------------------------------------------------
// Impl: connection
// ---------------------------------------------------------------------------

Robot::Impl::Impl(const std::string& serial_number,
                  const std::vector<std::string>& network_interface_whitelist, bool verbose_flag,
                  bool lite)
    : verbose(verbose_flag), lite_instance(lite) {
  if (verbose) {
    spdlog::info("| | | | | | | | | |  Tavrel MOX {}  | | | | | | | | | |", kClientVersion);
  }
  if (lite) spdlog::warn(kTag + " This lite instance has limited functionalities");

  // The serial is parsed and the model is checked before any connection; the cleaned serial is
  // used for Init and in messages.
  const robot_rules::SerialNumber serial = robot_rules::ParseSerialNumber(serial_number);
  robot_model = serial.model;
  // Refused before anything connects: waiting for a robot the library cannot
  // drive would only end in the connection checklist or a later refusal.
  if (!robot_rules::ModelIsSupported(robot_model)) throw std::logic_error(kTag + " Unsupported robot model");

  client = std::make_shared<mox_impl::MOXClient>(network_interface_whitelist, verbose);
  client->Init(serial.cleaned, lite);

  std::string server_version;
  // Failing to get the version is a runtime_error, while a version that differs from
  // kClientVersion is a logic_error.
  if (!_ZelIsOk(client->operations_rpc.RequestServerVersion(server_version))) {
    throw std::runtime_error(kTag + " Failed to sync MOX server version");
  }
  const std::string incompatible =
      kTag + " Version of this client is incompatible with robot [" + serial.cleaned + "]";
  if (server_version != kClientVersion) throw std::logic_error(incompatible);

  std::string data_version;
  if (!_ZelIsOk(client->data_rpc.RequestJEBVersion(data_version))) {
    throw std::runtime_error(kTag + " Failed to sync JEB server version");
  }
  // The data service version is judged by robot_rules rather than by equality, yet it reports the
  // same incompatibility message.
  if (!robot_rules::DataServiceVersionMatches(data_version)) throw std::logic_error(incompatible);

  // Robot information is requested only after both versions have passed.
  InitRobotInfo(robot_model, serial.cleaned, robot_info);
  if (verbose) spdlog::info(kTag + " Initialization complete");
}

Robot::Impl::~Impl() = default;

// The server fills info first; the serial and model name are then overwritten locally, and
// CompleteRobotInfo runs last so it sees both.
void Robot::Impl::InitRobotInfo(const RobotModel& model, const std::string& serial_number,
                                RobotInfo& info) {
  if (!_ZelIsOk(client->operations_rpc.RequestRobotInfo(info))) {
    throw std::runtime_error(kTag + " Failed to obtain robot information");
  }
  info.serial_number = serial_number;
  info.model_name = model_names[model];
  robot_rules::CompleteRobotInfo(model, info);
}

// ---------------------------------------------------------------------------
// Impl: guards
// ---------------------------------------------------------------------------

uint32_t Robot::Impl::RawMode() const {
  return static_cast<uint32_t>(client->rt_states_sub.CurrExtCtrlMode());
}

// True when the current raw mode equals any listed mode; an empty list gives false.
bool Robot::Impl::InMode(std::initializer_list<Mode> modes) const {
  const uint32_t raw = RawMode();
  for (Mode m : modes) {
    if (raw == static_cast<uint32_t>(m)) return true;
  }
  return false;
}

void Robot::Impl::RequireMode(const std::string& tag, std::initializer_list<Mode> modes) const {
  if (!InMode(modes)) throw std::logic_error(tag + " Robot is not in an applicable control mode");
}

// A lite instance returns before its never-connected link is examined.
const char* Robot::Impl::LinkFault() const {
  if (lite_instance) return nullptr;
  if (!client->connected.load()) return "robot link is not connected";
  // Judged by the connection monitor from what it saw while it ran: a caller
  // at real-time priority on a loaded machine must not take the time our own
  // readers could not run for a silent robot.
  if (client->basic_states_stale.load()) return "robot states stopped arriving";
  return nullptr;
}

OperationalStatus Robot::Impl::ReadOperationalStatus() const {
  // A link fault overrides whatever the last received states say.
  if (LinkFault() != nullptr) return OperationalStatus::UNKNOWN;
  const int system_state = client->data_stream.GetSystemState();
  const int board = client->data_stream.SafetyBoardState();
  bool estop_engaged = false;
  // The estop input is read only on a CAT_1_STOP board state; any other state passes false.
  if (board == static_cast<int>(zel::SafetyBoardState::CAT_1_STOP)) {
    estop_engaged = client->data_stream.SafetyInputs()[robot_rules::kSafetyInputEstop];
  }
  return robot_rules::MapOperationalStatus(system_state, board, estop_engaged);
}

std::string Robot::Impl::NotOperationalText(const std::string& tag) const {
  const char* cause = LinkFault();
  const auto status = static_cast<size_t>(ReadOperationalStatus());
  // at() throws std::out_of_range for a status outside the text table.
  std::string text = tag + " Robot is not operational: " + OperationalStatusStr.at(status);
  if (cause != nullptr) text += std::string(" (") + cause + ")";
  return text;
}

void Robot::Impl::RequireOperational(const std::string& tag) const {
  if (!robot_rules::IsOperational(ReadOperationalStatus())) throw std::runtime_error(NotOperationalText(tag));
}

void Robot::Impl::Call(uint16_t id, const std::string& tag, const std::string& long_text,
                       const std::vector<int>& ints, const std::vector<float>& floats,
                       const std::vector<std::string>& texts, const std::string& failure_text) {
  // Any result other than OK throws, with tag + failure_text as the message.
  if (!_ZelIsOk(client->operations_rpc.GeneralCall(id, long_text, ints, floats, texts))) {
    throw std::runtime_error(tag + failure_text);
  }
}

void Robot::Impl::WarnOnTimeliness(const std::string& tag) const {
  if (verbose && client->timeliness_limit_reached.load()) {
    // At most one line a second: a 1 ms loop must not log every cycle. Of two
    // threads that find the second over, only the one that moves it logs.
    const int64_t now = SteadyNowNs();
    // A stored value of 0 means no warning yet, so the first warning logs at once.
    int64_t last = last_timeliness_warning_ns.load();
    if (last != 0 && now - last < 1000000000) return;
    // Two threads may read the same last; only one exchange succeeds, since the other finds last
    // already changed, so only one of them logs.
    if (!last_timeliness_warning_ns.compare_exchange_strong(last, now)) return;
    spdlog::warn(tag +
                 " Timeliness failure: the number of commands that failed to arrive the robot in "
                 "real time has reached the specified limit. Performance degradation and "
                 "unexpected behavior may occur, please use with caution!");
  }
}

RobotStates Robot::Impl::States() const { return client->data_stream.GetRobotStates(); }

bool Robot::Impl::AtStandstill() const {
  // Compares against the standstill threshold on the stream's own sample instead of copying the
  // full RobotStates.
  return client->data_stream.MotorVelocitiesWithin(robot_rules::kStandstillVelocity);
}

ParamMap Robot::Impl::ParseEntries(const std::vector<std::string>& entries) const {
  ParamMap params;
  for (const auto& entry : entries) {
    auto [name, value_text] = ParseParamEntry(entry);
    ParamValue value = ParseParamValue(value_text);
    params.emplace(std::move(name), std::move(value));  // a repeated name keeps its first value
  }
  return params;
}

// ---------------------------------------------------------------------------
// Robot: connection and information
// ---------------------------------------------------------------------------

Robot::Robot(const std::string& serial_number,
             const std::vector<std::string>& network_interface_whitelist, bool verbose, bool lite)
    : pimpl_(std::make_unique<Impl>(serial_number, network_interface_whitelist, verbose, lite)) {}

// Defaulted here, where Impl is complete, as std::unique_ptr requires for its deleter.
Robot::~Robot() = default;

const RobotInfo& Robot::info() const { return pimpl_->robot_info; }

// Reads the link flag directly, without the lite check that LinkFault applies.
bool Robot::connected() const { return pimpl_->client->connected.load(); }

bool Robot::lite() const { return pimpl_->lite_instance; }

// ---------------------------------------------------------------------------
// Robot: states and predicates
// ---------------------------------------------------------------------------

RobotStates Robot::states() const { return pimpl_->States(); }

// Fills the caller's object, so a polling loop can reuse one RobotStates.
void Robot::states(RobotStates& out) const { pimpl_->client->data_stream.GetRobotStates(out); }

RobotActions Robot::actions() const { return pimpl_->client->data_stream.GetRobotActions(); }

void Robot::actions(RobotActions& out) const { pimpl_->client->data_stream.GetRobotActions(out); }

Mode Robot::mode() const { return robot_rules::ModeFromRaw(pimpl_->RawMode()); }

OperationalStatus Robot::operational_status() const { return pimpl_->ReadOperationalStatus(); }

bool Robot::operational() const {
  return robot_rules::IsOperational(pimpl_->ReadOperationalStatus());
}

bool Robot::stopped() const { return pimpl_->AtStandstill(); }

bool Robot::busy() const { return pimpl_->client->rt_states_sub.ProgramRunning(); }

// Judged from the system state alone, with no link check, unlike operational().
bool Robot::fault() const {
  return robot_rules::IsFaultSystemState(pimpl_->client->data_stream.GetSystemState());
}

bool Robot::reduced() const {
  return pimpl_->client->data_stream.SafetyBoardState() ==
         static_cast<int>(zel::SafetyBoardState::REDUCED);
}

bool Robot::recovery() const {
  return pimpl_->client->data_stream.SafetyBoardState() ==
         static_cast<int>(zel::SafetyBoardState::RECOVERY);
}

// The estop input reads true when engaged, as ReadOperationalStatus treats it, so released is its
// negation.
bool Robot::estop_released() const {
  return !pimpl_->client->data_stream.SafetyInputs()[robot_rules::kSafetyInputEstop];
}

bool Robot::enabling_button_pressed() const {
  return pimpl_->client->data_stream.SafetyInputs()[robot_rules::kSafetyInputEnablingButton];
}

std::array<bool, 18> Robot::digital_inputs() const {
  return pimpl_->client->data_stream.GetDigitalInput();
}

std::vector<RobotEvent> Robot::event_log() const {
  return pimpl_->client->log_event.Events();
}

bool Robot::reached_timeliness_failure_limit() const {
  return pimpl_->client->timeliness_limit_reached.load();
}

void Robot::SetTimelinessFailureLimit(double percentage) {
  // The percentage is checked against 0 to 100 and then stored atomically for the link to read.
  if (!robot_rules::InRange(percentage, 0.0, 100.0)) {
    throw std::invalid_argument(
        "[tavrel::mox::Robot::SetTimelinessFailureLimit] Input parameter [percentage] is outside "
        "the valid range");
  }
  pimpl_->client->timeliness_failure_limit.store(percentage);
}

}  // namespace mox
}  // namespace tavrel
