#!/usr/bin/env bash
# The Debian package as a user gets it: built with CPack from the package's
# own files, checked by lintian, its contents listed, unpacked into a
# scratch root (never installed on this host), its maintainer scripts run
# against that root through TAVRIX_TEST_ROOT, then the installed daemon's -t
# and one start in the foreground against the stand-in collector until its
# first upload, in a private IPC namespace; then a daemon started by hand
# (no systemd) that the removal stops, and a purge that leaves nothing.
#
#   package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
. "$src/tests/support/wait_until.sh"

fail() { echo "FAILED: $*" >&2; exit 1; }
if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the maintainer scripts create a group, which needs root"
  exit 0
fi
if ! unshare --ipc true 2>/dev/null; then
  echo "skipped: no private IPC namespace can be made here"
  exit 0
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/tavrix-package-XXXXXX")
chmod 755 "$tmp"
collector_pid= daemon_pid= detached_pid=
cleanup() {
  [ -n "$daemon_pid" ] && kill -KILL "$daemon_pid" 2>/dev/null
  [ -n "$detached_pid" ] && kill -KILL "$detached_pid" 2>/dev/null
  [ -n "$collector_pid" ] && kill "$collector_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

# ---- build and contents --------------------------------------------------
(cd "$build" && cpack -G DEB -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack"; }
debs=("$tmp"/pkg/tavrixd_*.deb)
[ -f "${debs[0]}" ] || fail "no tavrixd_*.deb in $tmp/pkg"
deb=${debs[0]}
echo "built $(basename "$deb")"
# Every warning kept is listed, with its reason, in the package's overrides.
lintian --no-cfg --fail-on error,warning --display-level '>=warning' "$deb" >"$tmp/lintian.out" 2>&1 ||
  { cat "$tmp/lintian.out"; fail "lintian"; }

dpkg-deb -c "$deb" | awk '{print $6}' >"$tmp/contents"
want=(./usr/bin/tavrixd
      ./usr/share/tavrix/lib/secure/64/libtavrix64.so.1.0.1
      ./usr/share/tavrix/lib/secure/64/jmx/tavrixjmxd.jar
      ./lib/systemd/system/tavrixd.service
      ./etc/tavrix/tavrix.conf.sample
      ./usr/share/doc/tavrixd/copyright
      ./usr/share/doc/tavrixd/changelog.gz
      ./usr/share/doc/tavrixd/README.md.gz)
if [ -f "$build/src/libtavrix32.so" ]; then
  want+=(./usr/share/tavrix/lib/secure/libtavrix32.so.1.0.1)
fi
for path in "${want[@]}"; do
  grep -qxF "$path" "$tmp/contents" || fail "the package lacks $path"
done
# The configuration itself belongs to the administrator and the collector.
! grep -qxF ./etc/tavrix/tavrix.conf "$tmp/contents" || fail "the package ships /etc/tavrix/tavrix.conf"
dpkg-deb -e "$deb" "$tmp/control"
[ "$(cat "$tmp/control/conffiles")" = /etc/tavrix/tavrix.conf.sample ] || fail "conffiles: $(cat "$tmp/control/conffiles")"
grep -q '^Package: tavrixd$' "$tmp/control/control" || fail "package name"

# The mode of each file the package ships, which nothing may change later.
dpkg-deb -c "$deb" | awk '$1 ~ /^-/ {print $1, $6}' >"$tmp/modes"
# ---- unpack, then the maintainer scripts' steps ---------------------------
root=$tmp/root
dpkg-deb -x "$deb" "$root"
mkdir -p "$root/etc/ssl/certs" "$root/var/log"
: >"$root/etc/group"
: >"$root/etc/gshadow"
export TAVRIX_TEST_ROOT=$root
sh "$tmp/control/postinst" configure || fail "postinst configure"
gid=$(grep '^tavrix:' "$root/etc/group" | cut -d: -f3) || fail "postinst made no tavrix group"
for want in "/opt/tavrix 2775" "/opt/tavrix/data 2770"; do
  dir=${want% *}
  [ "$(stat -c '%a %g' "$root$dir")" = "${want#* } $gid" ] || fail "$dir is $(stat -c '%a %g' "$root$dir")"
done
sh "$tmp/control/postinst" configure || fail "postinst configure, run again"
[ "$(grep -c '^tavrix:' "$root/etc/group")" = 1 ] || fail "a second configure made a second group"

# ---- the installed daemon ------------------------------------------------
tavrixd=$root/usr/bin/tavrixd
# The unit starts the binary the package installs.
grep -qx 'ExecStart=/usr/bin/tavrixd -q' "$root/lib/systemd/system/tavrixd.service" || fail "the unit's ExecStart"
[ -x "$tavrixd" ] || fail "/usr/bin/tavrixd is not executable"
"$tavrixd" -t || fail "tavrixd -t exits $?"
[ ! -e "$root/opt/tavrix/testval.txt" ] || fail "-t left its test file"

printf 'DataKeepDir %s\nPreloadLibrary True\n' "$root/keep" >"$tmp/agent-extra.conf"
python3 "$src/tools/standin_collector.py" --dir "$tmp/collector" --quiet \
  --agent-config "$tmp/agent-extra.conf" >"$tmp/collector.out" 2>&1 &
collector_pid=$!
wait_until 10 test -s "$tmp/collector/standin.json" ||
  { cat "$tmp/collector.out"; fail "the stand-in collector did not start"; }
port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$tmp/collector/standin.json")
cp "$tmp/collector/tls/ca.crt" "$root/etc/ssl/certs/ca-certificates.crt"
# The sample, pointed at the stand-in, as the README has a user do.
sed -e "s|^URLfront .*|URLfront 127.0.0.1:$port|" \
    -e "s|^URL .*|URL https://127.0.0.1:$port/SaveData.py/save_data|" \
    "$root/etc/tavrix/tavrix.conf.sample" >"$root/etc/tavrix/tavrix.conf"
echo "DataKeepDir $root/keep" >>"$root/etc/tavrix/tavrix.conf"

unshare --ipc "$tavrixd" -D --datadir="$root/opt/tavrix/data" --logdir="$root/var/log" >"$tmp/tavrixd.out" 2>&1 &
daemon_pid=$!
uploaded() {
  python3 - "$tmp/collector/requests.jsonl" <<'PY'
import json, sys
try:
    lines = open(sys.argv[1]).read().splitlines()
except OSError:
    sys.exit(1)
sys.exit(0 if any(json.loads(l).get("path", "").endswith("/save_data") and json.loads(l).get("status") == 200
                  for l in lines if l.strip()) else 1)
PY
}
# A daemon that ended will upload nothing: no use waiting for it.
uploaded_or_ended() { uploaded || ! kill -0 "$daemon_pid" 2>/dev/null; }
wait_until 60 uploaded_or_ended && uploaded || { cat "$tmp/tavrixd.out"; fail "no upload reached the stand-in collector within 60 s"; }
entry="$root/usr/share/tavrix/lib/secure/64/preload/\$LIB/libtavrix.so"
grep -qxF "$entry" "$root/etc/ld.so.preload" || { cat "$tmp/tavrixd.out"; fail "no preload line $entry"; }
# -x shmem, as the README has a user run it, sees the running daemon's segment.
nsenter --ipc="/proc/$daemon_pid/ns/ipc" "$tavrixd" -x shmem >"$tmp/shmem.txt" 2>&1 || fail "tavrixd -x shmem exits $?"
grep -q '^Control (' "$tmp/shmem.txt" || { head -5 "$tmp/shmem.txt"; fail "tavrixd -x shmem shows no segment"; }
kill -TERM "$daemon_pid"
status=0
wait "$daemon_pid" || status=$?
daemon_pid=
[ "$status" = 0 ] || { cat "$tmp/tavrixd.out"; fail "tavrixd exits $status on SIGTERM"; }
# The list did not exist before: it goes with our line.
[ ! -e "$root/etc/ld.so.preload" ] || fail "the orderly stop left $(cat "$root/etc/ld.so.preload")"
# With the preload on, the daemon found each shipped file as it wants it.
while read -r mode path; do
  [ "$(stat -c %A "$root/${path#./}")" = "$mode" ] || fail "$path is $(stat -c %A "$root/${path#./}"), shipped $mode"
done <"$tmp/modes"
echo "tavrixd -t passed; tavrixd -D uploaded to the stand-in collector and stopped in order"

# ---- removal stops a daemon started by hand -------------------------------
# Detached, as a start without systemd leaves it: its parent is gone, so only
# its pidfile leads to it.
unshare --ipc "$tavrixd" --datadir="$root/opt/tavrix/data" --logdir="$root/var/log" >"$tmp/detached.out" 2>&1 ||
  { cat "$tmp/detached.out"; fail "a detached tavrixd did not start"; }
pidfile=$root/var/run/tavrix/tavrixd.pid
detached_ready() { [ -s "$pidfile" ] && grep -qxF "$entry" "$root/etc/ld.so.preload" 2>/dev/null; }
# Each half is checked below, once the daemon is in hand for the clean-up.
wait_until 30 detached_ready || true
detached_pid=$(cat "$pidfile" 2>/dev/null) || fail "the detached tavrixd wrote no pidfile"
grep -qxF "$entry" "$root/etc/ld.so.preload" || fail "the detached tavrixd put no preload line"
sh "$tmp/control/prerm" remove || fail "prerm remove"
state=$(sed 's/^.*) //' "/proc/$detached_pid/stat" 2>/dev/null | cut -d' ' -f1) || true
[ -z "$state" ] || [ "$state" = Z ] || fail "prerm left tavrixd ($detached_pid) running, state $state"
detached_pid=
[ ! -e "$root/etc/ld.so.preload" ] || fail "prerm left $(cat "$root/etc/ld.so.preload")"
[ ! -e "$root/usr/share/tavrix/lib/secure/64/preload" ] || fail "prerm left the preload links"

# A line left by a daemon that did not stop in order goes; other lines stay.
printf '/opt/other.so\n%s\n' "$entry" >"$root/etc/ld.so.preload"
sh "$tmp/control/prerm" remove || fail "prerm remove, the line left behind"
[ "$(cat "$root/etc/ld.so.preload")" = /opt/other.so ] || fail "preload list after prerm: $(cat "$root/etc/ld.so.preload")"
rm "$root/etc/ld.so.preload"

# ---- purge leaves nothing -------------------------------------------------
# dpkg's part: the package's files, then its folders that are left empty.
while read -r path; do
  [ -d "$root/$path" ] || rm -f "$root/$path"
done < <(sed 's|^\./||' "$tmp/contents")
while read -r path; do
  [ -d "$root/$path" ] && rmdir "$root/$path" 2>/dev/null || true
done < <(sed 's|^\./||' "$tmp/contents" | sort -r)
sh "$tmp/control/postrm" remove || fail "postrm remove"
sh "$tmp/control/postrm" purge || fail "postrm purge"
# What stays is what this test made for the root, and the daemon's log the
# test pointed to its own folder.
leftover=$(cd "$root" && { find . ! -type d; find . -name '*tavrix*'; find ./keep 2>/dev/null; } |
  grep -vxE '\./etc/g(roup|shadow)-?|\./etc/ssl/certs/ca-certificates\.crt|\./var/log/.*' || true)
[ -z "$leftover" ] || fail "purge left: $(echo $leftover)"
echo "package: lintian, contents, modes, maintainer scripts, -t, one upload, stop on removal and purge passed"
