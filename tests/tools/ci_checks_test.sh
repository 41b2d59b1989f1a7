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

case "$case" in
  format) format_case ;;
  *)
    echo "unknown case $case"
    exit 2
    ;;
esac
if [ $failures -ne 0 ]; then
  echo "$failures negative run(s) did not go as they must"
  exit 1
fi
