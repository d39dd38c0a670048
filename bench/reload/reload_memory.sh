#!/usr/bin/env bash
# Memory across configuration reloads: the plugin binary managing the hosts of one simulated
# vCenter (default 5 ESXi hosts, real-time events on, every loop at a short period), the
# agent-core simulator on its pipes, and RELOADS configuration reloads sent one after the other
# (each takes the plugin's 2 s pause). One run reports the plugin's VmRSS (/proc/PID/status, the
# least of five readings over a second) with its threads and mappings after the first WARMUP
# reloads and after every further block of 10, and the growth per reload between the first and
# the last figure.
#
#   bench/reload/reload_memory.sh [BUILD_DIR] [RELOADS] [HOSTS] [WARMUP]
#   defaults:                      build      50        5       5
#
# WRAP (env) runs the plugin under a tool, for example WRAP="heaptrack -o $PWD/reload" (the
# figures then include the tool's own memory); SMAPS=1 copies /proc/PID/smaps at every figure
# into the run's directory (with KEEP=1 to look at them); PLUGIN and CORE_SIM (env) name other binaries
# than the build's; KEEP=1 keeps the run's directory. Not a test: run it by hand.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
RELOADS=${2:-50}
HOSTS=${3:-5}
WARMUP=${4:-5}
PLUGIN=${PLUGIN:-$BUILD/bin/vmware_agent_plugin}
CORE_SIM=${CORE_SIM:-$BUILD/tools/agent-core-sim/agent-core-sim}
RUN=$(mktemp -d /tmp/vmwp-reload-XXXXXX)
cleanup() {
  local pids
  if [ -n "${PID:-}" ] && kill -0 "$PID" 2>/dev/null; then
    "$CORE_SIM" send --pipe "$RUN/pipes/CoreToVmware" /vmware/shutdown >/dev/null 2>&1 || kill "$PID" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  fi
  pids=$(jobs -p)
  [ -n "$pids" ] && kill $pids 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$RUN"
}
trap cleanup EXIT
cd "$RUN"
export VMWP_PIPE_DIR="$RUN/pipes"
mkdir -p pipes tls
. "$ROOT/bench/sim_vcenter.sh"
start_vcenter "$BUILD" "$HOSTS" 2 --serialize-collector-teardown
jq -n '{
  logLevel: "info",
  watchdog: {pingInterval: "2s", maxAttemptInterval: "10s"},
  reconnectMaxInterval: "10s",
  pluginPath: {reloadConfig: "/vmware/reloadConfig"},
  broadcastInterval: {performance: "2s", services: "2s", datastores: "2s", sensors: "2s", events: "2s",
                      hostsInfo: "2s", vcenterInfo: "2s", asset: "2s", systemstate: "2s", hostsInventory: "2s",
                      relations: "2s", hostsPerformance: "2s"},
  brokerPath: {performance: "/performance", service: "/service", event: "/event", datastore: "/datastore",
               sensor: "/sensor", asset: "/asset", systemstate: "/systemstate", hostsInventory: "/hostsInventory",
               relations: "/relations", hostsPerformance: "/hostsPerformance"}
}' >vmware_agent_plugin_cfg.json
"$CORE_SIM" --hosts hosts.json --record record.jsonl >core.out 2>&1 &
for _ in $(seq 1 100); do [ -S pipes/VmwareToCore ] && break; sleep 0.1; done

${WRAP:-} "$PLUGIN" "$RUN/vmware_agent_plugin_cfg.json" plugin.log >plugin.out 2>&1 &
PID=$!
# Under a wrapper the plugin is its child.
for _ in $(seq 1 50); do
  c=$(pgrep -P "$PID" -f vmware_agent_plugin || true)
  [ -n "$c" ] && { PID=$c; break; }
  [ -z "${WRAP:-}" ] && break
  sleep 0.2
done
for _ in $(seq 1 300); do [ -S pipes/CoreToVmware ] && break; sleep 0.1; done
# VmRSS, the least of five readings over a second: a collection in flight at one reading does
# not count as growth.
rss() {
  local least=
  for _ in 1 2 3 4 5; do
    r=$(awk '/^VmRSS/ {print $2}' "/proc/$PID/status")
    [ -z "$least" ] || [ "$r" -lt "$least" ] && least=$r
    sleep 0.2
  done
  echo "$least"
}
# Threads and memory mappings of the plugin: a thread or mapping left behind by each reload shows.
shape() { printf 'threads %d, mappings %d' "$(awk '/^Threads/ {print $2}' "/proc/$PID/status")" "$(wc -l <"/proc/$PID/maps")"; }
reload() {
  "$CORE_SIM" send --pipe "$RUN/pipes/CoreToVmware" /vmware/reloadConfig | grep -q "200" ||
    { echo "reload $1 failed"; tail -5 plugin.log; exit 1; }
}
sleep 10  # every loop through a few cycles first
for i in $(seq 1 "$WARMUP"); do reload "$i"; done
first=$(rss)
printf 'after %d reloads: VmRSS %d KiB, %s\n' "$WARMUP" "$first" "$(shape)"
[ -z "${SMAPS:-}" ] || cp "/proc/$PID/smaps" "smaps-$WARMUP.txt"
for i in $(seq $((WARMUP + 1)) "$RELOADS"); do
  reload "$i"
  if [ $(((i - WARMUP) % 10)) -eq 0 ] || [ "$i" -eq "$RELOADS" ]; then
    last=$(rss)
    printf 'after %d reloads: VmRSS %d KiB, %s\n' "$i" "$last" "$(shape)"
    [ -z "${SMAPS:-}" ] || cp "/proc/$PID/smaps" "smaps-$i.txt"
  fi
done
if [ -n "${TRIM_AT_END:-}" ]; then
  # What the allocator holds but the program does not: free memory given back by malloc_trim(0).
  gdb -p "$PID" -batch -ex 'call (int) malloc_trim(0)' >/dev/null 2>&1 || true
  printf 'after malloc_trim(0): VmRSS %d KiB\n' "$(rss)"
fi
printf 'growth: %d KiB over %d reloads, %.1f KiB per reload\n' "$((last - first))" "$((RELOADS - WARMUP))" \
  "$(echo "($last - $first) / ($RELOADS - $WARMUP)" | bc -l)"
