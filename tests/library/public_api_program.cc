// A caller of libtavrel.so that sees nothing else: built against include/ and
// the shared library alone (no internal library, no include path into the
// tree), bound at load time (-z now). That it builds, links and loads shows the
// public classes are exported whole; at run time it checks what needs no
// robot: an exception thrown inside the library is caught here by its type, a
// free function and a value class work. At compile time it checks that the
// implementation objects stay out of a caller's reach.
#include <cstdio>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <tavrel/base/frame.h>
#include <tavrel/base/status.h>
#include <tavrel/mox/model.h>
#include <tavrel/mox/robot.h>
#include <tavrel/mox/scheduler.h>
#include <tavrel/qov/device_teleop_lan.h>
#include <tavrel/qov/joint_teleop_lan.h>
#include <tavrel/qov/transparent_lan.h>
#include <tavrel/qov/transparent_wan.h>

namespace {

// Whether a caller can get at T's Impl, through an accessor or the pointer
// itself. Access is checked during substitution, so private members read false.
template <class T, class = void>
struct ReachesImpl : std::false_type {};
template <class T>
struct ReachesImpl<T, std::void_t<decltype(std::declval<const T&>().impl())>> : std::true_type {};
template <class T, class = void>
struct ReachesPimpl : std::false_type {};
template <class T>
struct ReachesPimpl<T, std::void_t<decltype(std::declval<const T&>().pimpl_)>> : std::true_type {};

template <class... T>
constexpr bool kImplHidden = (... && (!ReachesImpl<T>::value && !ReachesPimpl<T>::value));
static_assert(kImplHidden<tavrel::mox::Robot, tavrel::mox::Model, tavrel::qov::TransparentCartesianTeleopLAN,
                          tavrel::qov::TransparentCartesianTeleopWAN, tavrel::qov::JointTeleopLAN,
                          tavrel::qov::DeviceTeleopLan>,
              "a public class hands its implementation object to callers");

int failures = 0;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++failures;
  }
}

}  // namespace

int main() {
  using tavrel::mox::Model;
  using tavrel::mox::Robot;
  using tavrel::mox::Scheduler;

  // Taking these addresses makes the link need each symbol from the library.
  void (Robot::*switch_mode)(tavrel::mox::Mode) = &Robot::SwitchMode;
  tavrel::mox::RobotStates (Robot::*states)() const = &Robot::states;
  std::vector<std::string> (Model::*link_names)() const = &Model::link_names;
  void (Scheduler::*add_task)(std::function<void()>&&, const std::string&, int, int, int) =
      &Scheduler::AddTask;
  void (Scheduler::*start)() = &Scheduler::Start;
  Check(switch_mode != nullptr && states != nullptr && link_names != nullptr &&
            add_task != nullptr && start != nullptr,
        "member addresses");
  // Run-time type identity of the public classes comes from the library.
  Check(std::string(typeid(Robot).name()).find("Robot") != std::string::npos, "typeid(Robot)");
  Check(std::string(typeid(Scheduler).name()).find("Scheduler") != std::string::npos,
        "typeid(Scheduler)");

  // A malformed serial number is refused before any network activity.
  bool caught = false;
  try {
    Robot robot("not a serial number", {}, false);
  } catch (const std::invalid_argument& e) {
    caught = std::string(e.what()).rfind("[tavrel::mox::Robot", 0) == 0;
    if (!caught) std::fprintf(stderr, "unexpected text: %s\n", e.what());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "unexpected exception: %s\n", e.what());
  }
  Check(caught, "std::invalid_argument from Robot's constructor");

  Check(tavrel::base::_Wrap(370.0, -180.0, 180.0) == 10.0, "_Wrap");
  Check(tavrel::base::_Factorial(5) == 120, "_Factorial");
  Check(_ZelIsFailure(_MakeZelState(kZelFault)), "_MakeZelState");
  Check(std::string(ZelGeneralStateCategory().name()) == "General", "ZelGeneralStateCategory");

  if (failures == 0) std::printf("public API program: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
