#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite:
#   1. the normal build and every test (unit, real peers, network namespaces, window);
#   2. the unit and integration tests again under AddressSanitizer + UBSan;
#   3. a short bounded run of every libFuzzer target (clang).
# Exits non-zero when any build or test fails. Extra arguments go to every ctest run
# (for example `-R test_redact`).
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh || exit 1
bash scripts/test_deps.sh || exit 1

failed=()
run_suite() {  # name build-dir cmake-args... -- ctest-args...
  local name=$1 dir=$2; shift 2
  local cmake_args=() ctest_args=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do cmake_args+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  ctest_args=("$@")
  echo "=== $name: configure and build ($dir)"
  if ! cmake -S . -B "$dir" -G Ninja "${cmake_args[@]}" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; failed+=("$name (configure)"); return
  fi
  local start=$SECONDS
  if ! ninja -C "$dir"; then failed+=("$name (build)"); return; fi
  echo "=== $name: built in $((SECONDS - start)) s"
  echo "=== $name: tests"
  if ! (cd "$dir" && ctest --output-on-failure "${ctest_args[@]}" "${EXTRA_CTEST_ARGS[@]}"); then
    failed+=("$name (tests)")
  fi
}

EXTRA_CTEST_ARGS=("$@")
run_suite normal build -DCMAKE_BUILD_TYPE=RelWithDebInfo --
# The window's tests run only in the normal build: Mesa and the GUI libraries
# are not instrumented, and the GUI tests drive the same code paths the unit
# tests already cover under the sanitizers. The sign-in browser cases (label
# browser) run once, in the normal build.
run_suite sanitizers build-asan -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_GUI=OFF -DQV_BENCH=OFF \
  -- -LE 'gui|bench|browser'
run_suite fuzz build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 --

if [ ${#failed[@]} -gt 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All suites passed."
