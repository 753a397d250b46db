// Registrations that JointTeleopLAN and DeviceTeleopLAN share: operations of
// the same name, arguments and docstring on both classes.
#pragma once

#include <pybind11/pybind11.h>

#include "doc_texts.h"

namespace tavrel {
namespace python {

namespace py = pybind11;

// Stop: the loop ends and every robot holds its pose.
template <typename Class>
void ExposeStopAndHold(py::class_<Class>& cls) {
  cls.def("Stop", &Class::Stop, R"doc(
[Blocking] Stop the teleoperation control loop and make all robots hold their pose.

Raises:
    std::runtime_error: if the control loop cannot be stopped.

Note:
    This function blocks until the control loop has stopped and every robot holds its pose.
)doc");
}

// any_fault, then ClearFault with `clear_fault_doc` (TAVREL_DOC_CLEAR_FAULT
// with the class's own Returns section; a literal, kept for the module's life).
template <typename Class>
void ExposeFaultQueries(py::class_<Class>& cls, const char* clear_fault_doc) {
  cls.def("any_fault", &Class::any_fault, TAVREL_DOC_ANY_FAULT);
  cls.def("ClearFault", &Class::ClearFault, py::arg("timeout_sec") = 30u, clear_fault_doc);
}

}  // namespace python
}  // namespace tavrel
