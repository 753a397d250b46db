#!/usr/bin/env bash
# Bounded libFuzzer run of the project's fuzz targets.
#   scripts/fuzz.sh [seconds per target, default 60] [target regex, default all]
# Configures a clang build with the fuzzer and the address and undefined
# behaviour sanitizers in its own folder (build-fuzz, or $FUZZ_BUILD_DIR; the
# library code is instrumented too, so coverage guides the search), builds the
# matching targets, then runs each on a scratch copy of its seed corpus; the
# committed corpus is never written to.
#
# Exit status: 0 when no target found anything, 1 on a finding (the crashing,
# leaking or slow input is kept under <build>/fuzz-findings/<target>/ and its
# path printed; once fixed, add it to the target's seed corpus so the test
# suite replays it), 2 on a usage or build error.
#
# Environment:
#   FUZZ_BUILD_DIR   build folder (default <repo>/build-fuzz)
#   FUZZ_JOBS        build jobs (default 3)
#   FUZZ_PARALLEL    targets fuzzed at the same time (default 1)
#   FUZZ_TIMEOUT     seconds one input may take before it counts as a finding (default 60)
#   FUZZ_KEEP_CORPUS 1: keep each grown scratch corpus and print where it is
#   FUZZ_FLAGS       further libFuzzer flags, e.g. "-max_len=8192"
set -euo pipefail

usage() {
  sed -n '2,3p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

[[ "${1:-}" != "-h" && "${1:-}" != "--help" ]] || usage
SECONDS_PER_TARGET="${1:-60}"
PATTERN="${2:-.}"
[[ $# -le 2 ]] || usage
[[ "${SECONDS_PER_TARGET}" =~ ^[1-9][0-9]*$ ]] || usage
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${FUZZ_BUILD_DIR:-${ROOT}/build-fuzz}"
JOBS="${FUZZ_JOBS:-3}"
PARALLEL="${FUZZ_PARALLEL:-1}"
TIMEOUT="${FUZZ_TIMEOUT:-60}"
[[ "${PARALLEL}" =~ ^[1-9][0-9]*$ ]] || { echo "fuzz: FUZZ_PARALLEL must be a positive number" >&2; exit 2; }

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
flags="-fsanitize=fuzzer-no-link,address,undefined"
mkdir -p "${BUILD}"
if ! cmake -S "${ROOT}" -B "${BUILD}" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVREL_FUZZ=ON \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_FLAGS="${flags}" \
    -DCMAKE_CXX_FLAGS="${flags}" -DTAVREL_BUILD_BENCH=OFF "${launcher[@]}" >"${BUILD}/fuzz-configure.log" 2>&1; then
  tail -n 30 "${BUILD}/fuzz-configure.log" >&2
  echo "fuzz: configuring ${BUILD} failed (log: ${BUILD}/fuzz-configure.log)" >&2
  exit 2
fi

# Each fuzz target leaves one line in the build: name, binary, seed corpus.
names=() binaries=() corpora=()
for list in "${BUILD}"/fuzz_targets/*.txt; do
  [[ -e "${list}" ]] || break
  IFS=$'\t' read -r name binary corpus <"${list}"
  if [[ "${name}" =~ ${PATTERN} ]]; then
    names+=("${name}") binaries+=("${binary}") corpora+=("${corpus}")
  fi
done
if [[ ${#names[@]} -eq 0 ]]; then
  echo "fuzz: no fuzz target matches '${PATTERN}'" >&2
  exit 2
fi

echo "fuzz: building ${#names[@]} target(s) in ${BUILD}"
if ! cmake --build "${BUILD}" -j "${JOBS}" --target "${names[@]}" >"${BUILD}/fuzz-build.log" 2>&1; then
  grep -E 'error|FAILED' "${BUILD}/fuzz-build.log" | head -n 30 >&2 || true
  echo "fuzz: build failed (log: ${BUILD}/fuzz-build.log)" >&2
  exit 2
fi

RUNS="$(mktemp -d "${TMPDIR:-/tmp}/tavrel-fuzz.XXXXXX")"
cleanup() {
  if [[ "${FUZZ_KEEP_CORPUS:-0}" != 1 ]]; then rm -rf "${RUNS}"; fi
}
trap cleanup EXIT

# One target: a scratch copy of its corpus, findings kept in the build folder.
run_one() {
  local name="$1" binary="$2" corpus="$3"
  local work="${RUNS}/${name}" findings="${BUILD}/fuzz-findings/${name}"
  mkdir -p "${work}/corpus" "${findings}"
  cp -R "${corpus}/." "${work}/corpus/"
  local status=0
  # shellcheck disable=SC2086  # FUZZ_FLAGS is a list of flags
  "${binary}" -max_total_time="${SECONDS_PER_TARGET}" -timeout="${TIMEOUT}" -print_final_stats=1 \
    -artifact_prefix="${findings}/" ${FUZZ_FLAGS:-} "${work}/corpus" >"${work}/log.txt" 2>&1 || status=$?
  echo "${status}" >"${work}/status"
}

summary() {
  local name="$1" work="${RUNS}/$1"
  local status execs added
  status="$(cat "${work}/status")"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "${work}/log.txt" | tail -n 1)"
  added="$(sed -n 's/^stat::new_units_added: *//p' "${work}/log.txt" | tail -n 1)"
  local kept=""
  if [[ "${FUZZ_KEEP_CORPUS:-0}" == 1 ]]; then kept=", corpus ${work}/corpus"; fi
  if [[ "${status}" == 0 ]]; then
    echo "${name}: ${execs:-?} executions, ${added:-0} new inputs, no finding${kept}"
    return 0
  fi
  local input
  input="$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "${work}/log.txt" | tail -n 1)"
  grep -E '^(==[0-9]+==ERROR|SUMMARY|.*runtime error)' "${work}/log.txt" | head -n 5 || true
  echo "${name}: FINDING (exit ${status}) after ${execs:-?} executions; input: ${input:-none written};" \
    "log: ${BUILD}/fuzz-findings/${name}/log.txt"
  cp "${work}/log.txt" "${BUILD}/fuzz-findings/${name}/log.txt"
  return 1
}

echo "fuzz: ${SECONDS_PER_TARGET} s per target, ${PARALLEL} at a time"
found=()
running=()
next=0
while [[ ${next} -lt ${#names[@]} || ${#running[@]} -gt 0 ]]; do
  while [[ ${next} -lt ${#names[@]} && ${#running[@]} -lt ${PARALLEL} ]]; do
    run_one "${names[next]}" "${binaries[next]}" "${corpora[next]}" &
    running+=("$!:${names[next]}")
    next=$((next + 1))
  done
  wait -n || true
  still=()
  for entry in "${running[@]}"; do
    if [[ -e "${RUNS}/${entry#*:}/status" ]]; then
      wait "${entry%%:*}" || true
      summary "${entry#*:}" || found+=("${entry#*:}")
    else
      still+=("${entry}")
    fi
  done
  running=("${still[@]+"${still[@]}"}")
done

if [[ ${#found[@]} -ne 0 ]]; then
  echo "fuzz: findings in ${found[*]} (inputs under ${BUILD}/fuzz-findings/)" >&2
  exit 1
fi
echo "fuzz: no findings"
