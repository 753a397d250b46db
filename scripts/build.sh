#!/usr/bin/env bash
# Installs the Debian packages, then configures and builds into ./build (Release).
# Extra arguments go to cmake's configure step, e.g. -DTAVREL_SANITIZER=address.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="${TAVREL_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
cmake --build "$build" -j"$(nproc)"
