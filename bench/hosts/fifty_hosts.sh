#!/usr/bin/env bash
# Measured run: the plugin managing HOSTS hosts, the agent-core simulator answering. MODEL=vcenter
# (the default): a simulated vCenter with HOSTS ESXi hosts, each at an address of its own (see
# sim_vcenter.sh); MODEL=esx: HOSTS host records that all point at one simulated ESXi server,
# reached directly. Reports the start-up (from the start of the process to
# "Number of hosts initialized" in the log, and to the first accepted heartbeat of every host),
# then the plugin's resident memory (VmRSS, and RssAnon: its private memory without the shared
# libraries), threads and CPU over a steady-state window, the memory after many heartbeat
# cycles, glibc's malloc statistics at the end, and the sessions and event collectors open on
# the simulator.
#
#   bench/hosts/fifty_hosts.sh [BUILD_DIR] [HOSTS] [CYCLES]
#
# Environment: MODEL (vcenter or esx), PING (default 1s), REALTIME (enableRealTimeEvent, default true, as the plugin's
# own default), PLUGIN (another binary than the build's), KEEP=1 keeps the run's directory.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
HOSTS=${2:-50}
CYCLES=${3:-200}
PING=${PING:-1s}
REALTIME=${REALTIME:-true}
MODEL=${MODEL:-vcenter}
PLUGIN=${PLUGIN:-$BUILD/bin/vmware_agent_plugin}
. "$ROOT/bench/proc_stats.sh"
. "$ROOT/bench/sim_vcenter.sh"
RUN=$(mktemp -d /tmp/vmwp-fifty-XXXXXX)
cleanup() {
  if [ -n "${PID:-}" ] && kill -0 "$PID" 2>/dev/null; then
    # Under PLUGIN_WRAPPER the plugin is the wrapper's child: it is stopped first.
    pkill -TERM -P "$PID" 2>/dev/null || true
    kill "$PID" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
  fi
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "${KEEP:-}" ] || rm -rf "$RUN"
}
trap cleanup EXIT
cd "$RUN"
export VMWP_PIPE_DIR="$RUN/pipes"
mkdir -p pipes

if [ "$MODEL" = esx ]; then
  "$BUILD/tools/vsphere-sim/vsphere-sim" --model esx --vms 2 --username admin --password bench-pass \
    --cert-out vc.pem --url-out vc.url >sim.out 2>sim.err &
  for _ in $(seq 1 300); do [ -s vc.url ] && break; sleep 0.1; done
  VC=$(sed 's#https://##; s#/sdk##' vc.url)
  export SSL_CERT_FILE="$RUN/vc.pem"
  jq -n --arg esx "$VC" --argjson n "$HOSTS" '[ range($n) | {regID: ("r" + tostring), address: $esx,
     username: "admin", password: "bench-pass", uuid: ("4c4c4544-0000-0000-0000-" + (1000000000000 + . | tostring)),
     guid: ("g" + tostring), targetIPs: [], vcenterIP: "", KeyName: ("esx-" + tostring)} ]' >hosts.json
else
  start_vcenter "$BUILD" "$HOSTS" 1
fi
cat > cfg.json <<CFG
{"logLevel":"info","watchdog":{"pingInterval":"$PING","maxAttemptInterval":"10s"},"reconnectMaxInterval":"10s",
 "enableRealTimeEvent":$REALTIME}
CFG
"$BUILD/tools/agent-core-sim/agent-core-sim" --hosts hosts.json --record record.jsonl >core.out 2>&1 &
for _ in $(seq 1 50); do [ -S pipes/VmwareToCore ] && break; sleep 0.1; done

start=$(date +%s.%N)
${PLUGIN_WRAPPER:-} "$PLUGIN" cfg.json plugin.log >plugin.out 2>&1 &
PID=$!

accepted_hosts() { grep '"/vmware/heartbeat"' record.jsonl 2>/dev/null | grep '"status":200' \
  | grep -o '"Zelbarine-Esxi-Host-Id":\["[^"]*"' | sort -u | wc -l; }
initialized=
while [ "$(accepted_hosts)" -lt "$HOSTS" ]; do
  kill -0 $PID || { echo "plugin ended"; exit 1; }
  if [ -z "$initialized" ] && grep -q "Number of hosts initialized" plugin.log 2>/dev/null; then
    initialized=$(echo "$(date +%s.%N) - $start" | bc)
  fi
  sleep 0.05
done
first_all=$(echo "$(date +%s.%N) - $start" | bc)
[ -n "$initialized" ] || initialized=$first_all
printf 'hosts=%d model=%s ping=%s real-time=%s: hosts initialized after %.2f s, all hosts heartbeating after %.2f s\n' \
  "$HOSTS" "$MODEL" "$PING" "$REALTIME" "$initialized" "$first_all"

cpu() { awk '{print $14 + $15}' /proc/$PID/stat; }
tick=$(getconf CLK_TCK)
sleep 5
r0=$(proc_kib $PID VmRSS); c0=$(cpu); t0=$(date +%s.%N)
sleep 20
r1=$(proc_kib $PID VmRSS); c1=$(cpu); t1=$(date +%s.%N)
printf 'steady state: RSS %d KiB -> %d KiB; CPU %.2f%% of a core over %.0f s\n' "$r0" "$r1" \
  "$(echo "($c1 - $c0) / $tick / ($t1 - $t0) * 100" | bc -l)" "$(echo "$t1 - $t0" | bc)"
printf 'steady state: %s\n' "$(proc_memory $PID)"
# Memory over the cycles: one reading every quarter of the run.
for q in 1 2 3 4; do
  target=$((HOSTS * CYCLES * q / 4))
  while [ "$(grep -c '"/vmware/heartbeat"' record.jsonl)" -lt "$target" ]; do sleep 2; done
  printf 'after %d heartbeat cycles (%d heartbeats): %s\n' "$((CYCLES * q / 4))" "$target" "$(proc_memory $PID)"
done
malloc_stats $PID "$RUN/malloc-info.xml"
printf 'open on the simulator: sessions %s, event collectors %s\n' "$(sim_get sessions)" "$(sim_get event-collectors)"
