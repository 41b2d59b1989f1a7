#!/usr/bin/env bash
# Checks that every C and C++ file the repository tracks is formatted as
# .clang-format says.
#
#   bash tools/check-format.sh        # check; exits 1 and names the files
#   bash tools/check-format.sh --fix  # format them in place
#
# A table whose hand alignment carries meaning is fenced with
# `// clang-format off` and `// clang-format on`.
#
# The formatter's own verdict is never lost: a batch it cannot format (a
# broken .clang-format, a key this clang-format does not know, a crash)
# fails the check as much as a misformatted file, and the check fails when
# fewer files come back checked than were given.
set -euo pipefail
cd "$(dirname "$0")/.."

formatter=$(command -v clang-format-14 || command -v clang-format || true)
if [ -z "$formatter" ]; then
  echo "check-format: clang-format is not installed (tools/install-deps.sh test)" >&2
  exit 1
fi

mapfile -d '' files < <(git ls-files -z -- '*.c' '*.h' '*.cpp')
if [ "${#files[@]}" -eq 0 ]; then
  echo "check-format: git lists no C or C++ file here" >&2
  exit 1
fi

if [ "${1:-}" = "--fix" ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -r "$formatter" -i
  exit 0
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export formatter tmp

# One line a file: "ok", "misformatted" or "error", then the file. The
# formatter gives one replacements document a file, in order; a file whose
# document lists a replacement is misformatted. A batch that exits non-zero,
# writes to stderr or gives fewer documents than files is an error for each
# of its files, and its messages are kept under its first file's name.
runs=0
printf '%s\0' "${files[@]}" | xargs -0 -r -n 50 -P "$(nproc)" bash -c '
  err=$tmp/$(printf %s "$1" | tr / %).err
  st=0
  "$formatter" --output-replacements-xml "$@" >"$err.xml" 2>"$err" || st=$?
  mapfile -t verdicts < <(awk "/^<replacements /{n++; bad[n]=0} /^<replacement /{bad[n]=1}
    END{for (i = 1; i <= n; i++) print (bad[i] ? \"misformatted\" : \"ok\")}" "$err.xml")
  if [ "$st" -ne 0 ] || [ -s "$err" ] || [ "${#verdicts[@]}" -ne $# ]; then
    [ -s "$err" ] || echo "clang-format exited with status $st after ${#verdicts[@]} of $# files" >"$err"
    for f; do echo "error $f"; done
  else
    i=0
    for f; do echo "${verdicts[i]} $f"; i=$((i + 1)); done
  fi' check-format >"$tmp/verdicts" || runs=$?

mapfile -t failed < <(sed -n 's/^error //p' "$tmp/verdicts")
mapfile -t bad < <(sed -n 's/^misformatted //p' "$tmp/verdicts")
checked=$(grep -c -E '^(ok|misformatted|error) ' "$tmp/verdicts" || true)

status=0
if [ "${#failed[@]}" -gt 0 ]; then
  # A broken configuration gives every file the same message: show the
  # first file's messages and name the others.
  echo "check-format: clang-format failed on ${#failed[@]} of ${#files[@]} files; its first messages:" >&2
  for e in "$tmp"/*.err; do
    if [ -s "$e" ]; then
      sed -n '1,20p' "$e" >&2
      break
    fi
  done
  printf 'check-format: clang-format failed on %s\n' "${failed[@]:0:20}" >&2
  status=1
fi
if [ "$runs" -ne 0 ] || [ "$checked" -ne "${#files[@]}" ]; then
  echo "check-format: only $checked of ${#files[@]} files were checked (xargs exit status $runs)" >&2
  status=1
fi
for f in "${bad[@]}"; do
  echo "--- $f"
  "$formatter" "$f" | diff -u "$f" - | sed -n '3,40p' || true
done
if [ "${#bad[@]}" -gt 0 ]; then
  echo "check-format: ${#bad[@]} of ${#files[@]} files need formatting (bash tools/check-format.sh --fix)" >&2
  status=1
fi
if [ "$status" -eq 0 ]; then
  echo "check-format: all ${#files[@]} C and C++ files are formatted"
fi
exit $status
