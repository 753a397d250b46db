#!/usr/bin/env bash
# Installs the build into a temporary prefix, builds examples/ against the
# installed package out of tree, runs the example briefly against the
# simulator (robots ready from the start) and imports the installed Python
# module.
#   install_test.sh BUILD_DIR SOURCE_DIR SIMULATOR CXX_COMPILER "LAUNCHER" PYTHON "SANITIZER" TSAN_SUPPRESSIONS
# In a sanitizer build the example is built with the same sanitizer (the
# installed library needs its run-time) and run with the options the
# project's own programs link in; the Python step is left out, as the
# interpreter is not built with the sanitizer.
set -euo pipefail
build="$1" source="$2" simulator="$3" cxx="$4" launcher="$5" python="$6" sanitizer="$7" tsan_supp="$8"

work="$(mktemp -d "$build/tests/install/work.XXXXXX")"
prefix="$work/prefix"
sim_pid=""
cleanup() {
  if [[ -n "$sim_pid" ]] && kill -0 "$sim_pid" 2>/dev/null; then kill "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "install test: $*" >&2; exit 1; }

echo "== install into $prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "install failed"; }
for f in include/tavrel/qov/transparent_lan.h include/tavrel/base/export.h lib/cmake/tavrel/tavrelConfig.cmake \
         lib/cmake/tavrel/tavrelConfigVersion.cmake lib/cmake/tavrel/tavrelTargets.cmake; do
  [[ -f "$prefix/$f" ]] || fail "$f was not installed"
done
lib="$(find "$prefix" -name 'libtavrel.so.*.*' -type f | head -n1)"
[[ -n "$lib" ]] || fail "libtavrel.so was not installed"
module="$(find "$prefix" -name 'tavrelqov*.so' -type f | head -n1)"
[[ -n "$module" ]] || fail "the Python module was not installed"
# Nothing installed may point back into the build or source tree: not the
# package files, not the headers, not a binary's search path.
if grep -rlF -e "$build" -e "$source" "$prefix/lib/cmake" "$prefix/include"; then
  fail "installed files name the build or source tree (above)"
fi
for binary in "$lib" "$module"; do
  runpath="$(readelf -d "$binary" | sed -n 's/.*(R\(UN\)\?PATH).*\[\(.*\)\]/\2/p')"
  case "$runpath" in *"$build"*|*"$source"*) fail "$binary searches $runpath";; esac
done

echo "== build the example against the installed package"
launcher_arg=()
[[ -n "$launcher" ]] && launcher_arg=(-DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
case "$sanitizer" in
  "") sanitize="" ;;
  address)
    sanitize="-fsanitize=address,undefined"
    printf 'leak:libngtcp2.so\n' >"$work/lsan.supp"
    export ASAN_OPTIONS=new_delete_type_mismatch=0 LSAN_OPTIONS="suppressions=$work/lsan.supp" ;;
  thread)
    sanitize="-fsanitize=thread"
    export TSAN_OPTIONS="suppressions=$tsan_supp" ;;
  *) fail "unknown sanitizer '$sanitizer'" ;;
esac
cmake -S "$source/examples" -B "$work/examples" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$cxx" "${launcher_arg[@]}" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_CXX_FLAGS="-Wall -Wextra -Werror $sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure failed"; }
found="$(sed -n 's/^tavrel_DIR:PATH=//p' "$work/examples/CMakeCache.txt")"
[[ "$found" == "$prefix/lib/cmake/tavrel" ]] || fail "the package was found at '$found', not in the prefix"
cmake --build "$work/examples" >"$work/build.log" 2>&1 || { cat "$work/build.log"; fail "the example did not build"; }
example="$work/examples/transparent_lan_teleop"
resolved="$(ldd "$example" | sed -n 's/^[[:space:]]*libtavrel\.so\.[0-9]* => \([^ ]*\).*/\1/p')"
[[ "$(readlink -f "$resolved")" == "$(readlink -f "$lib")" ]] || fail "the example loads '$resolved', not the installed library"

echo "== the installed Python module"
if [[ -n "$sanitizer" ]]; then
  echo "(not in a $sanitizer sanitizer build: the interpreter is not built with it)"
else
  PYTHONPATH="$(dirname "$module")" "$python" -c "
import tavrelqov, sys
maps = [l.split()[-1] for l in open('/proc/self/maps') if 'libtavrel.so' in l]
sys.exit(0 if maps and maps[0] == sys.argv[1] else 'tavrelqov loaded %s' % maps)" "$(readlink -f "$lib")" \
    || fail "the installed Python module does not load the installed library"
fi

echo "== run the example against the simulator"
leader="Kappa2-INSL$$" follower="Kappa2-INSF$$"
coproc SIM { exec "$simulator" --serial "$leader" --serial "$follower" --whitelist lo --ready 2>"$work/sim.err"; }
sim_pid="$SIM_PID"
exec {sim_out}<&"${SIM[0]}" {sim_in}>&"${SIM[1]}"
line=""
read -r -t 60 line <&"$sim_out" || true
[[ "$line" == "READY" ]] || { cat "$work/sim.err" >&2; fail "the simulator did not start (got '$line')"; }

# The link gives a robot about 2 s to appear and its first requests 2 s to
# be answered; on a loaded machine either can take longer, so the connection
# (only that) is tried up to three times, as the other tests do.
for attempt in 1 2 3; do
  status=0
  timeout 180 "$example" --leader "$leader" --follower "$follower" --interface 127.0.0.1 --seconds 3 \
    >"$work/example.out" 2>"$work/example.err" || status=$?
  if [[ $status -eq 0 ]]; then break; fi
  if [[ $attempt -lt 3 ]] && grep -qE '\] Failed to connect to \[|\] Failed to sync ' "$work/example.err"; then
    echo "robots not found in time, trying again"
    continue
  fi
  cat "$work/example.out" "$work/example.err" >&2
  fail "the example failed (status $status)"
done
for expected in "teleoperation engaged" "engaged=1" "robots holding their pose; done"; do
  grep -qF "$expected" "$work/example.out" || { cat "$work/example.out" >&2; fail "the example did not print '$expected'"; }
done
# What the robots received: the loop streamed to the leader for seconds, and
# left it in IDLE.
sim_answer() {
  local reply="" got=""
  echo "$1" >&"$sim_in"
  while read -r -t 30 got <&"$sim_out"; do
    [[ "$got" == "END" ]] && break
    reply+="$got"$'\n'
  done
  printf '%s' "$reply"
}
commands="$(sim_answer "$leader cartesian_log" | grep -c '^CARTESIAN ' || true)"
[[ "$commands" -ge 1000 ]] || fail "the leader received $commands commands, expected thousands"
status_line="$(sim_answer "$leader status")"
[[ "$status_line" == "MODE 1 "* ]] || fail "the leader was not left in IDLE: '$status_line'"
echo "quit" >&"$sim_in"
exec {sim_in}>&-
for _ in $(seq 1 300); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
wait "$sim_pid" || fail "the simulator did not end cleanly"
sim_pid=""
echo "install test: passed"
