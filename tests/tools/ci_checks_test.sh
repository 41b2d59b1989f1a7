#!/usr/bin/env bash
# Negative runs of the checks CI runs: each check is run on a broken copy in
# a temporary folder and must fail, naming what broke, and on a sound copy
# must pass. A check that cannot fail would pass CI without checking.
#
#   ci_checks_test.sh SOURCE_DIR CASE
set -uo pipefail
src=$1
case=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect NAME WANT_STATUS(0|nonzero) PATTERN COMMAND...: runs the command in
# $work and checks its exit status and that its output matches PATTERN.
expect() {
  local name=$1 want=$2 pattern=$3 out rc=0
  shift 3
  out=$("$@" 2>&1) || rc=$?
  if { [ "$want" = 0 ] && [ $rc -ne 0 ]; } || { [ "$want" = nonzero ] && [ $rc -eq 0 ]; }; then
    echo "FAIL $name: exit status $rc, wanted $want; output:"
    echo "$out" | sed -n '1,30p'
    failures=$((failures + 1))
  elif ! grep -q -E -- "$pattern" <<<"$out"; then
    echo "FAIL $name: output does not match /$pattern/; output:"
    echo "$out" | sed -n '1,30p'
    failures=$((failures + 1))
  else
    echo "ok   $name (exit status $rc)"
  fi
}

format_case() {
  local repo=$work/repo
  mkdir -p "$repo/tools" "$repo/bin"
  cp "$src/tools/check-format.sh" "$repo/tools/"
  cp "$src/.clang-format" "$repo/"
  printf 'int main() { return 0; }\n' >"$repo/good.c"
  git -C "$repo" init -q && git -C "$repo" add -A
  expect "sound copy passes" 0 "all 1 C and C\+\+ files are formatted" bash "$repo/tools/check-format.sh"

  cp "$repo/.clang-format" "$work/clang-format.sound"
  echo "NoSuchKeyInAnyClangFormat: true" >>"$repo/.clang-format"
  expect "unknown key in .clang-format" nonzero "clang-format failed on 1 of 1 files.*" \
    bash "$repo/tools/check-format.sh"
  expect "unknown key is named" nonzero "unknown key 'NoSuchKeyInAnyClangFormat'" bash "$repo/tools/check-format.sh"
  printf 'BasedOnStyle: [\n' >"$repo/.clang-format"
  expect "unparsable .clang-format" nonzero "clang-format failed" bash "$repo/tools/check-format.sh"
  cp "$work/clang-format.sound" "$repo/.clang-format"

  # A formatter that says nothing and exits 0 has checked nothing.
  printf '#!/bin/sh\nexit 0\n' >"$repo/bin/clang-format-14"
  chmod +x "$repo/bin/clang-format-14"
  expect "silent formatter" nonzero "clang-format failed|only 0 of 1 files were checked" \
    env PATH="$repo/bin:$PATH" bash "$repo/tools/check-format.sh"
  # One that crashes part-way.
  printf '#!/bin/sh\nkill -SEGV $$\n' >"$repo/bin/clang-format-14"
  expect "crashing formatter" nonzero "clang-format failed" env PATH="$repo/bin:$PATH" bash "$repo/tools/check-format.sh"
  rm "$repo/bin/clang-format-14"

  printf 'int  main(){return 0;}\n' >"$repo/bad.c"
  git -C "$repo" add -A
  expect "misformatted file is named" nonzero "^--- bad.c" bash "$repo/tools/check-format.sh"
}

# make_project DIR CMAKE_TEXT: a CMake project of tests only, configured.
make_project() {
  mkdir -p "$1"
  printf 'cmake_minimum_required(VERSION 3.25)\nproject(negative NONE)\nenable_testing()\n%s\n' "$2" \
    >"$1/CMakeLists.txt"
  cmake -S "$1" -B "$1/build" >/dev/null
}

# tools/run_ctest.py: a failing test, a skip that gives no reason and a
# result CTest lost each fail the stage; the 32-bit notes are accounted.
ctest_case() {
  local p=$work/ctest
  make_project "$p" '
add_test(NAME t.pass COMMAND sh -c "printf \"Case.A\\temulated\\tprobe32\\n\" >>\"$TAVRIX_RUN32_LOG\"")
add_test(NAME t.skip COMMAND sh -c "echo skipped: no such device here")
set_tests_properties(t.skip PROPERTIES SKIP_REGULAR_EXPRESSION "skipped: ")
add_test(NAME t.fail COMMAND sh -c "exit ${FAIL}")
add_test(NAME t.mute COMMAND sh -c "exit ${MUTE}")
set_tests_properties(t.mute PROPERTIES SKIP_RETURN_CODE 77)'
  cmake -S "$p" -B "$p/build" -DFAIL=0 -DMUTE=0 >/dev/null
  expect "sound run passes" 0 "" python3 "$src/tools/run_ctest.py" "$p/build" "$work/s.json"
  expect "skip reason is kept" 0 '"t.skip": "no such device here"' cat "$work/s.json"
  expect "32-bit note is accounted" 0 '"emulated": \["Case.A"\]' cat "$work/s.json"
  cmake -S "$p" -B "$p/build" -DFAIL=1 -DMUTE=0 >/dev/null
  expect "failing test" nonzero "run_ctest: failed: t.fail" python3 "$src/tools/run_ctest.py" "$p/build" "$work/s.json"
  cmake -S "$p" -B "$p/build" -DFAIL=0 -DMUTE=77 >/dev/null
  expect "skip without a reason" nonzero "t.mute skipped without saying why" \
    python3 "$src/tools/run_ctest.py" "$p/build" "$work/s.json"
  # A CTest whose results lose a test.
  cmake -S "$p" -B "$p/build" -DFAIL=0 -DMUTE=0 >/dev/null
  mkdir -p "$work/bin"
  cat >"$work/bin/ctest" <<EOS
#!/bin/sh
$(command -v ctest) "\$@"
rc=\$?
for a; do
  case "\$a" in *.xml) python3 -c 'import re,sys; p=sys.argv[1]; t=open(p).read(); open(p,"w").write(re.sub(r"<testcase name=\"t.pass\".*?</testcase>", "", t, flags=re.S))' "\$a" ;; esac
done
exit \$rc
EOS
  chmod +x "$work/bin/ctest"
  expect "lost result" nonzero "1 of 4 tests have no result: t.pass" \
    env PATH="$work/bin:$PATH" python3 "$src/tools/run_ctest.py" "$p/build" "$work/s.json"
}

# tools/run_whole.py: a program that fails, and one that exits 0 having run
# fewer cases than CTest lists, each fail the stage.
whole_case() {
  local p=$work/whole
  mkdir -p "$p"
  cat >"$p/prog.sh" <<'EOS'
#!/bin/sh
# Stands for a GoogleTest program of two cases; $p/mode says how it goes.
case $(cat "$(dirname "$0")/mode") in
  pass) echo "[==========] 2 tests from 1 test suite ran. (1 ms total)"; exit 0 ;;
  fail) echo "[  FAILED  ] A.B (1 ms)"; echo "[==========] 2 tests from 1 test suite ran. (1 ms total)"; exit 1 ;;
  none) echo "[==========] 0 tests from 0 test suites ran. (0 ms total)"; exit 0 ;;
  quiet) exit 0 ;;
esac
EOS
  chmod +x "$p/prog.sh"
  make_project "$p" "add_test(NAME A.B COMMAND $p/prog.sh --gtest_filter=A.B)
add_test(NAME A.C COMMAND $p/prog.sh --gtest_filter=A.C)"
  echo pass >"$p/mode"
  expect "sound program passes" 0 "1 passed, 0 failed" python3 "$src/tools/run_whole.py" "$p/build" "$work/w.json"
  echo fail >"$p/mode"
  expect "failing program" nonzero "1 failed" python3 "$src/tools/run_whole.py" "$p/build" "$work/w.json"
  echo none >"$p/mode"
  expect "program that ran no case" nonzero "ran 0 cases of the 2" \
    python3 "$src/tools/run_whole.py" "$p/build" "$work/w.json"
  echo quiet >"$p/mode"
  expect "program that says nothing" nonzero "ran None cases of the 2" \
    python3 "$src/tools/run_whole.py" "$p/build" "$work/w.json"
}

case "$case" in
  format) format_case ;;
  ctest) ctest_case ;;
  whole) whole_case ;;
  *)
    echo "unknown case $case"
    exit 2
    ;;
esac
if [ $failures -ne 0 ]; then
  echo "$failures negative run(s) did not go as they must"
  exit 1
fi
