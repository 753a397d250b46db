/*
 * Gives the general state codes a named category with readable messages, and builds status values
 * tagged with that category.
 */
#include "tavrel/base/status.h"

namespace {

class ZelGeneralStateCategoryImpl : public ZelStateCategory {
 public:
  ~ZelGeneralStateCategoryImpl() override {}
  const char* name() const override { return "General"; }
  const char* message(int code) const override {
    switch (code) {
      case kZelOk: return "OK";
      case kZelWarning: return "Warning";
      case kZelFault: return "Fault";
      case kZelCriticalFault: return "Critical fault";
      // Codes outside the four general states get a fixed text rather than a null pointer.
      default: return "(unrecognized)";
    }
  }
};

}  // namespace

const ZelStateCategory& ZelGeneralStateCategory() {
  // Built once on first call and kept for the program's life, so every status made here points at
  // this one object.
  static const ZelGeneralStateCategoryImpl category;
  return category;
}

ZelSt _MakeZelState(ZelGeneralState state) {
  return ZelSt{static_cast<int32_t>(state), &ZelGeneralStateCategory()};
}
