// Entry point of the tavrelqov extension module. The attribute order below is
// part of the module's interface (dir() and documentation tools show it), so
// each step registers exactly its group and nothing else.
//
// Every call into the module holds the interpreter lock for its whole length,
// but for Init and Stop of the transparent LAN class, which let another
// Python thread stop an Init under way; no library thread ever calls back
// into Python. Native exceptions reach
// Python through the binding library's standard translation.
#include <pybind11/pybind11.h>

#include "expose.h"

PYBIND11_MODULE(tavrelqov, m) {
  using namespace tavrel::python;
  m.doc() = "Python bindings for Tavrel Qovkit (QOV)";

  ExposeNetworkConfigs(m);
  // One class under two names, not a subclass: isinstance and type checks
  // agree whichever name a script uses.
  m.attr("NetworkCfg") = m.attr("NetworkCfgStd");
  ExposeMotionControlCmds(m);
  ExposeAxisLock(m);
  ExposeTeleopStatus(m);
  ExposeEnumerationsAndConstants(m);
  ExposeTransparentCartesianTeleopLAN(m);
  ExposeTransparentCartesianTeleopWAN(m);
  ExposeJointTeleopLAN(m);
  ExposeDeviceTeleopLAN(m);
}
