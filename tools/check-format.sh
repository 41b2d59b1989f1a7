#!/usr/bin/env bash
# Checks that the C and C++ lines a change adds or edits are formatted as
# .clang-format says; lines the change does not touch are left alone.
#
#   bash tools/check-format.sh [BASE]
#
# The change is the working tree against BASE. Without BASE: on a branch,
# everything since it left main (the merge base); on main itself (a clean
# clone in CI), the last commit. Prints the needed edits and exits 1 when
# a changed line is misformatted; `git clang-format BASE` makes them.
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$formatter" ]; then
  echo "check-format: clang-format is not installed (tools/install-deps.sh test)" >&2
  exit 1
fi

base=${1:-}
if [ -z "$base" ]; then
  head=$(git rev-parse HEAD)
  for main in main origin/main; do
    if git rev-parse -q --verify "$main^{commit}" >/dev/null; then
      base=$(git merge-base HEAD "$main")
      break
    fi
  done
  # At main's tip the merge base is HEAD itself: check the last commit.
  if [ -z "$base" ] || [ "$base" = "$head" ]; then
    base=$(git rev-parse -q --verify HEAD~1 || true)
  fi
  if [ -z "$base" ]; then
    echo "check-format: no earlier commit to compare with"
    exit 0
  fi
fi

out=$(git clang-format --binary "$formatter" --extensions c,h,cpp --diff "$base" 2>&1) || true
case "$out" in
  "" | "no modified files to format" | "clang-format did not modify any files")
    echo "check-format: changed lines since $(git rev-parse --short "$base") are formatted"
    ;;
  *)
    echo "$out"
    echo "check-format: changed lines since $(git rev-parse --short "$base") need formatting (git clang-format $base)" >&2
    exit 1
    ;;
esac
