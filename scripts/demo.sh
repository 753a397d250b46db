#!/usr/bin/env bash
# Installs, builds and runs the demo.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/build.sh"
build="${TAVREL_BUILD_DIR:-$root/build}"
export SKIP_DEFAULT_XML_FILE=1
exec "$build/tools/demo/tavrel_demo" "$@"
