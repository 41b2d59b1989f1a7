#!/usr/bin/env bash
# The whole agent against the stand-in collector: tavrixd in the foreground
# under a temporary installation root and a private IPC namespace, once with
# no monitored process and once with N sleeping processes that carry the
# preloaded library. For each run it prints the daemon's peak resident size
# without the shared segment (RssAnon + RssFile of /proc/<pid>/status; the
# segment is RssShmem) and its processor time per collection cycle.
#
#   bash bench/agent_rss_bench.sh [processes (1000)] [cycles (3)] [build dir (build)]
#
# Needs root (or sudo) for the private IPC namespace; takes about
# 2 x (cycles + 2) x 20 s.
set -euo pipefail
cd "$(dirname "$0")/.."
procs=${1:-1000}
cycles=${2:-3}
build=${3:-build}
tavrixd=$(realpath "${TAVRIXD:-$build/agent/tavrixd}")
lib=$(realpath "$build/src/libtavrix64.so")

work=$(mktemp -d /tmp/tavrix-rss-bench-XXXXXX)
chmod 755 "$work"
collector_pid=
cleanup() {
  [ -n "$collector_pid" ] && kill "$collector_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source bench/agent_bench.sh
start_standin_collector

# Samples the daemon's status every 100 ms; counts the snapshot uploads the
# collector received and prints, once `cycles` more arrived after the
# first, the peak and the processor time between the first and the last.
cp bench/agent_bench.py "$work/"
cat > "$work/measure.py" <<'PY'
import sys, time
from agent_bench import uploads, cpu_seconds
pid, log, cycles, label, skip = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
def snapshots():
    return uploads(log, skip)
def cpu():
    return cpu_seconds(pid)
peak = peak_anon = peak_file = 0
start_n = start_cpu = None
deadline = time.time() + 60 + 30 * (cycles + 2)
while time.time() < deadline:
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            k, _, v = line.partition(":")
            status[k] = v.strip()
    anon = int(status.get("RssAnon", "0 kB").split()[0])
    filed = int(status.get("RssFile", "0 kB").split()[0])
    if anon + filed > peak:
        peak, peak_anon, peak_file = anon + filed, anon, filed
    n = snapshots()
    if start_n is None and n >= 1:
        start_n, start_cpu = n, cpu()
    if start_n is not None and n >= start_n + cycles:
        used = cpu() - start_cpu
        print("%-24s peak RssAnon+RssFile %6.2f MiB (anon %.2f, file %.2f; shm %s)  cpu per cycle %.3f s  [%s]"
              % (label, peak / 1024, peak_anon / 1024, peak_file / 1024, status.get("RssShmem", "?"),
                 used / (n - start_n), "within 10 MiB" if peak <= 10240 else "ABOVE 10 MiB"))
        sys.exit(0)
    time.sleep(0.1)
print("%-24s no %d cycles uploaded in time" % (label, cycles))
sys.exit(1)
PY

run() {
  local n=$1 label=$2 root="$work/root-$1"
  mkdir -p "$root/etc/tavrix" "$root/etc/ssl/certs" "$root/lib" "$root/run"
  cp "$lib" "$root/lib/"
  cp "$work/collector/tls/ca.crt" "$root/etc/ssl/certs/ca-certificates.crt"
  printf 'Tenant 1.2\nCollectorID 0\nURLfront 127.0.0.1:%s\nURL https://127.0.0.1:%s/SaveData.py/save_data\n' \
    "$port" "$port" > "$root/etc/tavrix/tavrix.conf"
  printf 'DataDir %s/data\nDataKeepDir %s/keep\nDataKeep 0\nCollectPeriod 20\n' "$root" "$root" \
    > "$work/agent-extra.conf"
  local skip
  skip=0
  [ ! -f "$work/collector/requests.jsonl" ] || skip=$(wc -l < "$work/collector/requests.jsonl")
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env TAVRIX_TEST_ROOT="$root" unshare -i bash -c '
    root=$1 n=$2 tavrixd=$3 work=$4 cycles=$5 label=$6 skip=$7
    log="$work/collector/requests.jsonl"
    "$tavrixd" -D --libdir="$root/lib" --piddir="$root/run" >"$root/tavrixd.log" 2>&1 &
    daemon=$!
    # Start-up is done once its clock update has arrived.
    for _ in $(seq 300); do tail -n +"$((skip + 1))" "$log" 2>/dev/null | grep -qs "/api/collector/time/update/" && break; sleep 0.1; done
    sleepers=()
    for _ in $(seq "$n"); do LD_PRELOAD="$root/lib/libtavrix64.so" sleep 600 & sleepers+=($!); done
    python3 "$work/measure.py" "$daemon" "$log" "$cycles" "$label" "$skip" || true
    kill -TERM "$daemon"; wait "$daemon" || true
    [ "${#sleepers[@]}" -eq 0 ] || kill "${sleepers[@]}" 2>/dev/null || true
    wait
  ' bench "$root" "$n" "$tavrixd" "$work" "$cycles" "$label" "$skip"
}

echo "tavrixd against the stand-in collector, $cycles collection cycles of 20 s each after the first:"
run 0 "no monitored process"
run "$procs" "$procs sleeping processes"
