#!/usr/bin/env bash
# The whole daemon's collection cycle next to ps and atop. tavrixd runs in
# the foreground against the stand-in collector (20 s cycles, polled
# processes on) under a temporary installation root and a private IPC
# namespace, once per case: 100, 1,000 and 5,000 monitored processes (the
# library preloaded) and 5,000 unmonitored ones, each process with its own
# pid, executable (a hard link of its own) and command line. In every
# measured cycle it runs `ps -eo pid,ppid,uid,rss,vsz,etimes,args` once and
# one atop sample (`atop -P PRG,PRC,PRM 1 1`) over the same processes,
# alternating which goes first, some 6 s apart and away from the daemon's
# report, and prints the medians of the processor time (not wall time: the machine may be shared) of a daemon
# cycle (its threads' schedstat, to the nanosecond, with the mean from its
# user + system ticks beside it), a ps run and an atop sample (user +
# system from wait4), with the ratio to ps and its target. Then the private dirty memory of the daemon (smaps, its shared
# segment left out) next to rsyslogd's and collectd's (smaps_rollup), each
# run with a small configuration of its own for the same time.
# First it prints what memory left untouched costs on this machine: a page
# read again 20 s after its last use next to one read 1 s after. Where the
# host behind a virtual machine takes back idle guest memory, every page a
# cycle touches only once per cycle (the shared segment's records, the
# daemon's own tables, code used at the report) costs that much again at
# every cycle, and a ps run pays it for the kernel's records of each
# process.
#
#   bash bench/collection_cycle_bench.sh [cycles (5)] [build dir (build)]
#
# Needs root (or sudo) for the private IPC namespace, and rsyslog, atop and
# collectd (bash tools/install-deps.sh bench); takes about 4 x (cycles + 3) x 20 s + 25 s.
set -euo pipefail
cd "$(dirname "$0")/.."
cycles=${1:-5}
build=${2:-build}
tavrixd=$(realpath "${TAVRIXD:-$build/agent/tavrixd}")
lib=$(realpath "$build/src/libtavrix64.so")
for tool in ps atop rsyslogd collectd; do
  command -v "$tool" >/dev/null || { echo "collection_cycle_bench: $tool is missing (bash tools/install-deps.sh bench)" >&2; exit 2; }
done

work=$(mktemp -d /tmp/tavrix-cycle-bench-XXXXXX)
chmod 755 "$work"
collector_pid= rsyslog_pid= collectd_pid=
cleanup() {
  for p in "$collector_pid" "$rsyslog_pid" "$collectd_pid"; do
    [ -n "$p" ] && kill "$p" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source bench/agent_bench.sh
start_standin_collector

# The peers, each with a configuration of its own, for the memory figures.
mkdir -p "$work/rsyslog/work" "$work/collectd/csv"
udp_port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/rsyslog/rsyslog.conf" <<EOF
global(workDirectory="$work/rsyslog/work")
module(load="imudp")
input(type="imudp" address="127.0.0.1" port="$udp_port")
*.* action(type="omfile" file="$work/rsyslog/out.log")
EOF
rsyslogd -n -f "$work/rsyslog/rsyslog.conf" -i "$work/rsyslog/pid" >"$work/rsyslog/log" 2>&1 &
rsyslog_pid=$!
cat > "$work/collectd/collectd.conf" <<EOF
Interval 20
BaseDir "$work/collectd"
PIDFile "$work/collectd/pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
LoadPlugin cpu
LoadPlugin memory
LoadPlugin load
LoadPlugin df
LoadPlugin disk
LoadPlugin interface
LoadPlugin processes
LoadPlugin csv
<Plugin csv>
  DataDir "$work/collectd/csv"
</Plugin>
EOF
collectd -f -C "$work/collectd/collectd.conf" >"$work/collectd/log" 2>&1 &
collectd_pid=$!

# Programs with an executable of their own: hard links of one copy of sleep.
mkdir -p "$work/bin"
cp "$(command -v sleep)" "$work/bin/sleep"
for i in $(seq 5000); do ln "$work/bin/sleep" "$work/bin/p$i"; done
chmod -R a+rX "$work/bin"

cp bench/agent_bench.py "$work/"
cat > "$work/measure.py" <<'PY'
import json, os, statistics, subprocess, sys, time
from agent_bench import uploads, cpu_seconds, cpu_seconds_fine
pid, log, cycles, label, skip, out = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], int(sys.argv[5]), sys.argv[6]
def child_cpu(argv):
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, ru = os.wait4(p.pid, 0)
    return ru.ru_utime + ru.ru_stime if status == 0 else float("nan")
def private_dirty_kib(p):
    # Every mapping but the shared segment (SysV shared memory).
    total, skip_map = 0, False
    with open("/proc/%d/smaps" % p) as f:
        for line in f:
            first = line.split(None, 1)[0]
            if "-" in first and not first.endswith(":"):
                skip_map = "SYSV" in line
            elif first == "Private_Dirty:" and not skip_map:
                total += int(line.split()[1])
    return total
ps_argv = ["ps", "-eo", "pid,ppid,uid,rss,vsz,etimes,args"]
atop_argv = ["atop", "-P", "PRG,PRC,PRM", "1", "1"]
daemon, ps, atop = [], [], []
deadline = time.time() + 120 + 30 * (cycles + 2)
n0 = None
while time.time() < deadline:
    n = uploads(log, skip)
    if n0 is None:
        # The first cycle after the processes started is left out: it
        # finds them all.
        if n >= 2:
            n0, last_n, last_cpu, ticks0 = n, n, cpu_seconds_fine(pid), cpu_seconds(pid)
        time.sleep(0.1)
        continue
    if n > last_n:
        c = cpu_seconds_fine(pid)
        daemon.append((c - last_cpu) / (n - last_n))
        last_n, last_cpu = n, c
        if len(daemon) >= cycles:
            break
        # One ps run and one atop sample, in alternating order, each about
        # a third of a cycle away from the daemon's report and from the
        # other: a run right after another one's reading of every process
        # finds the kernel's records of them still warm and costs 10-35%
        # less, which the daemon's report, 20 s after its last, never does.
        time.sleep(6)
        first, second = (ps_argv, atop_argv) if len(daemon) % 2 else (atop_argv, ps_argv)
        a = child_cpu(first)
        time.sleep(6)
        b = child_cpu(second)
        (ps if first is ps_argv else atop).append(a)
        (atop if first is ps_argv else ps).append(b)
    time.sleep(0.1)
if len(daemon) < cycles:
    print("%-26s only %d cycles uploaded in time" % (label, len(daemon)))
    sys.exit(1)
d, p, a = statistics.median(daemon), statistics.median(ps), statistics.median(atop)
ticks_mean = (cpu_seconds(pid) - ticks0) / (last_n - n0)
dirty = private_dirty_kib(pid)
with open(out, "a") as f:
    f.write(json.dumps({"label": label, "daemon": d, "ps": p, "atop": a, "dirty_kib": dirty, "ticks_mean": ticks_mean,
                        "daemon_all": daemon, "ps_all": ps, "atop_all": atop}) + "\n")
PY

run() {
  local n=$1 preload=$2 label=$3 root="$work/root-$1-$2"
  local skip
  install_root "$root" 20
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # PIDNS=1: a PID namespace (and /proc) of the case's own, so that the
  # daemon, ps and atop see its processes only, not the rest of a shared
  # machine (another benchmark's thousands of processes, say).
  local ns=(-i)
  [ "${PIDNS:-0}" != 1 ] || ns=(-i -p -f --mount-proc)
  "${sudo_cmd[@]}" env TAVRIX_TEST_ROOT="$root" unshare "${ns[@]}" bash -c '
    root=$1 n=$2 preload=$3 tavrixd=$4 work=$5 cycles=$6 label=$7 skip=$8
    log="$work/collector/requests.jsonl"
    "$tavrixd" -D --libdir="$root/lib" --piddir="$root/run" >"$root/tavrixd.log" 2>&1 &
    daemon=$!
    for _ in $(seq 300); do tail -n +"$((skip + 1))" "$log" 2>/dev/null | grep -qs "/api/collector/time/update/" && break; sleep 0.1; done
    env_pre=()
    [ "$preload" = 1 ] && env_pre=(LD_PRELOAD="$root/lib/libtavrix64.so")
    sleepers=()
    for i in $(seq "$n"); do env "${env_pre[@]}" "$work/bin/p$i" 600 "0.$i" & sleepers+=($!); done
    python3 "$work/measure.py" "$daemon" "$log" "$cycles" "$label" "$skip" "$work/results.jsonl" || true
    kill -TERM "$daemon"; wait "$daemon" || true
    kill "${sleepers[@]}" 2>/dev/null || true
    wait
  ' bench "$root" "$n" "$preload" "$tavrixd" "$work" "$cycles" "$label" "$skip"
}

python3 - <<'PY'
import mmap, time
n = 10 << 20
m = mmap.mmap(-1, n)
for i in range(0, n, 4096):
    m[i] = 1
def touch():
    t = time.thread_time()
    s = 0
    for i in range(0, n, 4096):
        s += m[i]
    return (time.thread_time() - t) * 1e3
took = {}
for idle in (1, 1, 20):
    time.sleep(idle)
    took[idle] = touch()
print("Memory left untouched: reading one byte of each of 2,560 pages takes %.1f ms 1 s after the last"
      " reading and %.1f ms 20 s after (%.1f us more a page)." % (took[1], took[20], (took[20] - took[1]) * 1e3 / (n // 4096)))
print()
PY
echo "tavrixd cycle against ps and atop, median of $cycles collection cycles of 20 s (processor time):"
# CASES="5000:1" (processes:preloaded, blank-separated) runs a subset;
# PIDNS=1 runs each case in a PID namespace of its own.
for c in ${CASES:-100:1 1000:1 5000:1 5000:0}; do
  n=${c%%:*} pre=${c##*:}
  run "$n" "$pre" "$n $([ "$pre" = 1 ] && echo monitored || echo unmonitored)"
done

python3 - "$work/results.jsonl" "$rsyslog_pid" "$collectd_pid" <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
def rollup(pid):
    try:
        for line in open("/proc/%s/smaps_rollup" % pid):
            if line.startswith("Private_Dirty:"):
                return int(line.split()[1])
    except OSError:
        return None
print("%-18s %9s %9s %9s %9s %9s %7s %6s  %s" % ("case", "daemon s", "(ticks)", "ps s", "atop s", "daemon/ps",
      "target", "", "per-cycle daemon s"))
for r in rows:
    ratio = r["daemon"] / r["ps"] if r["ps"] else float("nan")
    target = 0.6 if r["label"] != "100 monitored" else None
    verdict = "" if target is None else ("ok" if ratio <= target else "ABOVE")
    print("%-18s %9.4f %9.4f %9.4f %9.4f %9.2f %7s %6s  %s" % (r["label"], r["daemon"], r["ticks_mean"], r["ps"],
          r["atop"], ratio, "<= 0.6" if target else "-", verdict, " ".join("%.3f" % x for x in r["daemon_all"])))
print("daemon s: median per cycle of its threads' time on a processor (schedstat); (ticks): the mean from its")
print("user + system ticks over the same cycles; ps and atop: median user + system time of one run each.")
print()
print("Private dirty memory (KiB):")
for r in rows:
    extra = ""
    if r["label"] == "5000 monitored":
        extra = "  target <= 5120: %s" % ("ok" if r["dirty_kib"] <= 5120 else "ABOVE")
    print("  tavrixd, %-18s %8d%s" % (r["label"], r["dirty_kib"], extra))
print("  %-27s %8s" % ("rsyslogd (imudp, omfile)", rollup(sys.argv[2])))
print("  %-27s %8s" % ("collectd (8 plugins)", rollup(sys.argv[3])))
PY
