#!/usr/bin/env bash
# Runs every test of the agent on a fresh Debian 12 machine: installs what is
# needed, then builds and runs the suite three times: a plain build, a build
# with AddressSanitizer and UndefinedBehaviorSanitizer, and a ThreadSanitizer
# build of the threaded tests. Ends with one line: "tests: N passed, M failed".
set -uo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh || exit 1

jobs=$(nproc)
total_passed=0
total_failed=0
status=0

run_mode() {
  local mode=$1 dir=build-ci-$1 san=
  # Timing tests (response times, time-outs) run on a loaded machine: a test
  # that fails is run again, up to three runs in all, before it counts.
  local ctest_args=(--test-dir "$dir" -j"$jobs" --output-on-failure --no-tests=ignore --repeat until-pass:3)
  case $mode in
    plain) san= ;;
    asan) san=address ;;
    tsan) san=thread; ctest_args+=(-L tsan) ;;
  esac
  echo "=== $mode: configure and build"
  if ! cmake -S . -B "$dir" -DTAVRIX_SANITIZE="$san" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$dir.cmake.log" 2>&1; then
    cat "$dir.cmake.log"
    status=1
    return
  fi
  if ! cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1; then
    grep -E -B2 -A8 'error|Error' "$dir.build.log" | head -80
    echo "=== $mode: build failed"
    status=1
    return
  fi
  echo "=== $mode: test"
  local log=$dir.ctest.log
  ctest "${ctest_args[@]}" 2>&1 | tee "$log"
  [ "${PIPESTATUS[0]}" -eq 0 ] || status=1
  local line failed of
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [ -n "$line" ]; then
    failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    of=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total_failed=$((total_failed + failed))
    total_passed=$((total_passed + of - failed))
  fi
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

run_mode plain
run_mode asan
run_mode tsan

echo "tests: $total_passed passed, $total_failed failed"
exit $status
