// Registration steps of the tavrelqov module, one per class group. module.cc
// calls them in the module's fixed attribute order.
#pragma once

#include <pybind11/pybind11.h>

namespace tavrel {
namespace python {

namespace py = pybind11;

void ExposeNetworkConfigs(py::module_& m);  // NetworkCfgStd, NetworkCfgPro
void ExposeMotionControlCmds(py::module_& m);
void ExposeAxisLock(py::module_& m);
void ExposeTeleopStatus(py::module_& m);  // TeleopIssue, TeleopStatus
// Enumerations with their members exported, GetCoordType, the constants, the
// name lists and GetTeleopIssueLevel, in that order.
void ExposeEnumerationsAndConstants(py::module_& m);
void ExposeTransparentCartesianTeleopLAN(py::module_& m);
void ExposeTransparentCartesianTeleopWAN(py::module_& m);
void ExposeJointTeleopLAN(py::module_& m);
void ExposeDeviceTeleopLAN(py::module_& m);  // binds the native DeviceTeleopLan

}  // namespace python
}  // namespace tavrel
