#!/usr/bin/env bash
# Open+close by absolute name with the preloaded library on a host of many
# monitored processes. Each case runs in a private IPC namespace under a
# temporary installation root: with no daemon, and with tavrixd running
# against the stand-in collector (5 s collections, so harvests fall inside
# the run) beside 0, 2,000 and 4,000 monitored sleeping processes (the
# library preloaded into each). In every case file_open_pace makes 1,000
# open+close pairs a second for SECONDS, the C library's own open and close
# and the library's wrappers timed call by call in alternating order, and
# then opens 101,000 distinct files, the 100th-1,099th and the
# 100,000th-100,999th timed next to bare opens of the same files, all in
# the thread's processor time. Sleepers hold their standard descriptors on
# /dev/null. A fifth case fills the segment: file_open_pace records itself
# beside 3,000 sleepers, then waits while sleepers are added until
# allocations fail (at least 4,000). The five cases run in turn, ROUNDS times, so that a loaded machine's drift falls on
# all of them; each figure is the median of the rounds' medians. Prints them
# against their targets, each round's added cost beside them, and the load
# average before and after. Last (unless NO_CAPACITY is set), how many
# monitored processes the segment holds with the daemon running, for three
# shapes: no descriptor, one pipe, three descriptors on /dev/null.
#
#   bash bench/file_open_scale_bench.sh [seconds (10)] [build dir (build)]
#
# Needs root (or sudo) for the private IPC namespaces; takes about
# ROUNDS (3) x 4 x (seconds + 20) s.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
rounds=${ROUNDS:-3}
build=${2:-build}
tavrixd=$(realpath "${TAVRIXD:-$build/agent/tavrixd}")
lib=$(realpath "$build/src/libtavrix64.so")
pace=$(realpath "$build/bench/file_open_pace")

work=$(mktemp -d /tmp/tavrix-file-open-bench-XXXXXX)
chmod 755 "$work"
collector_pid=
cleanup() {
  [ -n "$collector_pid" ] && kill "$collector_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

source bench/agent_bench.sh
start_standin_collector

# One case: label, other monitored processes, daemon (1) or not (0). Leaves
# "<label>|<steady line>|<distinct line>" in results.
run() {
  local label=$1 others=$2 daemon=$3 root="$work/root-$2-$3"
  local skip
  install_root "$root" 5
  mkdir -p "$root/files"
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env TAVRIX_TEST_ROOT="$root" unshare -i bash -c '
    root=$1 others=$2 daemon=$3 tavrixd=$4 work=$5 pace=$6 seconds=$7 skip=$8 label=$9
    log="$work/collector/requests.jsonl"
    pid=
    if [ "$daemon" = 1 ]; then
      "$tavrixd" -D --libdir="$root/lib" --piddir="$root/run" >"$root/tavrixd.log" 2>&1 &
      pid=$!
      for _ in $(seq 300); do tail -n +"$((skip + 1))" "$log" 2>/dev/null | grep -qs "/api/collector/time/update/" && break; sleep 0.1; done
    fi
    # Sleepers hold their standard descriptors on /dev/null, as a service does.
    sleepers=()
    sleeper() { LD_PRELOAD="$root/lib/libtavrix64.so" sleep 600 </dev/null >/dev/null 2>&1 & sleepers+=($!); }
    fails() { "$tavrixd" -x shmem 2>/dev/null | sed -n "s/^[[:space:]]*tlvFailCount = //p" | head -1; }
    if [ "$others" = full ]; then
      # The process opening files starts with room for its own record, then
      # sleepers fill the segment until allocations fail (at least 4,000).
      for _ in $(seq 3000); do sleeper; done
      PACE_AFTER="$work/go" LD_PRELOAD="$root/lib/libtavrix64.so" "$pace" steady "$seconds" "$root/files" \
        >"$work/steady.out" 2>&1 &
      pace_pid=$!
      while [ "${#sleepers[@]}" -lt 7000 ]; do
        for _ in $(seq 250); do sleeper; done
        f=$(fails); [ "${#sleepers[@]}" -ge 4000 ] && [ -n "$f" ] && [ "$f" != 0 ] && break
      done
      sleep 2
      echo "${#sleepers[@]}" > "$work/full-sleepers"
      touch "$work/go"
      wait "$pace_pid" && steady=$(cat "$work/steady.out") || steady="failed=$? $(cat "$work/steady.out")"
      rm -f "$work/go"
    else
      for _ in $(seq "$others"); do sleeper; done
      sleep $((2 + others / 1000))
      steady=$(LD_PRELOAD="$root/lib/libtavrix64.so" "$pace" steady "$seconds" "$root/files" 2>&1) || steady="failed=$? $steady"
    fi
    distinct=$(LD_PRELOAD="$root/lib/libtavrix64.so" "$pace" distinct "$root/files" 2>&1) || distinct="failed=$? $distinct"
    echo "$label|$steady|$distinct" >> "$work/results"
    [ -z "$pid" ] || { kill -TERM "$pid"; wait "$pid" || true; }
    [ "${#sleepers[@]}" = 0 ] || kill "${sleepers[@]}" 2>/dev/null || true
    wait
  ' bench "$root" "$others" "$daemon" "$tavrixd" "$work" "$pace" "$seconds" "$skip" "$label"
  rm -rf "$root/files"
}

# How many monitored processes of one shape the segment holds, the daemon
# running: sleepers started 250 at a time until allocations fail; a process
# fits when it has as many records as the first one (its process record and
# the tables of its descriptors). Appends "<shape>|<fit>|<started>" to fit.
capacity() {
  local shape=$1 root="$work/root-cap"
  local skip
  install_root "$root" 5
  local sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" env TAVRIX_TEST_ROOT="$root" unshare -i bash -c '
    root=$1 shape=$2 tavrixd=$3 work=$4 skip=$5
    log="$work/collector/requests.jsonl"
    "$tavrixd" -D --libdir="$root/lib" --piddir="$root/run" >"$root/tavrixd.log" 2>&1 &
    pid=$!
    for _ in $(seq 300); do tail -n +"$((skip + 1))" "$log" 2>/dev/null | grep -qs "/api/collector/time/update/" && break; sleep 0.1; done
    mkfifo "$root/fifo"
    sleepers=()
    sleeper() {
      case $shape in
        none) LD_PRELOAD="$root/lib/libtavrix64.so" sleep 600 <&- >&- 2>&- & ;;
        pipe) LD_PRELOAD="$root/lib/libtavrix64.so" sleep 600 <&- 1<>"$root/fifo" 2>&- & ;;
        devnull) LD_PRELOAD="$root/lib/libtavrix64.so" sleep 600 </dev/null >/dev/null 2>&1 & ;;
      esac
      sleepers+=($!)
    }
    fails() { "$tavrixd" -x shmem 2>/dev/null | sed -n "s/^[[:space:]]*tlvFailCount = //p" | head -1; }
    while [ "${#sleepers[@]}" -lt 7000 ]; do
      for _ in $(seq 250); do sleeper; done
      sleep 1
      f=$(fails); [ -n "$f" ] && [ "$f" != 0 ] && break
    done
    sleep 2
    "$tavrixd" -x shmem 2>/dev/null > "$work/dump"
    python3 - "$work/dump" "$shape" "${sleepers[@]}" >> "$work/fit" <<"PY"
import re, sys
records = {}
for line in open(sys.argv[1]):
    m = re.match(r"^\s*(\d+)\s+(\d+)\s+(\d+)\s*$", line)
    if m:
        records[int(m.group(1))] = int(m.group(2))
pids = [int(p) for p in sys.argv[3:]]
want = records.get(pids[0], 0)
fit = sum(1 for p in pids if want and records.get(p, 0) >= want)
print("%s|%d|%d|%d" % (sys.argv[2], fit, len(pids), want))
PY
    kill -TERM "$pid"; wait "$pid" || true
    kill "${sleepers[@]}" 2>/dev/null || true
    wait
  ' bench "$root" "$shape" "$tavrixd" "$work" "$skip"
  rm -rf "$root"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for _ in $(seq "$rounds"); do
  run "no daemon" 0 0
  run "daemon, 0 others" 0 1
  run "daemon, 2,000 others" 2000 1
  run "daemon, 4,000 others" 4000 1
  run "daemon, full segment" full 1
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)
if [ -z "${NO_CAPACITY:-}" ]; then
  for shape in none pipe devnull; do capacity "$shape"; done
fi

python3 - "$work/results" "$load_before" "$load_after" "$seconds" "$work/full-sleepers" "$work/fit" <<'PY'
import os, statistics, sys
runs = {}
for line in open(sys.argv[1]):
    label, steady, distinct = line.strip().split("|")
    kv = dict(p.split("=", 1) for p in (steady + " " + distinct).split() if "=" in p)
    if "failed" in kv:
        print("%s: a run failed: %s" % (label, line.strip()))
        sys.exit(1)
    runs.setdefault(label, []).append({k: float(v) for k, v in kv.items()})
med = {label: {k: statistics.median(r[k] for r in rs) for k in rs[0]} for label, rs in runs.items()}
base = med["daemon, 0 others"]["added"]
print("Open+close by absolute name, bare and wrapped timed call by call in alternating order")
print("(medians over the calls of a run, then over %d rounds; load average before %s, after %s)"
      % (len(runs["no daemon"]), sys.argv[2], sys.argv[3]))
print()
print("%-22s %9s %9s %7s %-36s %4s  %s" % ("steady 1,000/s, %s s" % sys.argv[4], "bare ns", "added ns", "ratio",
                                           "target", "met", "added in each round"))
for label, r in med.items():
    bare, added = r["bare"], r["added"]
    if label in ("daemon, 2,000 others", "daemon, 4,000 others", "daemon, full segment"):
        limit, text = 1.1 * base, "<= 1.1x the 0-others figure (%.0f)" % (1.1 * base)
    else:
        limit = max(1000.0, 0.3 * bare)
        text = "<= max(1 us, 0.3x bare) (%.0f)" % limit
    each = " ".join("%+.0f" % x["added"] for x in runs[label])
    print("%-22s %9.1f %+9.1f %6.2fx %-36s %4s  %s" % (label, bare, added, (bare + added) / bare, text,
                                                       "yes" if added <= limit else "NO", each))
print()
print("%-22s %9s %9s %9s %9s %7s %4s  %s" % ("distinct files", "bare 100", "added", "bare 100k", "added", "ratio",
                                             "met", "added 100 / 100k in each round"))
for label, r in med.items():
    a, b = r["added100"], r["added100k"]
    ratio = b / a if a > 0 else float("inf")
    each = " ".join("%+.0f/%+.0f" % (x["added100"], x["added100k"]) for x in runs[label])
    print("%-22s %9.1f %+9.1f %9.1f %+9.1f %6.2fx %4s  %s" % (label, r["bare100"], a, r["bare100k"], b, ratio,
                                                            "yes" if b <= 1.1 * a else "NO", each))
print("(target: the 100,000th distinct file's added cost within 1.1x the 100th's; medians over 1,000 opens)")
if os.path.exists(sys.argv[5]):
    print()
    print("full segment: %s sleepers started in the last round" % open(sys.argv[5]).read().strip())
if os.path.exists(sys.argv[6]):
    names = {"none": "no descriptor", "pipe": "one pipe (standard output)", "devnull": "three on /dev/null"}
    print()
    print("monitored processes the segment holds, the daemon running (records each):")
    for line in open(sys.argv[6]):
        shape, fit, started, want = line.strip().split("|")
        print("  %-28s %5s fit of %s started (%s records each)" % (names[shape], fit, started, want))
PY
