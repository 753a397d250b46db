#!/usr/bin/env python3
"""Checks the dynamic symbol table of libtavrel.so: the public API of
include/tavrel/ is exported (the classes whole, with their type information),
and nothing else: no internal namespace, no dependency's names.

Usage: exported_symbols_test.py path/to/libtavrel.so
"""
import re
import subprocess
import sys

# Names the public headers declare outside the tavrel namespaces.
PUBLIC_GLOBALS = ("ZelGeneralStateCategory(", "_MakeZelState(", "ZelStateCategory")
PUBLIC_NAMESPACES = ("tavrel::base::", "tavrel::mox::", "tavrel::qov::")
# Prefixes of the names the compiler derives from a class or a function.
DERIVED = re.compile(r"^(typeinfo name for|typeinfo for|vtable for|VTT for|construction vtable for"
                     r"|guard variable for|non-virtual thunk to|virtual thunk to) ")
# Parts of the public namespaces that stay inside the library.
INTERNAL_INSIDE_PUBLIC = re.compile(r"::Impl\b|::detail::|\brobot_rules::")
# Names that must never leave: the dependencies', and the internal layers'.
FORBIDDEN = re.compile(r"(^|[^\w:])(zenoh|eprosima|spdlog|fmt|YAML|tinyxml2|mox_msgs|std_msgs"
                       r"|builtin_interfaces|tavrel_jeb_msgs)::"
                       r"|tavrel::(mox_impl|scheduler|middleware2|msgs|rigid_body|qov_client)::")
# What a caller (and an extension module sharing these classes) needs.
REQUIRED = (
    "tavrel::mox::Robot::Robot(",
    "tavrel::mox::Robot::SwitchMode(",
    "tavrel::mox::Model::Model(",
    "tavrel::mox::Scheduler::Scheduler(",
    "tavrel::mox::Scheduler::AddTask(",
    "typeinfo for tavrel::mox::Robot",
    "typeinfo for tavrel::mox::Model",
    "typeinfo for tavrel::mox::Scheduler",
    "vtable for tavrel::mox::Robot",
    "typeinfo for tavrel::qov::GripperRemoteControl",
    "tavrel::qov::GripperRemoteControl::GripperRemoteControl(",
    "tavrel::qov::TransparentCartesianTeleopLAN::TransparentCartesianTeleopLAN(",
    "tavrel::qov::TransparentCartesianTeleopWAN::TransparentCartesianTeleopWAN(",
    "typeinfo for tavrel::qov::TransparentCartesianTeleopWAN",
    "typeinfo for tavrel::qov::DeviceTeleopLan",
    "tavrel::qov::DeviceTeleopLan::Start(",
    "typeinfo for tavrel::qov::JointTeleopLAN",
    "tavrel::qov::JointTeleopLAN::SetInertiaShaping(",
    "ZelGeneralStateCategory(",
    # One console-line lock for the library and its caller.
    "tavrel::base::log::helper::_LineMutex()::m",
)


def exported_names(library):
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", library], check=True,
                         capture_output=True, text=True).stdout
    names = []
    for line in out.splitlines():
        parts = line.split(" ", 2)  # address, type letter, name (which may hold spaces)
        if len(parts) == 3:
            names.append(parts[2])
    return names


def problem(name):
    if FORBIDDEN.search(name):
        return "a dependency's or an internal layer's name"
    owner = DERIVED.sub("", name)
    if owner.startswith(PUBLIC_GLOBALS):
        return None
    if not owner.startswith(PUBLIC_NAMESPACES):
        return "outside the public namespaces"
    if INTERNAL_INSIDE_PUBLIC.search(owner.split("(", 1)[0]):
        return "an internal part of a public namespace"
    return None


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    names = exported_names(sys.argv[1])
    failures = ["%s: %s" % (why, name) for name in names for why in [problem(name)] if why]
    failures += ["missing: %s" % r for r in REQUIRED if not any(n.startswith(r) for n in names)]
    for f in failures[:60]:
        print(f)
    if len(failures) > 60:
        print("... and %d more" % (len(failures) - 60))
    print("%d exported symbols, %d problems" % (len(names), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
