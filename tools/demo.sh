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
