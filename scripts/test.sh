#!/usr/bin/env bash
# Installs, builds and runs every test. Exits non-zero when any test fails.
# The build is strict: a compiler warning fails it as an error would.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh" -DTAVREL_STRICT=ON "$@"
build="${TAVREL_BUILD_DIR:-$root/build}"
export SKIP_DEFAULT_XML_FILE=1
export TAVREL_BUILD_DIR="$build"
cd "$build"
ctest --output-on-failure --no-tests=error -j"$(nproc)"
