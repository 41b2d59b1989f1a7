#!/usr/bin/env bash
# Stress run of the records in segment 'X': the real daemon harvesting on
# its shortest cycle (a poll a second, a report every 20 s) while many
# short processes with the library preloaded start, exec and end, and
# tools/shm_stress_check.py walks the segment read-only all along, counting
# every table (SOCKETS, FNAMES) of a live process whose proc_off does not
# hold that process's PROC record.
#
#   tools/shm_stress.sh [BUILD_DIR] [MINUTES] [WORKERS]
#
# BUILD_DIR holds agent/tavrixd and src/libtavrix64.so (default build/),
# MINUTES the length of the run (default 15), WORKERS the loops starting
# processes side by side (default 12; each keeps up to 6 alive).
#
# The processes, drawn at random, each ending in `exec sleep`:
#   - exec chains: `sh -c "echo x > f; exec sleep N"`, a chain of two
#     shells, subshells that fork first;
#   - a file descriptor or a listening socket kept open across the exec
#     (the earlier program's table then outlives its process record);
#   - each of them started as root, through `runuser -u USER --` and
#     through `setpriv --reuid --regid --clear-groups`, as one of three
#     users made for the run (tvxstress1..3, removed again at the end;
#     users that already exist are used and kept).
# Everything runs in a private IPC namespace (unshare --ipc) under a
# temporary installation root, so the host's segments and
# /etc/ld.so.preload are never touched; the stand-in collector listens on
# loopback. Root only (users, runuser, setpriv). Exit status 1 when the
# checker counted a fault; its lines are in the run directory, which is
# kept and printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build}
minutes=${2:-15}
workers=${3:-12}
tavrixd="$PWD/$build/agent/tavrixd"
lib="$PWD/$build/src/libtavrix64.so"
[ "$(id -u)" -eq 0 ] || { echo "shm_stress: run as root" >&2; exit 2; }
for f in "$tavrixd" "$lib"; do [ -e "$f" ] || { echo "shm_stress: $f is missing: build tavrixd and tavrix64" >&2; exit 2; }; done

run=$(mktemp -d /tmp/tavrix-shmstress-XXXXXX)
chmod 755 "$run"
root="$run/root"
mkdir -p "$root/etc/tavrix" "$root/etc/ssl/certs" "$root/lib" "$run/work" "$run/pidrun"
chmod 1777 "$run/work"
cp "$lib" "$root/lib/libtavrix64.so"
chmod -R a+rX "$root"

users=(tvxstress1 tvxstress2 tvxstress3)
made=()
collector_pid=
cleanup() {
  [ -n "$collector_pid" ] && kill "$collector_pid" 2>/dev/null || true
  for u in "${made[@]}"; do userdel "$u" 2>/dev/null || true; done
}
trap cleanup EXIT
for u in "${users[@]}"; do
  if ! id "$u" >/dev/null 2>&1; then
    useradd -M -U -r -s /bin/sh "$u"
    made+=("$u")
  fi
done

cat >"$run/agent-extra.conf" <<EOF
DataDir $run/data
DataKeepDir $run/keep
DataKeep 0
CollectPeriod 20
NIPDPeriod 1
SLPAggregation None
EOF
. tools/standin_root.sh
standin_start "$run" "$run/agent-extra.conf" "$root"
chmod 644 "$root/etc/tavrix/tavrix.conf"

# One worker: starts processes at random, at most 6 of its own alive.
cat >"$run/worker.sh" <<'EOF'
#!/usr/bin/env bash
run=$1 until=$2 n=$3
w=$run/work
users=(tvxstress1 tvxstress2 tvxstress3)
i=0
keep_sock='import os, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
os.set_inheritable(s.fileno(), True)
open(sys.argv[2], "w").write("x")
os.execv("/bin/sleep", ["sleep", sys.argv[1]])'
while ((SECONDS < until)); do
  i=$((i + 1))
  f="$w/w$n-$i"
  s=$((1 + RANDOM % 4))
  case $((RANDOM % 5)) in
    0) cmd=(sh -c "echo x > $f; exec sleep $s") ;;
    1) cmd=(sh -c "echo x > $f; exec sh -c 'echo y >> $f; exec sleep $s'") ;;
    2) cmd=(sh -c "(echo a > $f.a); (echo b > $f.b); exec sleep $s") ;;
    3) cmd=(sh -c "exec 3>>$f; echo x >&3; exec sleep $s") ;;
    4) cmd=(python3 -c "$keep_sock" "$s" "$f") ;;
  esac
  u=${users[$((RANDOM % 3))]}
  case $((RANDOM % 3)) in
    0) "${cmd[@]}" ;;
    1) runuser -u "$u" -- "${cmd[@]}" ;;
    2) setpriv --reuid="$u" --regid="$(id -g "$u")" --clear-groups "${cmd[@]}" ;;
  esac >/dev/null 2>&1 &
  echo "$!" >>"$run/started.$n"
  while (($(jobs -rp | wc -l) >= 6)); do wait -n || true; done
  sleep "0.$((RANDOM % 5))"
done
wait
EOF
chmod 755 "$run/worker.sh"

seconds=$((minutes * 60))
echo "== $(date +%T) run directory $run: $minutes min, $workers workers, users ${users[*]}"
set +e
TAVRIX_TEST_ROOT="$root" unshare --ipc bash -c '
  run=$1 tavrixd=$2 seconds=$3 workers=$4 checker=$5
  "$tavrixd" -D --libdir="$run/root/lib" --piddir="$run/pidrun" >"$run/tavrixd.log" 2>&1 &
  daemon=$!
  end=$((SECONDS + 30))
  while ((SECONDS < end)); do grep -qs "/api/collector/time/update/" "$run/collector/requests.jsonl" && break; sleep 0.1; done
  python3 "$checker" --seconds "$((seconds + 20))" --log "$run/faults.jsonl" --stats "$run/stats.json" \
    >"$run/checker.out" 2>&1 &
  checker_pid=$!
  export LD_PRELOAD=$run/root/lib/libtavrix64.so
  until=$((SECONDS + seconds))
  pids=()
  for n in $(seq "$workers"); do
    "$run/worker.sh" "$run" "$until" "$n" &
    pids+=($!)
  done
  unset LD_PRELOAD
  wait "${pids[@]}"
  wait "$checker_pid"
  status=$?
  kill -TERM "$daemon"
  wait "$daemon"
  exit $status
' stress "$run" "$tavrixd" "$seconds" "$workers" "$PWD/tools/shm_stress_check.py"
status=$?
set -e
started=$(cat "$run"/started.* 2>/dev/null | wc -l)
echo "== $(date +%T) processes started: $started; checker: $(tail -1 "$run/checker.out")"
grep '^FAULT' "$run/checker.out" | head -20 || true
echo "run directory: $run"
exit "$status"
