#!/usr/bin/env bash
# Builds the request-reader fuzz target with clang (libFuzzer, ASan, UBSan) in build-fuzz and
# runs it for a short while (default 30 s; FUZZ_SECONDS overrides). Exits non-zero when the
# fuzzer finds a crash, a leak, a time-out or an out-of-memory input.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$ROOT/build-fuzz"
SECONDS_TO_RUN="${FUZZ_SECONDS:-30}"

CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja \
  -DVMWP_BUILD_FUZZ=ON -DVMWP_BUILD_TESTS=OFF -DVMWP_BUILD_BENCH=OFF -DVMWP_PCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -include $ROOT/fuzz/compat/source_location.h" >/dev/null
ninja -C "$BUILD" fuzz_request_reader

CORPUS="$BUILD/corpus/request_reader"
mkdir -p "$CORPUS"
# Seeds: the message forms the plugin exchanges.
printf '\x07POST /vmware/hosts?x=1 HTTP/1.1\r\nHost: \r\nX-Request-Id: t\r\nContent-Length: 2\r\n\r\n{}' >"$CORPUS/seed-length"
printf '\x01POST /vmware/vm/vm-1/power HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n' >"$CORPUS/seed-chunked"
printf '\x03HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"abc"\n' >"$CORPUS/seed-response"

"$BUILD/fuzz/protocol/fuzz_request_reader" -max_total_time="$SECONDS_TO_RUN" -rss_limit_mb=2048 \
  -max_len=65536 -timeout=10 -print_final_stats=1 "$CORPUS"
