#!/usr/bin/env bash
# Installs, builds what the demo needs (the library, the simulator and the
# demo; not the tests or benchmarks) and runs the demo. Arguments go to the
# demo, e.g. --seconds 20.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="${TAVREL_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$build" -j"$(nproc)" --target tavrel_demo
export SKIP_DEFAULT_XML_FILE=1
exec "$build/tools/demo/tavrel_demo" "$@"
