#!/usr/bin/env bash
# Builds the project with a sanitizer and runs the whole test suite under it:
#   scripts/sanitize.sh address   AddressSanitizer + UndefinedBehaviorSanitizer, in ./build-asan
#   scripts/sanitize.sh thread    ThreadSanitizer, in ./build-tsan
# Further arguments go to ctest (e.g. -R WanSites). Exits non-zero when a test
# fails; a sanitizer report fails the test whose program (or child program)
# made it. TAVREL_BUILD_DIR overrides the build folder. Builds and tests run
# as many jobs as nproc reports, which honours OMP_NUM_THREADS (e.g.
# OMP_NUM_THREADS=3 for three); a later -jN among the ctest arguments wins.
#
# Not built with -DTAVREL_STRICT=ON: GCC warns that variables may be used
# uninitialised inside the standard library's own templates when they are
# instrumented; the plain build (scripts/test.sh) keeps warnings as errors.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
case "${1:-}" in
  address) default_build="$root/build-asan" ;;
  thread) default_build="$root/build-tsan" ;;
  *)
    echo "usage: $0 address|thread [ctest arguments...]" >&2
    exit 2
    ;;
esac
sanitizer="$1"
shift
build="${TAVREL_BUILD_DIR:-$default_build}"
TAVREL_BUILD_DIR="$build" "$root/scripts/build.sh" -DTAVREL_SANITIZER="$sanitizer"
export SKIP_DEFAULT_XML_FILE=1
export TAVREL_BUILD_DIR="$build"
cd "$build"
ctest --output-on-failure --no-tests=error -j"$(nproc)" "$@"
