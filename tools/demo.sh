#!/usr/bin/env bash
# The agent's main job, as far as it is built: installs what is needed,
# builds the daemon and both interception libraries, and runs the daemon.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" >/dev/null
echo "built: build/agent/tavrixd, build/src/libtavrix64.so, build/src/libtavrix32.so"
build/agent/tavrixd -V

# The library at work: a small workload (files, a TCP exchange, a child
# process) runs with libtavrix64 preloaded, in a private IPC namespace so
# the host's shared memory is never touched; then the daemon dumps what the
# library recorded.
demo_dir=$(mktemp -d /tmp/tavrix-demo-XXXXXX)
trap 'rm -rf "$demo_dir"' EXIT
cp build/src/libtavrix64.so "$demo_dir/"
printf 'Tenant 1.2\n' > "$demo_dir/tavrix.conf"
cat > "$demo_dir/workload.py" <<'PY'
import os, socket, subprocess, sys, threading
d = sys.argv[1]
with open(os.path.join(d, "notes.txt"), "w") as f:
    f.write("hello\n" * 1000)
with open(os.path.join(d, "notes.txt")) as f:
    f.read()
os.rename(os.path.join(d, "notes.txt"), os.path.join(d, "notes.old"))
os.unlink(os.path.join(d, "notes.old"))
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen()
def serve():
    c, _ = srv.accept()
    c.sendall(c.recv(100).upper())
    c.close()
t = threading.Thread(target=serve)
t.start()
c = socket.create_connection(srv.getsockname())
c.sendall(b"ping over loopback")
print(c.recv(100).decode())
c.close()
t.join()
print(subprocess.run(["cat", os.path.join(d, "tavrix.conf")], capture_output=True, text=True).stdout.strip())
PY
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
"${sudo_cmd[@]}" unshare -i bash -c '
  py=python3; [ -x /usr/bin/python3 ] && py=/usr/bin/python3
  LD_PRELOAD="$1/libtavrix64.so" "$py" "$1/workload.py" "$1"
  echo "--- tavrixd -x shmem"
  "$2" -x shmem' demo "$demo_dir" "$PWD/build/agent/tavrixd"
