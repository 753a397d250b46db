// The library's own way into the implementation object of a public handle.
// The public headers declare ImplAccess a friend instead of offering an
// accessor, so a caller of libtavrel.so cannot reach the internals while Model,
// Gripper and Device (and the tests and benchmarks) can. This header is not
// installed.
#pragma once

namespace tavrel {

struct ImplAccess {
  // The handle's Impl, non-const as the handle owns it.
  template <class Handle>
  static auto* Of(const Handle& handle) noexcept {
    return handle.pimpl_.get();
  }
};

}  // namespace tavrel
