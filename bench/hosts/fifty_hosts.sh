#!/usr/bin/env bash
# Measured run: the plugin managing 50 hosts (a simulated vCenter with 50 ESXi hosts), the
# agent-core simulator answering. Reports the time from start-up to the first accepted heartbeat
# of every host, then the plugin's resident memory and CPU over a steady-state window, and the
# memory after many heartbeat cycles.
#
#   bench/hosts/fifty_hosts.sh [BUILD_DIR] [HOSTS] [CYCLES]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${1:-$ROOT/build}
HOSTS=${2:-50}
CYCLES=${3:-200}
PING=${PING:-1s}
RUN=$(mktemp -d /tmp/vmwp-fifty-XXXXXX)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true' EXIT
cd "$RUN"
export VMWP_PIPE_DIR="$RUN/pipes"
mkdir -p pipes

"$BUILD/tools/vsphere-sim/vsphere-sim" --model vcenter --hosts "$HOSTS" --clusters 0 --vms 1 \
  --username admin --password bench-pass --cert-out vc.pem --url-out vc.url --hosts-out hosts-sim.json >sim.out 2>sim.err &
for _ in $(seq 1 200); do [ -s hosts-sim.json ] && break; sleep 0.1; done
VC=$(sed 's#https://##; s#/sdk##' vc.url)
export SSL_CERT_FILE="$RUN/vc.pem"
jq --arg vc "$VC" '[ to_entries[] | {regID: ("r" + (.key|tostring)), address: $vc, username: "admin",
   password: "bench-pass", uuid: .value.uuid, guid: "g", targetIPs: [], vcenterIP: $vc, KeyName: .value.name} ]' \
   hosts-sim.json > hosts.json
cat > cfg.json <<CFG
{"logLevel":"info","watchdog":{"pingInterval":"$PING","maxAttemptInterval":"10s"},"reconnectMaxInterval":"10s"}
CFG
"$BUILD/tools/agent-core-sim/agent-core-sim" --hosts hosts.json --record record.jsonl >core.out 2>&1 &
for _ in $(seq 1 50); do [ -S pipes/VmwareToCore ] && break; sleep 0.1; done

start=$(date +%s.%N)
${PLUGIN_WRAPPER:-} "$BUILD/bin/vmware_agent_plugin" cfg.json plugin.log >plugin.out 2>&1 &
PID=$!

accepted_hosts() { grep '"/vmware/heartbeat"' record.jsonl 2>/dev/null | grep '"status":200' \
  | grep -o '"Zelbarine-Esxi-Host-Id":\["[^"]*"' | sort -u | wc -l; }
while [ "$(accepted_hosts)" -lt "$HOSTS" ]; do
  kill -0 $PID || { echo "plugin ended"; exit 1; }
  sleep 0.2
done
first_all=$(echo "$(date +%s.%N) - $start" | bc)
printf 'hosts=%d  all hosts heartbeating after %.2f s\n' "$HOSTS" "$first_all"

rss() { awk '/VmRSS/ {print $2}' /proc/$PID/status; }
cpu() { awk '{print $14 + $15}' /proc/$PID/stat; }
tick=$(getconf CLK_TCK)
sleep 5
r0=$(rss); c0=$(cpu); t0=$(date +%s.%N)
sleep 20
r1=$(rss); c1=$(cpu); t1=$(date +%s.%N)
printf 'steady state: RSS %d KiB -> %d KiB; CPU %.2f%% of a core over %.0f s\n' "$r0" "$r1" \
  "$(echo "($c1 - $c0) / $tick / ($t1 - $t0) * 100" | bc -l)" "$(echo "$t1 - $t0" | bc)"
# Memory over the cycles: one reading every quarter of the run.
for q in 1 2 3 4; do
  target=$((HOSTS * CYCLES * q / 4))
  while [ "$(grep -c '"/vmware/heartbeat"' record.jsonl)" -lt "$target" ]; do sleep 2; done
  printf 'after %d heartbeat cycles (%d heartbeats): RSS %d KiB\n' "$((CYCLES * q / 4))" "$target" "$(rss)"
done
