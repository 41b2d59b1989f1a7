#!/usr/bin/env bash
# Runs every test of the agent on a fresh Debian 12 machine: installs what is
# needed, then builds and runs the suite in three stages (a plain build, a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, a
# ThreadSanitizer build of the threaded tests) and builds the Release type
# with the benchmarks, as a user would, without running it. Warnings are
# errors in all of them.
#
# Only tests labelled "timing" are run again after a failure (see
# tools/run_ctest.py). A stage that fails to configure, build or run its
# tests counts as failed. Each stage's time and the whole run's are printed
# ("time: plain 6m12s") just before the last line, which reads
#   tests: N passed, M failed, K skipped (names...), R retried (names...)
# followed by "; stages failed: ..." when a stage broke. Before them, lines
# beginning "32-bit" name the cases whose 32-bit programs ran natively, those
# that ran under the user-mode emulator (a kernel that runs no 32-bit
# programs) and those whose 32-bit part was skipped, with the reason.
set -uo pipefail
cd "$(dirname "$0")/.."

# Each stage's time and the whole run's, printed as "time: ..." lines just
# before the last line, so that a run compares with the README's figures.
SECONDS=0
times=()
duration() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }
print_times() {
  local t
  for t in "${times[@]}"; do echo "time: $t"; done
  echo "time: whole run $(duration "$SECONDS")"
}
# timed NAME COMMAND...: runs the command and notes its time under NAME.
timed() {
  local name=$1 start=$SECONDS rc=0
  shift
  "$@" || rc=$?
  times+=("$name $(duration $((SECONDS - start)))")
  return $rc
}

if ! timed install-deps bash tools/install-deps.sh test; then
  print_times
  echo "tests: 0 passed, 0 failed, 0 skipped, 0 retried; stages failed: install-deps"
  exit 1
fi

jobs=$(nproc)
status=0
broken=()
summaries=()

# stage NAME BUILD_TYPE "CMAKE ARGS" [ctest arguments | --build-only]
stage() {
  local name=$1 type=$2 cmake_args=$3
  shift 3
  local dir=build-ci-$name
  echo "=== $name: configure and build"
  # shellcheck disable=SC2086
  if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DTAVRIX_WERROR=ON $cmake_args >"$dir.cmake.log" 2>&1; then
    tail -40 "$dir.cmake.log"
    echo "=== $name: configure failed"
    broken+=("$name (configure)")
    status=1
    return
  fi
  if ! cmake --build "$dir" -j"$jobs" >"$dir.build.log" 2>&1; then
    grep -E -B2 -A8 'error|Error' "$dir.build.log" | head -80
    echo "=== $name: build failed"
    broken+=("$name (build)")
    status=1
    return
  fi
  if [ "${1:-}" = "--build-only" ]; then
    echo "=== $name: built"
    return
  fi
  echo "=== $name: test"
  # CTest starts the tests it has timed before longest first; a stage after
  # the plain one borrows the plain run's times, so that a long test does
  # not start last and hold the stage up alone.
  local costs=Testing/Temporary/CTestCostData.txt
  if [ "$name" != plain ] && [ -f "build-ci-plain/$costs" ] && [ ! -f "$dir/$costs" ]; then
    mkdir -p "$dir/Testing/Temporary" && cp "build-ci-plain/$costs" "$dir/$costs"
  fi
  local summary=$dir.summary.json
  rm -f "$summary"
  if ! python3 tools/run_ctest.py "$dir" "$summary" -j"$jobs" "$@"; then
    status=1
    if ! python3 -c 'import json,sys; sys.exit(0 if json.load(open(sys.argv[1]))["ran"] else 1)' "$summary" 2>/dev/null; then
      broken+=("$name (tests did not run)")
    fi
  fi
  [ -f "$summary" ] && summaries+=("$name=$summary")
}

# Every C and C++ file follows .clang-format; a misformatted one fails the
# run, but the stages still run.
echo "=== format of every C and C++ file"
if ! timed format bash tools/check-format.sh; then
  broken+=("format")
  status=1
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# Each stage builds what it runs: the benchmarks only in the Release build,
# which runs no test and so builds none (-DBUILD_TESTING=OFF); the
# ThreadSanitizer build only the tests labelled "tsan".
timed plain stage plain RelWithDebInfo "-DTAVRIX_SANITIZE= -DTAVRIX_LIB32=ON -DTAVRIX_BENCH=OFF"
# The plain build once more, each test program whole in one process (CTest
# runs one case per process): a case that leans on running alone fails here.
if [ -f build-ci-plain.summary.json ]; then
  echo "=== plain: each test program whole, in a private IPC namespace"
  rm -f build-ci-plain.whole.json
  timed "plain whole" python3 tools/run_whole.py build-ci-plain build-ci-plain.whole.json -j"$jobs" || status=1
  if [ -f build-ci-plain.whole.json ]; then
    summaries+=("plain whole=build-ci-plain.whole.json")
  else
    broken+=("plain whole programs (did not run)")
    status=1
  fi
fi
timed asan stage asan RelWithDebInfo "-DTAVRIX_SANITIZE=address -DTAVRIX_LIB32=OFF -DTAVRIX_BENCH=OFF"
timed tsan stage tsan RelWithDebInfo "-DTAVRIX_SANITIZE=thread -DTAVRIX_LIB32=OFF -DTAVRIX_BENCH=OFF" -L tsan
timed release stage release Release "-DTAVRIX_SANITIZE= -DTAVRIX_LIB32=ON -DTAVRIX_BENCH=ON -DBUILD_TESTING=OFF" --build-only

line=$(python3 - "${summaries[@]}" <<'EOF'
import json, sys
passed = failed = 0
failed_names, skipped, retried = [], [], []
for arg in sys.argv[1:]:
    stage, path = arg.split("=", 1)
    s = json.load(open(path))
    passed += s["passed"]
    failed += len(s["failed"])
    # A failure names its stage, and a test that failed every one of
    # several runs (a retried timing test) says how many it had.
    for name in s["failed"]:
        runs = s.get("runs", {}).get(name, 1)
        failed_names.append(f"{stage}: {name}" + (f" (failed all {runs} runs)" if runs > 1 else ""))
    # Parameterised test names end in "  # GetParam() = ..."; the name suffices.
    skipped += [name.split("  #")[0] for name in s["skipped"]]
    retried += s["retried"]
    for name, reason in sorted(s.get("skip_reasons", {}).items()):
        print(f"skipped: {name.split('  #')[0]}: {reason}", file=sys.stderr)
# How the 32-bit cases ran, over all stages: natively, under the user-mode
# emulator (where this kernel runs no 32-bit programs), or skipped and why.
run32 = {"native": set(), "emulated": set(), "skipped": {}}
for arg in sys.argv[1:]:
    s = json.load(open(arg.split("=", 1)[1]))
    for how in ("native", "emulated"):
        run32[how].update(n.split("  #")[0] for n in s.get("run32", {}).get(how, []))
    for name, reason in s.get("run32", {}).get("skipped", {}).items():
        run32["skipped"][name.split("  #")[0]] = reason
for how, text in (("native", "ran natively"), ("emulated", "ran under emulation (qemu-i386)")):
    names = sorted(run32[how])
    print(f"32-bit: {len(names)} cases {text}" + (": " + " ".join(names) if names else ""), file=sys.stderr)
print(f"32-bit: {len(run32['skipped'])} cases skipped their 32-bit part", file=sys.stderr)
for name, reason in sorted(run32["skipped"].items()):
    print(f"32-bit skipped: {name}: {reason}", file=sys.stderr)
text = f"tests: {passed} passed, {failed} failed, {len(skipped)} skipped"
if skipped:
    text += " (" + " ".join(skipped) + ")"
text += f", {len(retried)} retried"
if retried:
    text += " (" + " ".join(retried) + ")"
print(text)
if failed_names:
    for name in failed_names:
        print("failed: " + name, file=sys.stderr)
EOF
)
if ((${#broken[@]})); then
  line+="; stages failed: $(IFS=,; echo "${broken[*]}")"
  status=1
fi
print_times
echo "$line"
exit $status
