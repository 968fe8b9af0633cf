#!/usr/bin/env bash
# Installs what is missing, then, with warnings as errors throughout:
#   - builds what users and packagers build (built, not run): g++ Release;
#     Debian's flags (dpkg-buildflags) with the tests off, GoogleTest and
#     Google Benchmark then not even looked up; clang Release, also checking
#     the lock annotations (-Wthread-safety);
#   - builds and runs every test: a plain build (also installed into a
#     scratch directory and checked, scripts/check-install.sh), then the whole
#     suite under AddressSanitizer with UBSan, then the concurrent tests under
#     ThreadSanitizer. The load test (label "load") runs in the plain build
#     only. Kernel tests need root (they make their own network namespace and
#     sets);
#   - builds and runs every test once more as user nobody, as a package
#     build runs them: the cases that need what nobody lacks skip, every
#     other passes, none hangs, and none writes to /tmp outside TMPDIR;
#   - fuzzes every fuzz target for a while (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

JOBS=$(nproc)

# Tests are turned on in every build unless it says otherwise: a directory
# configured before without them (a user's install build) gets them back.
build() {  # build DIR [cmake args...]; later arguments override earlier ones
  local dir=$1
  shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETROSTER_WERROR=ON -DBUILD_TESTING=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

echo "== g++ Release (built, not run)"
build build/gcc-release -DCMAKE_BUILD_TYPE=Release

echo "== Debian's build flags, tests off (built, not run)"
build build/debian --no-warn-unused-cli -DCMAKE_BUILD_TYPE=None -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)"

echo "== clang Release with -Wthread-safety (built, not run)"
build build/clang-release -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release -DNETROSTER_THREAD_SAFETY=ON

echo "== plain build"
# With the prefix of the README's install commands, which the install check
# below follows.
build build/release -DCMAKE_INSTALL_PREFIX=/usr
(cd build/release && ctest --output-on-failure --no-tests=error -j "$JOBS" -LE load)
# The load test has the machine to itself: it measures the daemon's memory.
(cd build/release && ctest --output-on-failure --no-tests=error -L load)
bash scripts/check-install.sh build/release

echo "== as nobody, as a package build runs the tests"
# A tree of nobody's own, with TMPDIR in it and HOME unwritable. Root makes
# only the stage and nobody's empty directories in it, and removes them
# once empty: nobody unpacks the source, builds, tests and removes what it
# made.
unprivileged() {
  local stage user group
  user=nobody
  group=$(id -gn "$user")
  stage=$(mktemp -d /tmp/netroster-nobody.XXXXXX)
  chmod 0755 "$stage"
  install -d -o "$user" -g "$group" -m 0755 "$stage/src" "$stage/build" "$stage/tmp"
  as_nobody() {
    runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME=/nonexistent TMPDIR="$stage/tmp" "$@"
  }
  # What nobody owns in /tmp outside the stage: its tests may write only in
  # TMPDIR. Other users' files come and go (compilers' temporary files).
  nobodys_tmp() { find /tmp -xdev -path "$stage" -prune -o -user "$user" -print | sort; }
  local before status=0
  before=$(nobodys_tmp)
  tar -cf - --exclude=./build --exclude="./build-*" --exclude=./.git . | as_nobody tar -xf - -C "$stage/src" || status=1
  ((status)) || as_nobody cmake -S "$stage/src" -B "$stage/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNETROSTER_WERROR=ON \
    -DBUILD_TESTING=ON >/dev/null || status=1
  ((status)) || as_nobody cmake --build "$stage/build" -j "$JOBS" || status=1
  ((status)) || (cd "$stage/build" && as_nobody ctest --output-on-failure --no-tests=error -j "$JOBS") || status=1
  local leaked
  leaked=$(comm -13 <(echo "$before") <(nobodys_tmp))
  if [[ -n $leaked ]]; then
    echo "written by the tests as $user outside TMPDIR ($stage/tmp):" >&2
    echo "$leaked" >&2
    status=1
  fi
  if ! as_nobody find "$stage/src" "$stage/build" "$stage/tmp" -mindepth 1 -delete ||
    ! rmdir "$stage/src" "$stage/build" "$stage/tmp" "$stage"; then
    echo "could not remove $stage" >&2
    status=1
  fi
  return "$status"
}
unprivileged

echo "== AddressSanitizer + UBSan"
build build/asan -DNETROSTER_SANITIZE=address
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure --no-tests=error -j "$JOBS" -LE load)

echo "== ThreadSanitizer (concurrent tests)"
build build/tsan -DNETROSTER_SANITIZE=thread
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure --no-tests=error -j "$JOBS" -L concurrent -LE load)

bash scripts/fuzz.sh
