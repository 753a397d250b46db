#!/usr/bin/env bash
# Short bounded fuzz run of the message decoders.
#   scripts/fuzz-msgs.sh [seconds per fuzzer, default 30] [fuzzer name filter]
# Builds the libFuzzer targets with clang in build-fuzz (the library code instrumented
# too, so coverage guides the search), then runs each one for the
# given time on a scratch copy of its seed corpus. A crash leaves its input in
# build-fuzz/fuzz-msgs/<type>/artifacts/; add it to tests/msgs/fuzz/corpus/<type>/
# once fixed so the test suite replays it.
set -euo pipefail

SECONDS_PER_FUZZER="${1:-30}"
FILTER="${2:-}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${ROOT}/build-fuzz"
JOBS="${JOBS:-4}"

cmake -S "${ROOT}" -B "${BUILD}" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTAVREL_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer" \
  -DTAVREL_BUILD_BENCH=OFF >/dev/null

CORPORA="${ROOT}/tests/msgs/fuzz/corpus"
types=()
for dir in "${CORPORA}"/*/; do
  type="$(basename "${dir}")"
  if [[ -z "${FILTER}" || "${type}" == *"${FILTER}"* ]]; then
    types+=("${type}")
  fi
done
if [[ ${#types[@]} -eq 0 ]]; then
  echo "fuzz-msgs: no fuzzer matches '${FILTER}'" >&2
  exit 2
fi

targets=()
for type in "${types[@]}"; do targets+=("msgs_fuzz_${type}"); done
cmake --build "${BUILD}" --target "${targets[@]}" -j "${JOBS}"

failed=()
for type in "${types[@]}"; do
  work="${BUILD}/fuzz-msgs/${type}"
  mkdir -p "${work}/corpus" "${work}/artifacts"
  cp -n "${CORPORA}/${type}"/* "${work}/corpus/" 2>/dev/null || true
  binary="$(find "${BUILD}" -type f -name "msgs_fuzz_${type}" -perm -u+x | head -n1)"
  echo "== ${type}: ${SECONDS_PER_FUZZER}s"
  if ! "${binary}" -max_total_time="${SECONDS_PER_FUZZER}" -max_len=4096 -print_final_stats=1 \
      -artifact_prefix="${work}/artifacts/" "${work}/corpus" >"${work}/log.txt" 2>&1; then
    failed+=("${type}")
    tail -n 30 "${work}/log.txt"
  else
    grep -E '^stat::number_of_executed_units|^Done' "${work}/log.txt" | tr '\n' ' '
    echo
  fi
done

if [[ ${#failed[@]} -ne 0 ]]; then
  echo "fuzz-msgs: findings in ${failed[*]} (inputs under ${BUILD}/fuzz-msgs/<type>/artifacts/)" >&2
  exit 1
fi
echo "fuzz-msgs: no findings"
