#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer with leak
# detection, UBSan that aborts) and runs each for FUZZ_SECONDS seconds
# (default 20) on a copy of its seed corpus from fuzz/corpus/. Every target
# that the fuzz build makes runs (its list comes from the build): eight now,
# 8 x 20 s = 160 s of fuzzing by default, plus about a minute of building.
# A crash, a leak, undefined behaviour, a time-out or an oracle mismatch fails
# the script; the input that caused it is left in build/fuzz/run/TARGET/.
# New corpus entries stay in the build directory, never in the repository.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${FUZZ_SECONDS:-20}
BUILD=build/fuzz
echo "== fuzzing, ${SECONDS_EACH}s per target"
cmake -S fuzz -B "$BUILD" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETROSTER_WERROR=ON >/dev/null
cmake --build "$BUILD" -j 4

mapfile -t TARGETS < <(grep -v '^$' "$BUILD/targets.txt")
if ((${#TARGETS[@]} == 0)); then
  echo "fuzz: the build lists no targets"
  exit 1
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

failed=()
for t in "${TARGETS[@]}"; do
  run="$BUILD/run/$t"
  rm -rf "$run"
  mkdir -p "$run/corpus"
  cp fuzz/corpus/"$t"/* "$run/corpus/"
  if "$BUILD/${t}_fuzzer" -max_total_time="$SECONDS_EACH" -timeout=10 -rss_limit_mb=2048 \
      -detect_leaks=1 -artifact_prefix="$run/" "$run/corpus" >"$run/log" 2>&1; then
    echo "$t: $(grep -E '^#[0-9]+' "$run/log" | tail -1)"
  else
    echo "$t: FAILED; the log follows, the input is in $run/"
    tail -n 40 "$run/log"
    failed+=("$t")
  fi
done

echo "fuzz: $((${#TARGETS[@]} - ${#failed[@]})) passed, ${#failed[@]} failed"
if ((${#failed[@]})); then
  echo "fuzzing failed: ${failed[*]}"
  exit 1
fi
