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
