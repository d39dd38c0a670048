#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what is missing, builds, runs every test,
# then builds and runs the concurrency and parsing tests under ThreadSanitizer and under
# AddressSanitizer+UndefinedBehaviorSanitizer, and gives the request-reading fuzzer a short run.
#
#   scripts/test.sh            everything
#   SKIP_SANITIZERS=1 scripts/test.sh   the normal build only
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

bash scripts/install-deps.sh

step() { printf '\n==== %s ====\n' "$*"; }

step "build (RelWithDebInfo)"
# -O1 with line tables only: the suite needs working, debuggable binaries, not the fastest code,
# and this halves the compile time of a clean machine. Benchmarks are measured from a build of
# their own (see README).
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
cmake --build build -j "$JOBS"

step "tests"
(cd build && ctest --output-on-failure -j "$JOBS" --timeout 600)

if [ "${SKIP_SANITIZERS:-0}" != "1" ]; then
  for san in thread address; do
    dir="build-$san"
    # The undefined-behaviour run-time checks a pointer's dynamic type through a pipe of its own,
    # which fails while a test has taken every descriptor: under AddressSanitizer+UBSan the
    # descriptor-exhaustion test sees false "invalid vptr" reports. It runs in the other builds.
    exclude=""
    [ "$san" = address ] && exclude="-E PosixPipes.AcceptOutOfDescriptors"
    step "sanitizer: $san"
    # -O1 with line tables only: sanitizer builds compile faster and still name file:line.
    cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" \
          -DVMWP_SANITIZE=$san -DVMWP_BUILD_BENCH=OFF \
          -DVMWP_VSPHERE_SIM_PREBUILT="$ROOT/build/tools/vsphere-sim/vsphere-sim" >/dev/null
    cmake --build "$dir" -j "$JOBS" --target vmwp_sanitize_tests
    (cd "$dir" && \
      TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
      ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
      ctest --output-on-failure -j "$JOBS" -L sanitize --timeout 900 $exclude)
  done
fi

step "lock annotations (clang -Wthread-safety)"
# A compile of the product's code with clang, whose thread-safety analysis checks every member
# marked GUARDED_BY/REQUIRES against the locks actually held. Analysis only: no code is
# generated. Tests and benchmarks are left out.
CC=clang CXX=clang++ cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DVMWP_BUILD_TESTS=OFF -DVMWP_BUILD_BENCH=OFF -DVMWP_PCH=OFF -DVMWP_SYNTAX_ONLY=ON \
  -DVMWP_VSPHERE_SIM_PREBUILT="$ROOT/build/tools/vsphere-sim/vsphere-sim" \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety -include $ROOT/fuzz/compat/source_location.h" >/dev/null
cmake --build build-tsa -j "$JOBS" --target vmwp_components

if [ -x scripts/fuzz-smoke.sh ] && [ "${SKIP_FUZZ:-0}" != "1" ]; then
  step "fuzz smoke run"
  bash scripts/fuzz-smoke.sh
fi

step "all tests passed"
