#!/usr/bin/env bash
# Builds optimised (RelWithDebInfo, as the tests) and runs the daemon benchmark (root: it makes a network
# namespace and sets of its own; the host's sets are never touched).
#   bench/run.sh [--baseline=REV] [--seconds=S] [--conns=1,8,64,512] [--phases=daemon,floor,private,shell|flood|longargs]
# --baseline=REV also builds the daemon of git revision REV, the same way, from REV's files under
# build/baseline (kept, and reused while REV names the same commit), and measures it beside this tree's
# daemon in alternating rounds (--rounds=N, default 4): one row per daemon, then the current daemon's
# throughput and CPU as ratios of the baseline's.
set -euo pipefail
cd "$(dirname "$0")/.."
args=()
baseline=""
for a in "$@"; do
  case "$a" in
    --baseline=*) baseline="${a#--baseline=}" ;;
    *) args+=("$a") ;;
  esac
done
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/bench -j 4 --target daemon_bench netroster-daemon
if [[ -n "$baseline" ]]; then
  if ! commit=$(git rev-parse --verify --quiet "$baseline^{commit}"); then
    echo "bench/run.sh: $baseline names no commit" >&2
    exit 2
  fi
  base=build/baseline
  if [[ "$(cat "$base/commit" 2>/dev/null)" != "$commit" ]]; then
    rm -rf "$base"
    mkdir -p "$base/src"
    git archive "$commit" | tar -x -C "$base/src"
    echo "$commit" >"$base/commit"  # last, so that a broken copy is made anew
  fi
  echo "baseline: $baseline = $commit"
  # NETROSTER_TESTS=OFF: what trees before BUILD_TESTING knew
  cmake -S "$base/src" -B "$base/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETROSTER_TESTS=OFF -DBUILD_TESTING=OFF >/dev/null
  cmake --build "$base/build" -j 4 --target netroster-daemon
  args+=("--baseline-daemon=$PWD/$base/build/src/service/netroster-daemon")
fi
exec unshare --net build/bench/bench/daemon_bench "${args[@]}"
