#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite:
#   1. the normal build and every test (unit, real peers, network namespaces, window);
#   2. the unit and integration tests again under AddressSanitizer + UBSan;
#   3. a short bounded run of every libFuzzer target (clang).
# The suites form a pipeline: while one suite's tests run, the next suite's tree
# is built at the lowest CPU priority, so it takes only the time the tests leave
# idle (most of them wait on peers, handshakes and windows) and never slows them.
# Exits non-zero when any build or test fails. Extra arguments go to every ctest
# run (for example `-R test_redact`).
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1
bash scripts/test_deps.sh || exit 1

EXTRA_CTEST_ARGS=("$@")
# Line tables are enough for a failing test's backtrace and build in about half
# the time of full debug information.
RELEASE=(-DCMAKE_BUILD_TYPE=RelWithDebInfo
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")
NORMAL=(build "${RELEASE[@]}")
# The window's tests run only in the normal build: Mesa and the GUI libraries
# are not instrumented, and the GUI tests drive the same code paths the unit
# tests already cover under the sanitizers. The sign-in browser cases (label
# browser) run once, in the normal build.
SANITIZERS=(build-asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_GUI=OFF -DQV_BENCH=OFF)
FUZZ=(build-fuzz "${RELEASE[@]}" -DQV_FUZZ=ON -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16)

failed=()
build_tree() {  # dir cmake-args...; output goes to dir.build.log
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >"$dir.build.log" 2>&1 && ninja -C "$dir" >>"$dir.build.log" 2>&1
}
start_build() {  # name dir cmake-args...: builds in the background at the lowest priority
  local name=$1; shift
  echo "=== $name: building $1 in the background"
  (renice -n 19 -p "$BASHPID" >/dev/null; build_tree "$@") &
  BUILD_PID=$!
}
finish_build() {  # name dir pid: waits for a background build; 0 when it succeeded
  local start=$SECONDS
  if wait "$3"; then
    echo "=== $1: built ($((SECONDS - start)) s spent waiting for it)"
    return 0
  fi
  tail -n 80 "$2.build.log"; failed+=("$1 (build)"); return 1
}
run_tests() {  # name dir ctest-args...
  local name=$1 dir=$2 start=$SECONDS; shift 2
  echo "=== $name: tests"
  (cd "$dir" && ctest --output-on-failure "$@" "${EXTRA_CTEST_ARGS[@]}") || failed+=("$name (tests)")
  echo "=== $name: tests took $((SECONDS - start)) s"
}

start=$SECONDS
echo "=== normal: building build"
if build_tree "${NORMAL[@]}"; then
  echo "=== normal: built in $((SECONDS - start)) s"
  normal_built=1
else
  tail -n 80 build.build.log; failed+=("normal (build)"); normal_built=0
fi

start_build sanitizers "${SANITIZERS[@]}"; asan_pid=$BUILD_PID
[ $normal_built = 1 ] && run_tests normal build
finish_build sanitizers build-asan $asan_pid && asan_built=1 || asan_built=0

start_build fuzz "${FUZZ[@]}"; fuzz_pid=$BUILD_PID
[ $asan_built = 1 ] && run_tests sanitizers build-asan -LE 'gui|bench|browser'
# Each fuzz target is one process bounded in time, so two run side by side.
finish_build fuzz build-fuzz $fuzz_pid && run_tests fuzz build-fuzz -j2

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All suites passed."
