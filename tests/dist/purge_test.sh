#!/usr/bin/env bash
# The package's purge script run directly against a scratch root without
# systemd (TAVRIX_TEST_ROOT), with DataDir and DataKeepDir configured
# outside the package's folders: every entry the daemon names goes, in both
# folders and beside DataDir (launch folder, last bean list), and each folder
# goes when that leaves it empty; an operator's file, its folder and what a
# planted link points to stay. Each case holds the operator's file in
# another of the folders.
#
#   purge_test.sh SOURCE_DIR
set -euo pipefail
src=$1

fail() { echo "FAILED: $*" >&2; exit 1; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-purge-XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# What a running daemon leaves in a data folder $1.
daemon_entries() {
  mkdir -p "$1/tavrix-20261216-0701.snap" "$1/.tavrix-active" "$1/.jmxbeanlist.planted.Ab12Cd" "$1/qv-diag"
  for f in tavrix-20261216-0701.snap/processes.jvl tavrix-20261216-0702-11.bin .tavrix-active/system.jvl \
    .tavrix-active.sys.json .tavrix-20261216-0703.sys.json .logpositions .logpositions.tavrix.x1Y2z3 \
    .logpending-tavrix-20261216-0704.bin .jmxbeanlist .jmxbeanlist.claimed.tavrix.q9W8e7 .jmxconfig .backtrace \
    .coredump; do
    echo daemon >"$1/$f"
  done
}

# case name | folder (below the root) that holds the operator's file
cases=("operator file in DataKeepDir|srv/keep"
       "operator file in DataDir|srv/tavdata"
       "operator file in the launch folder|srv/launch")
for c in "${cases[@]}"; do
  name=${c%%|*} holder=${c#*|}
  root=$tmp/$(echo "$name" | tr ' ' _)
  mkdir -p "$root/etc/tavrix" "$root/srv/launch" "$root/opt/tavrix/data" "$root/tmp/tavrix/data" "$root/precious"
  printf 'URL https://127.0.0.1:1/save\nDataDir %s/srv/tavdata/\ndatakeepdir %s/srv/keep\n' "$root" "$root" \
    >"$root/etc/tavrix/tavrix.conf"
  daemon_entries "$root/srv/tavdata"
  daemon_entries "$root/srv/keep"
  daemon_entries "$root/opt/tavrix/data"
  daemon_entries "$root/tmp/tavrix/data"
  echo daemon >"$root/srv/jmx_bean_list"
  echo daemon >"$root/srv/tavdata.tmp.statsd"
  echo daemon >"$root/opt/tavrix/testval.txt"
  echo secret >"$root/precious/file"
  # Planted by a member of group tavrix: the link goes, not what it names.
  ln -s "$root/precious" "$root/srv/tavdata/tavrix-planted"
  echo mine >"$root/srv/other.txt"
  echo mine >"$root/$holder/notes.txt"

  TAVRIX_TEST_ROOT=$root sh "$src/dist/debian/postrm" purge || fail "$name: postrm purge exits $?"

  left=$(cd "$root" && find . -mindepth 1 | sort | tr '\n' ' ')
  # The root's own /etc, /opt and /tmp stay.
  want=$(printf '%s\n' ./etc ./opt ./tmp ./precious ./precious/file ./srv ./srv/other.txt "./$holder" \
    "./$holder/notes.txt" |
    sort -u | tr '\n' ' ')
  [ "$left" = "$want" ] || fail "$name: purge left: $left; wanted: $want"
  [ "$(cat "$root/$holder/notes.txt")" = mine ] || fail "$name: the operator's file changed"
done
echo "purge: the daemon's entries gone, operator files and their folders kept (${#cases[@]} cases)"
