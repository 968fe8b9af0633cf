#!/usr/bin/env bash
# Builds optimised (RelWithDebInfo, as the tests) and runs the daemon benchmark (root: it makes a network
# namespace and sets of its own; the host's sets are never touched).
#   bench/run.sh [--seconds=S] [--conns=1,8,64,512] [--phases=daemon,floor,private,shell]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETROSTER_TESTS=OFF >/dev/null
cmake --build build/bench -j 4 --target daemon_bench netroster-daemon
exec unshare --net build/bench/bench/daemon_bench "$@"
