#!/usr/bin/env bash
# What scripts/demo.sh builds is enough for `cmake --install`: every file of
# the build tree that the install rules copy is made by the demo script's
# targets (ninja's list of the commands that build them from nothing).
#   demo_build_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1" source="$2"
fail() { echo "demo build test: $*" >&2; exit 1; }

line="$(grep -E '^targets=\(' "$source/scripts/demo.sh")" || fail "scripts/demo.sh names no targets=(...)"
eval "$line"
[[ ${#targets[@]} -gt 0 ]] || fail "scripts/demo.sh builds no target"
commands="$(ninja -C "$build" -t commands "${targets[@]}")" || fail "ninja does not know ${targets[*]}"

# The build tree's files the install rules copy (not the files cmake writes
# when it configures). A build tree of its own inside it (a sub-build, with
# its own CMakeCache.txt) is not installed with it.
# One find for each, no command per folder: a loaded machine is slow to start
# hundreds of processes.
mapfile -t nested < <(find "$build" -mindepth 2 -name CMakeCache.txt -printf '%h/\n')
mapfile -t scripts < <(find "$build" -name cmake_install.cmake |
                       awk -v nested="$(printf '%s\n' "${nested[@]}")" '
                         BEGIN { n = split(nested, dirs, "\n") }
                         { for (i = 1; i <= n; i++) if (dirs[i] != "" && index($0, dirs[i]) == 1) next; print }')
mapfile -t installed < <(grep -hoE "\"$build/[^\"]*\"" "${scripts[@]}" | tr -d '"' |
                         grep -vE '/cmake_install\.cmake$|\.cmake$|\$\{' | sort -u)
[[ ${#installed[@]} -gt 0 ]] || fail "no installed file of the build tree found"
missing=()
for file in "${installed[@]}"; do
  relative="${file#"$build"/}"
  grep -qF -- "$relative" <<<"$commands" || missing+=("$relative")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  fail "cmake --install after scripts/demo.sh (targets: ${targets[*]}) would miss: ${missing[*]}"
fi
echo "demo build test: ${#installed[@]} installed files, all built by ${targets[*]}"
