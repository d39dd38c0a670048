#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what is missing, builds the product and every
# test under AddressSanitizer+UndefinedBehaviorSanitizer and runs the whole suite on that build,
# then builds and runs the concurrency and parsing tests under ThreadSanitizer, checks the lock
# annotations with clang, gives the fuzzers a short run and builds and runs the Windows binaries
# under Wine.
#
#   scripts/test.sh                      everything (what CI runs)
#   SKIP_SANITIZERS=1 scripts/test.sh    a normal optimised build and the whole suite only
#   SKIP_FUZZ=1, SKIP_WINDOWS=1          leave those steps out
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=${JOBS:-$(nproc)}

bash scripts/install-deps.sh

step() { printf '\n==== %s ====\n' "$*"; }
timed() { local t0=$SECONDS; "$@"; printf '(%s: %d s)\n' "$1" $((SECONDS - t0)); }

if [ "${SKIP_SANITIZERS:-0}" = "1" ]; then
  step "build (RelWithDebInfo)"
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
  cmake --build build -j "$JOBS"
  step "tests"
  (cd build && ctest --output-on-failure -j "$JOBS" --timeout 600)
  step "all tests passed"
  exit 0
fi

# One instrumented build serves the whole suite: every test, the end-to-end runs of the real
# binary included, runs with AddressSanitizer and UBSan checking it, so a separate plain build
# would only repeat the same runs without the checks. -O1 with line tables only: sanitizer
# builds compile faster and still name file:line. Benchmarks are built by their own command
# (see README).
step "build (AddressSanitizer+UBSan)"
cmake -S . -B build-address -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" \
      -DVMWP_SANITIZE=address -DVMWP_BUILD_BENCH=OFF >/dev/null
timed cmake --build build-address -j "$JOBS"

step "tests (AddressSanitizer+UBSan)"
# The undefined-behaviour run-time checks a pointer's dynamic type through a pipe of its own,
# which fails while a test has taken every descriptor: the descriptor-exhaustion test sees false
# "invalid vptr" reports here and runs in the ThreadSanitizer build instead.
(cd build-address && \
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  timed ctest --output-on-failure -j "$JOBS" --timeout 900 -E PosixPipes.AcceptOutOfDescriptors)

step "sanitizer: thread"
cmake -S . -B build-thread -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" \
      -DVMWP_SANITIZE=thread -DVMWP_BUILD_BENCH=OFF \
      -DVMWP_VSPHERE_SIM_PREBUILT="$ROOT/build-address/tools/vsphere-sim/vsphere-sim" >/dev/null
# The concurrency tests: the single-threaded parsing tests ("parsing") have nothing to race.
timed cmake --build build-thread -j "$JOBS" --target vmwp_thread_tests
(cd build-thread && \
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  timed ctest --output-on-failure -j "$JOBS" -L sanitize -LE parsing --timeout 900)

step "lock annotations (clang -Wthread-safety)"
# A compile of the product's code with clang, whose thread-safety analysis checks every member
# marked GUARDED_BY/REQUIRES against the locks actually held. Analysis only: no code is
# generated. Tests and benchmarks are left out.
CC=clang CXX=clang++ cmake -S . -B build-tsa -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DVMWP_BUILD_TESTS=OFF -DVMWP_BUILD_BENCH=OFF -DVMWP_PCH=OFF -DVMWP_SYNTAX_ONLY=ON \
  -DVMWP_VSPHERE_SIM_PREBUILT="$ROOT/build-address/tools/vsphere-sim/vsphere-sim" \
  -DCMAKE_CXX_FLAGS="-Wthread-safety -Werror=thread-safety -include $ROOT/fuzz/compat/source_location.h" >/dev/null
timed cmake --build build-tsa -j "$JOBS" --target vmwp_components

if [ -x scripts/fuzz-smoke.sh ] && [ "${SKIP_FUZZ:-0}" != "1" ]; then
  step "fuzz smoke run"
  timed bash scripts/fuzz-smoke.sh
fi

if [ -f scripts/windows.sh ] && [ "${SKIP_WINDOWS:-0}" != "1" ]; then
  step "Windows build under Wine"
  # The vSphere simulator is the Linux build's: the Windows plugin reaches it on 127.0.0.1.
  # A compiler cache left on the machine by earlier builds is not used: CI builds from scratch.
  CCACHE_DISABLE=1 VMWP_VSPHERE_SIM_PREBUILT="$ROOT/build-address/tools/vsphere-sim/vsphere-sim" \
    timed bash scripts/windows.sh
fi

step "all tests passed"
