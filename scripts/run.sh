#!/usr/bin/env bash
# Installs what is missing, builds the daemon and runs it in the foreground
# with the sample configuration in examples/. Needs root: the ipset queries
# need CAP_NET_ADMIN and the socket lives under /run. Ctrl-C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target netroster-daemon

exec build/release/src/service/netroster-daemon -f examples/netroster.ini
