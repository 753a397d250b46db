// Console logger of the real-time layer: single warning and error lines on
// standard output, the level word coloured only when standard output is a
// terminal (a file or a pipe gets no escape codes). It is separate from the
// process-wide spdlog logger and has no level, sink or pattern of its own.
//
// Note: this header declares the namespace tavrel::base::fmt. Code inside
// tavrel::base that means the fmt library must spell it ::fmt.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <type_traits>

#include <unistd.h>

#include "tavrel/base/export.h"

namespace tavrel {
namespace base {

namespace color {
constexpr const char kBoldGreen[] = "\x1b[1;32m";
constexpr const char kBoldYellow[] = "\x1b[1;33m";
constexpr const char kBoldRed[] = "\x1b[1;31m";
constexpr const char kBoldCyan[] = "\x1b[1;36m";
constexpr const char kBoldWhite[] = "\x1b[1;37m";
constexpr const char kRedBackground[] = "\x1b[41m";
constexpr const char kReset[] = "\x1b[0m";
}  // namespace color

namespace fmt {
namespace detail {

inline std::string _ToText(const std::string& s) { return s; }
inline std::string _ToText(const char* s) { return s ? std::string(s) : std::string(); }
template <typename T>
std::string _ToText(const T& v) {
  static_assert(std::is_arithmetic<T>::value, "console logger formats text and numbers only");
  if constexpr (std::is_same<T, bool>::value) {
    return v ? "1" : "0";
  } else if constexpr (std::is_same<T, char>::value) {
    return std::string(1, v);
  } else {
    return std::to_string(v);  // integers in decimal; floating point as "%f"
  }
}

// Replaces each "{}" in order by the next argument text; a placeholder past the
// last argument is dropped, and inserted texts are never scanned again.
inline std::string _Substitute(const std::string& message, const std::string* args, size_t nargs) {
  std::string out;
  out.reserve(message.size() + 16 * nargs);
  size_t next = 0;
  size_t pos = 0;
  for (;;) {
    const size_t hit = message.find("{}", pos);
    if (hit == std::string::npos) break;
    out.append(message, pos, hit - pos);
    if (next < nargs) out += args[next++];
    pos = hit + 2;
  }
  out.append(message, pos, std::string::npos);
  return out;
}

}  // namespace detail

template <typename... Args>
std::string _Format(const std::string& message, const Args&... args) {
  const std::string texts[sizeof...(Args) + 1] = {detail::_ToText(args)..., std::string()};
  return detail::_Substitute(message, texts, sizeof...(Args));
}

}  // namespace fmt

namespace log {
namespace helper {

// "[YYYY-MM-DD HH:MM:SS.mmm] " in local time for a wall-clock reading in
// nanoseconds since the epoch; milliseconds always have three digits.
inline std::string _TimeStampFromNanos(long long ns) {
  const long long secs = ns / 1000000000LL;
  const long long ms = ns / 1000000LL - secs * 1000LL;
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm local{};
  localtime_r(&t, &local);
  char date[32];
  char time_of_day[32];
  std::strftime(date, sizeof(date), "%Y-%m-%d", &local);
  std::strftime(time_of_day, sizeof(time_of_day), "%H:%M:%S", &local);
  char millis[24];
  std::snprintf(millis, sizeof(millis), "%03lld", ms);
  return std::string("[") + date + " " + time_of_day + "." + millis + "] ";
}

inline std::string _CurrentTimeStamp() {
  return _TimeStampFromNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
}

// One lock for the whole process (an inline function's static is unique; it is
// exported so that the library and its caller share it), so that lines of
// different threads never interleave even when std::cout has been pointed at an
// unsynchronised buffer.
TAVREL_API inline std::mutex& _LineMutex() {
  static std::mutex m;
  return m;
}

// Whether standard output is a terminal now (asked per line: a program may
// point it elsewhere while it runs).
// errno is kept, as a caller may log before it reports errno.
inline bool _StdoutIsTerminal() {
  const int saved = errno;
  const bool terminal = isatty(STDOUT_FILENO) == 1;
  errno = saved;
  return terminal;
}

// "<stamp>[<level>] <text>\n", the level word in `level_color` when `colour`.
inline std::string _Line(const std::string& stamp, const char* level_color, const char* level,
                         const std::string& text, bool colour) {
  std::string line = stamp;
  line += "[";
  if (colour) line += level_color;
  line += level;
  if (colour) line += color::kReset;
  line += "] ";
  line += text;
  line += "\n";
  return line;
}

// Builds the whole line first and writes it under the line lock.
inline void _WriteLine(const char* level_color, const char* level, const std::string& text) {
  const std::string line = _Line(_CurrentTimeStamp(), level_color, level, text, _StdoutIsTerminal());
  std::lock_guard<std::mutex> lock(_LineMutex());
  std::cout << line << std::flush;
}

}  // namespace helper

template <typename... Args>
void warn(const std::string& message, const Args&... args) {
  helper::_WriteLine(color::kBoldYellow, "warning", fmt::_Format(message, args...));
}

template <typename... Args>
void error(const std::string& message, const Args&... args) {
  helper::_WriteLine(color::kBoldRed, "error", fmt::_Format(message, args...));
}

}  // namespace log
}  // namespace base
}  // namespace tavrel
