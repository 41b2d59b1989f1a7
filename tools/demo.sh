#!/usr/bin/env bash
# The agent's main job, end to end, one line per step: installs what it
# needs (tools/install-deps.sh run), builds the daemon and the interception
# library in build-demo/, starts the stand-in collector on
# loopback and runs tavrixd in the foreground against it (certificate checks
# on, trusting the stand-in's CA) under a temporary installation root and a
# private IPC namespace, so the host's /etc/ld.so.preload and shared memory
# are never touched. A small workload runs with the library preloaded; after
# one collection period the daemon is stopped and the script reports what
# the collector received.
set -euo pipefail
cd "$(dirname "$0")/.."

step() { echo "== $(date +%T) $*"; }

step "installing what the demo needs (tools/install-deps.sh run; nothing when all is there)"
bash tools/install-deps.sh run
# Its own build directory, without the tests: they need more than the demo.
build=build-demo
step "configuring $build/"
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DTAVRIX_BENCH=OFF \
  >"$build/demo-cmake.log" 2>&1 || { tail -30 "$build/demo-cmake.log"; exit 1; }
step "building tavrixd and libtavrix64 (a few minutes the first time; the log is $build/demo-build.log)"
# The two targets one after the other (each of make's runs counts its own
# progress from 0 to 100 %): the line shows one figure for both, the daemon
# as the first 80 % (it has the most to compile), the library the rest.
: >"$build/demo-build.log"
(
  set -e
  cmake --build "$build" -j"$(nproc)" --target tavrixd
  echo "== library"
  cmake --build "$build" -j"$(nproc)" --target tavrix64
) >>"$build/demo-build.log" 2>&1 &
build_pid=$!
progress() {
  awk '/^== library$/ { lib = 1; pct = 0; next }
       match($0, /^\[ *[0-9]+%\]/) { pct = substr($0, RSTART + 1, RLENGTH - 3) + 0 }
       END { print int(lib ? 80 + pct / 5 : pct * 4 / 5) }' "$build/demo-build.log"
}
# A line every 15 s with the build's progress, so a long build shows it
# moves; never lower than the one before. The clock decides, not a count of
# sleeps: on a loaded machine each sleep takes longer than it asks.
next=$((SECONDS + 15))
shown=0
while kill -0 "$build_pid" 2>/dev/null; do
  sleep 1
  if ((SECONDS >= next)) && kill -0 "$build_pid" 2>/dev/null; then
    now=$(progress)
    ((now > shown)) && shown=$now
    echo "   building: $shown %"
    next=$((SECONDS + 15))
  fi
done
if ! wait "$build_pid"; then
  grep -E -B2 -A8 'error|Error' "$build/demo-build.log" | head -60
  exit 1
fi
echo "   built: $build/agent/tavrixd, $build/src/libtavrix64.so"
"$build/agent/tavrixd" -V

demo_dir=$(mktemp -d /tmp/tavrix-demo-XXXXXX)
chmod 755 "$demo_dir"
root="$demo_dir/root"
collector_pid=
cleanup() {
  [ -n "$collector_pid" ] && kill "$collector_pid" 2>/dev/null || true
}
trap cleanup EXIT
mkdir -p "$root/etc/tavrix" "$root/etc/ssl/certs" "$root/lib" "$demo_dir/work" "$demo_dir/run"
cp "$build/src/libtavrix64.so" "$root/lib/"

# What the collector hands out with the configuration: where the data goes,
# the shortest collection period, short-lived processes reported one by one,
# a file-monitor pattern for the workload's files, and a BlockedPeerIP that
# lets loopback peers through: the built-in value also drops every 127.0.0.x
# peer, and the workload's connection is on loopback.
cat > "$demo_dir/agent-extra.conf" <<EOF
DataDir $demo_dir/data
DataKeepDir $demo_dir/keep
DataKeep 0
CollectPeriod 20
SLPAggregation None
FileMonitor ^$demo_dir/work/
BlockedPeerIP ^0\\.0\\.0\\.0\$;^::\$
EOF
step "starting the stand-in collector on loopback"
. tools/standin_root.sh
standin_start "$demo_dir" "$demo_dir/agent-extra.conf" "$root"
echo "   stand-in collector on 127.0.0.1:$port; installation root $root"

# The workload: a server and a client exchanging requests over loopback, the
# client also writing, reading and renaming files.
cat > "$demo_dir/workload.py" <<'PY'
import os, socket, sys, time
role, work, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
if role == "server":
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen()
    with open(os.path.join(work, "port"), "w") as f:
        f.write(str(srv.getsockname()[1]))
    srv.settimeout(seconds)
    c, _ = srv.accept()
    while True:
        data = c.recv(4096)
        if not data:
            break
        c.sendall(data.upper() * 4)
    c.close()
else:
    while not os.path.exists(os.path.join(work, "port")):
        time.sleep(0.05)
    port = int(open(os.path.join(work, "port")).read())
    c = socket.create_connection(("127.0.0.1", port))
    end = time.time() + seconds
    n = 0
    while time.time() < end:
        path = os.path.join(work, "notes-%d.txt" % (n % 3))
        with open(path, "w") as f:
            f.write("line %d\n" % n * 200)
        with open(path) as f:
            f.read()
        c.sendall(b"request %d\n" % n)
        c.recv(4096)
        n += 1
        time.sleep(0.2)
    os.rename(os.path.join(work, "notes-0.txt"), os.path.join(work, "notes-moved.txt"))
    c.close()
PY

# Snapshot uploads so far (their main file is a data file, not a description).
cat > "$demo_dir/count.py" <<'PY'
import json, sys
n = 0
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r.get("path", "").endswith("/save_data") and any(
            f["name"] == "datafile" and not f["filename"].endswith(".sys.json") for f in r.get("files", [])):
        n += 1
print(n)
PY

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
step "starting tavrixd in the foreground; its log is $demo_dir/tavrixd.log"
"${sudo_cmd[@]}" env TAVRIX_TEST_ROOT="$root" unshare -i bash -c '
  demo=$1 root=$2 tavrixd=$3
  py=python3; [ -x /usr/bin/python3 ] && py=/usr/bin/python3
  "$tavrixd" -D --libdir="$root/lib" --piddir="$demo/run" >"$demo/tavrixd.log" 2>&1 &
  daemon=$!
  # The workload starts once the daemon has made segment X, has its ID and
  # has sent its clock update, the last request of its start-up.
  end=$((SECONDS + 30))
  while ((SECONDS < end)); do grep -qs "/api/collector/time/update/" "$demo/collector/requests.jsonl" && break; sleep 0.1; done
  echo "== $(date +%T) running the workload (a server and a client, 25 s) with the library preloaded"
  LD_PRELOAD="$root/lib/libtavrix64.so" "$py" "$demo/workload.py" server "$demo/work" 60 &
  server=$!
  LD_PRELOAD="$root/lib/libtavrix64.so" "$py" "$demo/workload.py" client "$demo/work" 25 &
  client=$!
  echo "$server server" > "$demo/workload.pids"
  echo "$client client" >> "$demo/workload.pids"
  wait "$client" "$server"
  echo "== $(date +%T) collecting: waiting for the snapshot after the workload to be uploaded (up to 45 s)"
  # One more collection after the workload ended, then its upload.
  uploads() { python3 "$demo/count.py" "$demo/collector/requests.jsonl"; }
  before=$(uploads)
  end=$((SECONDS + 45))
  while ((SECONDS < end)); do
    [ "$(uploads)" -gt "$before" ] && break
    sleep 0.1
  done
  kill -TERM "$daemon"
  wait "$daemon" || true
' demo "$demo_dir" "$root" "$PWD/$build/agent/tavrixd"

step "report"
status=0
python3 tools/demo_report.py "$demo_dir" || status=$?
echo
echo "raw files: $demo_dir (collector/requests.jsonl, collector/uploads/, tavrixd.log)"
exit "$status"
