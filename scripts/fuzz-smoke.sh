#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) in build-fuzz and gives each a short
# run from its seed corpus (fuzz/corpus/<target>):
#   fuzz_request_reader   requests and answers on the pipes, split every possible way
#   fuzz_soap_response    SOAP answers of a vSphere server, checked against a second XML reader
#   fuzz_config_reader    the configuration and checksum files, and the host list from the core
# Each runs FUZZ_SECONDS (default 25) seconds. Exits non-zero as soon as one target reports a
# finding: a crash, an assertion, any AddressSanitizer or UndefinedBehaviorSanitizer report
# (nothing is recovered from), a leak, a time-out or an out-of-memory input. The input that
# caused it is kept in build-fuzz/artifacts/.
# FUZZ_PHASE=build only builds, FUZZ_PHASE=run only runs what an earlier build left (CI builds
# while other tests run).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build-fuzz"
SECONDS_TO_RUN="${FUZZ_SECONDS:-25}"
PHASE="${FUZZ_PHASE:-all}"
TARGETS=(request_reader soap_response config_reader)

# -fno-sanitize-recover=all: without it an undefined-behaviour finding (a signed overflow, a bad
# shift) is printed and the run goes on, ending with exit code 0.
# -O1 with line tables only: a short run gains nothing from -O2, and the build is most of this
# step's time.
SAN_FLAGS="-O1 -g1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
if [ "$PHASE" != run ]; then
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DVMWP_BUILD_FUZZ=ON -DVMWP_BUILD_TESTS=OFF -DVMWP_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="$SAN_FLAGS" -DCMAKE_CXX_FLAGS="$SAN_FLAGS" \
    ${VMWP_VSPHERE_SIM_PREBUILT:+-DVMWP_VSPHERE_SIM_PREBUILT="$VMWP_VSPHERE_SIM_PREBUILT"} >/dev/null
  ninja -C "$BUILD" ${FUZZ_JOBS:+-j "$FUZZ_JOBS"} "${TARGETS[@]/#/fuzz_}"
fi
[ "$PHASE" = build ] && exit 0

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:${UBSAN_OPTIONS:-}"
mkdir -p "$BUILD/artifacts"
for t in "${TARGETS[@]}"; do
  bin=$(find "$BUILD/fuzz" -type f -name "fuzz_$t" -perm -u+x | head -n1)
  [ -n "$bin" ] || { echo "fuzz_$t was not built" >&2; exit 1; }
  # New inputs go to the first folder (in the build tree); the seeds in the repository are only read.
  work="$BUILD/corpus/$t"
  mkdir -p "$work"
  echo "== fuzz_$t (${SECONDS_TO_RUN}s)"
  "$bin" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=2048 -max_len=65536 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t-" "$work" "$ROOT/fuzz/corpus/$t"
done
