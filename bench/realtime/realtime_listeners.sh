#!/usr/bin/env bash
# Measured run of the real-time listeners: the plugin binary managing every host of one simulated
# vCenter (default 100 ESXi hosts, 1 machine each) with real-time events on, the agent-core
# simulator on its pipes and no broadcast loop. One run reports:
#
#   - how long until the listener follows every host: one session and one event collector for
#     the vCenter beside the hosts service's long-lived clients (one session per host);
#   - what is open on the simulator then (sessions, event collectors), and the plugin's threads,
#     VmRSS and private resident memory (RssAnon);
#   - the delay from a power change to the core's receipt of the host's relations message
#     (bench/realtime/power_changes.py): ROUNDS changes one at a time, and ROUNDS bursts of one
#     change on every host at once;
#   - what is left on the simulator after the plugin stopped (nothing).
#
#   bench/realtime/realtime_listeners.sh [BUILD_DIR] [HOSTS] [ROUNDS]
#   defaults:                             build      100     5
#
# PING (env, default 1h) is the heartbeat ping interval; REALTIME=0 turns the listeners off (the
# same run without them, for comparison); KEEP=1 keeps the run's directory. Not a test: run it by
# hand on a quiet machine.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
HOSTS=${2:-100}
ROUNDS=${3:-5}
PING=${PING:-1h}
REALTIME=${REALTIME:-1}
PLUGIN=${PLUGIN:-$BUILD/bin/vmware_agent_plugin}
CORE_SIM=${CORE_SIM:-$BUILD/tools/agent-core-sim/agent-core-sim}
RUN=$(mktemp -d /tmp/vmwp-rt-XXXXXX)
cleanup() {
  local pids
  if [ -n "${PID:-}" ] && kill -0 "$PID" 2>/dev/null; then
    kill "$PID" 2>/dev/null || true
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
mkdir -p pipes

. "$ROOT/bench/sim_vcenter.sh"
start_vcenter "$BUILD" "$HOSTS" 1
jq -n --arg ping "$PING" --argjson rt "$([ "$REALTIME" = 1 ] && echo true || echo false)" '{
  logLevel: "info",
  watchdog: {pingInterval: $ping, maxAttemptInterval: "10s"},
  reconnectMaxInterval: "10s",
  enableRealTimeEvent: $rt,
  broadcastInterval: {},
  brokerPath: {relations: "/relations", hostsInventory: "/hostsInventory"}
}' >vmware_agent_plugin_cfg.json
"$CORE_SIM" --hosts hosts.json --record record.jsonl >core.out 2>&1 &
for _ in $(seq 1 100); do [ -S pipes/VmwareToCore ] && break; sleep 0.1; done

status() { awk -v k="$1:" '$1 == k {print $2}' "/proc/$PID/status"; }
started=$(date +%s.%N)
"$PLUGIN" "$RUN/vmware_agent_plugin_cfg.json" plugin.log >plugin.out 2>&1 &
PID=$!

# Followed: the hosts service's clients (one per host) and one session and one collector for the
# listener; the start's first page has been answered once no relations message came for 3 s.
for _ in $(seq 1 1200); do
  kill -0 "$PID" 2>/dev/null || { echo "plugin ended"; tail -20 plugin.log; exit 1; }
  [ "$(sim_get sessions)" -ge $((HOSTS + REALTIME)) ] && [ "$(sim_get event-collectors)" -ge "$REALTIME" ] && break
  sleep 0.1
done
printf 'hosts=%d: %d sessions and %d event collectors after %.1f s\n' "$HOSTS" "$(sim_get sessions)" \
  "$(sim_get event-collectors)" "$(echo "$(date +%s.%N) - $started" | bc)"
last=-1
while :; do
  n=$(grep -c '"/relations"' record.jsonl 2>/dev/null || true)
  [ "$n" = "$last" ] && break
  last=$n
  sleep 3
done
printf 'after the first page (%d relations messages): sessions %s (long-lived clients %d + real-time), event collectors %s\n' \
  "$last" "$(sim_get sessions)" "$HOSTS" "$(sim_get event-collectors)"
printf 'plugin: threads %s, VmRSS %s KiB, RssAnon %s KiB\n' "$(status Threads)" "$(status VmRSS)" "$(status RssAnon)"

if [ "$REALTIME" = 1 ]; then
  python3 "$ROOT/bench/realtime/power_changes.py" "$RUN" "$ROUNDS" "$VC"
fi
printf 'plugin after the changes: threads %s, VmRSS %s KiB, RssAnon %s KiB; sessions %s, event collectors %s\n' \
  "$(status Threads)" "$(status VmRSS)" "$(status RssAnon)" "$(sim_get sessions)" "$(sim_get event-collectors)"

kill "$PID"
for _ in $(seq 1 300); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$PID" 2>/dev/null; then echo "the plugin did not stop within 30 s"; fi
printf 'left on the simulator after the plugin stopped: sessions %s, event collectors %s\n' \
  "$(sim_get sessions)" "$(sim_get event-collectors)"
printf 'ERROR entries in the plugin log: %d\n' "$(grep -c ' ERROR ' plugin.log || true)"
