#!/usr/bin/env bash
# Checks that every C and C++ file the repository tracks is formatted as
# .clang-format says.
#
#   bash tools/check-format.sh        # check; exits 1 and names the files
#   bash tools/check-format.sh --fix  # format them in place
#
# A table whose hand alignment carries meaning is fenced with
# `// clang-format off` and `// clang-format on`.
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$formatter" ]; then
  echo "check-format: clang-format is not installed (tools/install-deps.sh test)" >&2
  exit 1
fi

mapfile -d '' files < <(git ls-files -z -- '*.c' '*.h' '*.cpp')

if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r "$formatter" -i
  exit 0
fi

# clang-format names each misformatted file in its warnings.
mapfile -t bad < <(printf '%s\0' "${files[@]}" |
  xargs -0 -r -n 50 -P "$(nproc)" "$formatter" --dry-run -Werror 2>&1 |
  sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u)

if [ "${#bad[@]}" -eq 0 ]; then
  echo "check-format: all ${#files[@]} C and C++ files are formatted"
  exit 0
fi
for f in "${bad[@]}"; do
  echo "--- $f"
  "$formatter" "$f" | diff -u "$f" - | sed -n '3,40p' || true
done
echo "check-format: ${#bad[@]} of ${#files[@]} files need formatting (bash tools/check-format.sh --fix)" >&2
exit 1
