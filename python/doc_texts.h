// Docstring pieces that several teleoperation classes share word for word.
// Macros, so that each docstring stays one string literal.
#pragma once

// Expands to one string literal, because the compiler joins adjacent literals. ExposeFaultQueries
// passes it as the any_fault docstring, so JointTeleopLAN and DeviceTeleopLAN show the same text.
// It begins with a newline so that the rendered help starts on its own line, the same layout as
// the other docstrings in this module.
#define TAVREL_DOC_ANY_FAULT                                                   \
  "\n[Non-blocking] Whether any of the connected robots is in fault state.\n" \
  "\n"                                                                         \
  "Returns:\n"                                                                 \
  "    bool: True if at least one robot has a fault.\n"

// Every piece in this header ends with a newline, and every section after the first opens with an
// empty line. That lets the pieces be pasted next to other literals without words running
// together. TAVREL_DOC_CLEAR_FAULT below names TAVREL_DOC_CLEAR_FAULT_ARGS and
// TAVREL_DOC_CLEAR_FAULT_TAIL before they are defined, which works because a macro body is
// expanded only where the macro is used. JointTeleopLAN binds HomeAll with this text.
#define TAVREL_DOC_HOME_ALL                                                      \
  "\n[Blocking] Move all connected robots to their home posture simultaneously.\n" \
  "\n"                                                                           \
  "Raises:\n"                                                                    \
  "    std::logic_error: if teleoperation is running; call Stop() first.\n"     \
  "    std::runtime_error: if a robot cannot be commanded.\n"                    \
  "\n"                                                                           \
  "Note:\n"                                                                      \
  "    This function blocks until every robot has reached its home posture.\n"  \
  "\n"                                                                           \
  "Warning:\n"                                                                   \
  "    Clear the workspace around every robot first.\n"

// The end of the constructor docs of JointTeleopLAN and DeviceTeleopLAN,
// from the whitelist argument on.
#define TAVREL_DOC_LAN_CONSTRUCTOR_TAIL                                                        \
  "    network_interface_whitelist: Limit the network interfaces on which the robots are\n"  \
  "        searched, each given by its IPv4 address. Leave empty to use every interface.\n"  \
  "\n"                                                                                       \
  "Raises:\n"                                                                                \
  "    std::invalid_argument: if a serial number is malformed.\n"                            \
  "    std::runtime_error: if an error occurred during construction.\n"                      \
  "    std::logic_error: if the library version is incompatible with a connected robot, or a\n" \
  "        robot model is not supported.\n"                                                   \
  "\n"                                                                                       \
  "Warning:\n"                                                                               \
  "    This constructor blocks until the initialization sequence has finished and every robot\n" \
  "    is connected.\n"

// The Raises, Note and Warning sections of their Init.
#define TAVREL_DOC_LAN_INIT_TAIL                                                    \
  "Raises:\n"                                                                      \
  "    std::runtime_error: if the initialization sequence failed.\n"              \
  "\n"                                                                             \
  "Note:\n"                                                                        \
  "    This function blocks until the initialization sequence is finished.\n"     \
  "\n"                                                                             \
  "Warning:\n"                                                                     \
  "    No robot may touch anything while its force/torque sensor is zeroed.\n"

// The whole doc of their ClearFault, with the class's own Returns section.
#define TAVREL_DOC_CLEAR_FAULT(returns)                                                    \
  "\n[Blocking] Try to clear minor or critical fault of the robot without a power cycle.\n" \
  TAVREL_DOC_CLEAR_FAULT_ARGS                                                              \
  "\n"                                                                                     \
  "Returns:\n" returns TAVREL_DOC_CLEAR_FAULT_TAIL

// The Args section of ClearFault.
#define TAVREL_DOC_CLEAR_FAULT_ARGS                                                       \
  "\n"                                                                                    \
  "Args:\n"                                                                               \
  "    timeout_sec: Longest time to wait for the fault to clear. Unit: [s]. A minor fault\n" \
  "        normally clears within 3 seconds, a critical fault within 30 seconds.\n"

// The Raises, Note and Warning sections of ClearFault.
#define TAVREL_DOC_CLEAR_FAULT_TAIL                                                          \
  "\n"                                                                                       \
  "Raises:\n"                                                                                \
  "    std::runtime_error: if the request cannot be delivered to a robot.\n"                 \
  "\n"                                                                                       \
  "Note:\n"                                                                                  \
  "    This function blocks until the faults are cleared or the timeout has elapsed.\n"     \
  "\n"                                                                                       \
  "Warning:\n"                                                                               \
  "    Clearing a critical fault without a power cycle needs a dedicated device that older\n" \
  "    robots may lack.\n"

// The Note section of the null-space posture setters.
#define TAVREL_DOC_NULL_SPACE_NOTE                                                             \
  "\n"                                                                                         \
  "Note:\n"                                                                                    \
  "    This function blocks until the request is delivered. Robots with more than 6 joints\n" \
  "    are redundant: the same TCP pose can be held with many joint configurations. The\n"    \
  "    null-space posture control module uses the redundant joints to pull the arm toward\n"  \
  "    the reference joint positions without disturbing the TCP.\n"
