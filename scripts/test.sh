#!/usr/bin/env bash
# The whole test suite on a fresh machine: installs what is missing, builds the product and every
# test with clang under AddressSanitizer+UndefinedBehaviorSanitizer (the build also checks the lock
# annotations) and runs the whole suite on that build, then runs the concurrency tests under
# ThreadSanitizer (a GCC build), gives the fuzzers a short run and runs the Windows binaries under
# Wine. The ThreadSanitizer, fuzz and Windows builds run at the lowest priority while the tests run
# in front: the tests mostly wait on timers and sockets and leave half the processors idle.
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
  (cd build && ctest --output-on-failure --no-tests=error -j "$JOBS" --timeout 600)
  step "all tests passed"
  exit 0
fi

# One instrumented build serves the whole suite: every test, the end-to-end runs of the real
# binary included, runs with AddressSanitizer and UBSan checking it, so a separate plain build
# would only repeat the same runs without the checks. clang without optimisation, line tables
# only: it compiles this code three times faster than GCC at -O1 and still names file:line; being
# clang, it also runs the thread-safety analysis over every GUARDED_BY/REQUIRES (a breach fails the
# build). Benchmarks are built by their own command (see README).
SIM_PREBUILT="$ROOT/build-address/tools/vsphere-sim/vsphere-sim"
LOGS="$ROOT/build-logs"
rm -rf "$LOGS"
mkdir -p "$LOGS"
step "build (AddressSanitizer+UBSan, clang, lock annotations checked)"
CC=clang CXX=clang++ cmake -S . -B build-address -G Ninja -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O0 -g1" \
      -DVMWP_SANITIZE=address -DVMWP_BUILD_BENCH=OFF >/dev/null
timed cmake --build build-address -j "$JOBS"

# The other builds, one after the other in the background at the lowest priority; each leaves
# its log and, when done, its exit code and time in build-logs/<name>.rc.
background() {
  local name=$1 t0=$SECONDS rc=0
  shift
  nice -n 19 "$@" >"$LOGS/$name.log" 2>&1 || rc=$?
  echo "$rc $((SECONDS - t0))" >"$LOGS/$name.rc"
}
# Waits for a background build; on failure shows its log and fails.
await() {
  local name=$1 rc secs
  while [ ! -f "$LOGS/$name.rc" ]; do
    kill -0 "$builder" 2>/dev/null || [ -f "$LOGS/$name.rc" ] || { echo "$name: the background builds ended early"; exit 1; }
    sleep 2
  done
  read -r rc secs <"$LOGS/$name.rc"
  printf '(%s, built in the background: %d s)\n' "$name" "$secs"
  if [ "$rc" != 0 ]; then
    tail -n 80 "$LOGS/$name.log"
    echo "$name failed (exit code $rc; whole log: $LOGS/$name.log)"
    exit 1
  fi
}
want_fuzz=0
[ -x scripts/fuzz-smoke.sh ] && [ "${SKIP_FUZZ:-0}" != "1" ] && want_fuzz=1
want_windows=0
[ -f scripts/windows.sh ] && [ "${SKIP_WINDOWS:-0}" != "1" ] && want_windows=1
(
  # GCC here: the compiler of the product's own builds also compiles all of it in CI.
  background thread-build bash -c "cmake -S . -B build-thread -G Ninja -DCMAKE_BUILD_TYPE=None \
      -DCMAKE_CXX_FLAGS='-O0 -g1' -DVMWP_SANITIZE=thread -DVMWP_BUILD_BENCH=OFF \
      -DVMWP_VSPHERE_SIM_PREBUILT='$SIM_PREBUILT' >/dev/null && \
    cmake --build build-thread -j $JOBS --target vmwp_thread_tests"
  [ "$want_fuzz" = 1 ] && background fuzz-build env FUZZ_PHASE=build VMWP_VSPHERE_SIM_PREBUILT="$SIM_PREBUILT" \
    bash scripts/fuzz-smoke.sh
  # A compiler cache left on the machine by earlier builds is not used: CI builds from scratch.
  [ "$want_windows" = 1 ] && background windows-build env VMWP_WIN_PHASE=build CCACHE_DISABLE=1 \
    VMWP_VSPHERE_SIM_PREBUILT="$SIM_PREBUILT" bash scripts/windows.sh
  true
) &
builder=$!
# A failing step ends the script: the background builds end with it.
killtree() { local c; for c in $(pgrep -P "$1"); do killtree "$c"; done; kill "$1" 2>/dev/null || true; }
trap 'killtree $builder' EXIT

step "tests (AddressSanitizer+UBSan)"
# The undefined-behaviour run-time checks a pointer's dynamic type through a pipe of its own,
# which fails while a test has taken every descriptor: the descriptor-exhaustion test sees false
# "invalid vptr" reports here and runs in the ThreadSanitizer build instead.
(cd build-address && \
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  timed ctest --output-on-failure --no-tests=error -j "$JOBS" --timeout 900 -E PosixPipes.AcceptOutOfDescriptors)

step "tests (ThreadSanitizer)"
await thread-build
# The concurrency tests: the single-threaded parsing tests ("parsing") have nothing to race.
(cd build-thread && \
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  timed ctest --output-on-failure --no-tests=error -j "$JOBS" -L sanitize -LE parsing --timeout 900)

if [ "$want_fuzz" = 1 ]; then
  step "fuzz smoke run"
  await fuzz-build
  FUZZ_PHASE=run timed bash scripts/fuzz-smoke.sh
fi

if [ "$want_windows" = 1 ]; then
  step "Windows build under Wine"
  await windows-build
  # The vSphere simulator is the Linux build's: the Windows plugin reaches it on 127.0.0.1.
  VMWP_WIN_PHASE=run VMWP_VSPHERE_SIM_PREBUILT="$SIM_PREBUILT" timed bash scripts/windows.sh
fi
wait "$builder"
trap - EXIT

step "all tests passed"
