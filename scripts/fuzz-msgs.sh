#!/usr/bin/env bash
# Short bounded fuzz run of the message decoders only (scripts/fuzz.sh does
# the work and says where a finding's input is kept).
#   scripts/fuzz-msgs.sh [seconds per fuzzer, default 30] [fuzzer name filter]
set -euo pipefail
exec "$(dirname "${BASH_SOURCE[0]}")/fuzz.sh" "${1:-30}" "^msgs_fuzz_.*${2:-}"
