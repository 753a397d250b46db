// Symbol visibility of libtavrel.so. The library is built with hidden
// visibility, so only what is marked TAVREL_API is exported: the classes and
// functions of these public headers. Internal names and those of the
// dependencies stay inside and cannot clash with a caller's own, and a public
// class has one type identity in every module that loads the library (which an
// extension module sharing tavrel::mox::Robot with another relies on).
#pragma once

#define TAVREL_API __attribute__((visibility("default")))

// For a public class's private implementation type, which would otherwise
// inherit the visibility of the class around it.
#define TAVREL_HIDDEN __attribute__((visibility("hidden")))
