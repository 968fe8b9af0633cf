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

echo "== AddressSanitizer + UBSan"
build build/asan -DNETROSTER_SANITIZE=address
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure --no-tests=error -j "$JOBS" -LE load)

echo "== ThreadSanitizer (concurrent tests)"
build build/tsan -DNETROSTER_SANITIZE=thread
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure --no-tests=error -j "$JOBS" -L concurrent -LE load)

bash scripts/fuzz.sh
