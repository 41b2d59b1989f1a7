# Sourced by the whole-agent benchmarks, from the project's root directory.

# Starts the stand-in collector on loopback with its files in $work/collector;
# sets collector_pid and port. The stand-in reads $work/agent-extra.conf at
# every request: each run points the daemon's data directory into its own
# root there.
start_standin_collector() {
  : > "$work/agent-extra.conf"
  python3 tools/standin_collector.py --dir "$work/collector" --quiet \
    --agent-config "$work/agent-extra.conf" >"$work/collector.out" 2>&1 &
  collector_pid=$!
  for _ in $(seq 100); do [ -s "$work/collector/standin.json" ] && break; sleep 0.1; done
  port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$work/collector/standin.json")
}

# Lays out an installation under $1 for a daemon run against the stand-in
# collector: the library ($lib), the collector's CA and a configuration that
# points at it, with collections every $2 seconds and the data kept in the
# root. Sets skip to the number of requests the collector logged before.
install_root() {
  local root=$1 period=$2
  mkdir -p "$root/etc/tavrix" "$root/etc/ssl/certs" "$root/lib" "$root/run"
  cp "$lib" "$root/lib/"
  chmod -R a+rX "$root/lib"
  cp "$work/collector/tls/ca.crt" "$root/etc/ssl/certs/ca-certificates.crt"
  printf 'Tenant 1.2\nCollectorID 0\nURLfront 127.0.0.1:%s\nURL https://127.0.0.1:%s/SaveData.py/save_data\n' \
    "$port" "$port" > "$root/etc/tavrix/tavrix.conf"
  printf 'DataDir %s/data\nDataKeepDir %s/keep\nDataKeep 0\nCollectPeriod %s\n' "$root" "$root" "$period" \
    > "$work/agent-extra.conf"
  skip=0
  [ ! -f "$work/collector/requests.jsonl" ] || skip=$(wc -l < "$work/collector/requests.jsonl")
}
