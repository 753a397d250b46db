#!/usr/bin/env bash
# Installs, builds what the demo needs (the library, the simulator and the
# demo; not the tests or benchmarks) and the Python module, and runs the demo.
# Arguments go to the demo, e.g. --seconds 20.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
build="${TAVREL_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
# With the Python module, everything `cmake --install` installs is built: an
# install afterwards gets the whole package it promises, not a part of it.
targets=(tavrel_demo tavrelqov)
cmake --build "$build" -j"$(nproc)" --target "${targets[@]}"
export SKIP_DEFAULT_XML_FILE=1
exec "$build/tools/demo/tavrel_demo" "$@"
