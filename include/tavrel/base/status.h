// Status value returned by the internal operations of the real-time layer and
// the robot link. A failure's description is logged where it is detected; the
// status only carries the code and the category that can name it.
#pragma once

#include <cstdint>

#include "tavrel/base/export.h"

// General state codes. Only kZelOk and kZelFault are produced; the other two
// exist so that the category can name them.
enum ZelGeneralState : int32_t {
  kZelOk = 100000,
  kZelWarning = 200000,
  kZelFault = 300000,
  kZelCriticalFault = 400000,
};

// Turns a code into text. Immutable; safe to use from any thread.
class TAVREL_API ZelStateCategory {
 public:
  virtual ~ZelStateCategory() = default;
  virtual const char* name() const = 0;
  virtual const char* message(int code) const = 0;
};

// Plain two-word value, copied freely between threads.
struct ZelSt {
  int32_t code;
  const ZelStateCategory* category;
};

// The single process-wide "General" category (created on first use).
TAVREL_API const ZelStateCategory& ZelGeneralStateCategory();

TAVREL_API ZelSt _MakeZelState(ZelGeneralState state);

// The two tests callers use. The OK test accepts exactly 100000; the failure
// test rejects only codes above 299999. They differ for the warning code.
inline bool _ZelIsOk(const ZelSt& st) { return st.code == kZelOk; }
inline bool _ZelIsFailure(const ZelSt& st) { return st.code > 299999; }
