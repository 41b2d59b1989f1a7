# Sourced by the scripts that run the daemon against the stand-in collector
# (tools/demo.sh, tools/shm_stress.sh); run from the repository's top.
. tests/support/wait_until.sh

# standin_start DIR EXTRA ROOT: starts tools/standin_collector.py on
# loopback, keeping its files in DIR/collector and its output in
# DIR/collector.out, with the agent configuration lines of the file EXTRA in
# its configuration reply; then points the installation below ROOT at it:
# its CA as ROOT's trusted certificates and ROOT/etc/tavrix/tavrix.conf with
# its address. Sets collector_pid and port.
standin_start() {
  local dir=$1 extra=$2 root=$3
  python3 tools/standin_collector.py --dir "$dir/collector" --quiet --agent-config "$extra" \
    >"$dir/collector.out" 2>&1 &
  collector_pid=$!
  wait_until 10 test -s "$dir/collector/standin.json" ||
    { cat "$dir/collector.out" >&2; echo "the stand-in collector did not start" >&2; return 1; }
  port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$dir/collector/standin.json")
  cp "$dir/collector/tls/ca.crt" "$root/etc/ssl/certs/ca-certificates.crt"
  # CollectorID 0: the daemon asks the collector for one at start-up.
  printf 'Tenant 1.2\nCollectorID 0\nURLfront 127.0.0.1:%s\nURL https://127.0.0.1:%s/SaveData.py/save_data\n' \
    "$port" "$port" >"$root/etc/tavrix/tavrix.conf"
}
