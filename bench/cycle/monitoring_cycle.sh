#!/usr/bin/env bash
# Measured run of the monitoring cycle: the plugin binary managing every host of one simulated
# vCenter (default 50 ESXi hosts, 2 machines each), the agent-core simulator on its pipes, the
# five monitoring loops (performance, services, datastores, sensors, events) all at one short
# period and nothing else scheduled. One run reports:
#
#   - CPU: utime + stime of the plugin and of the vSphere simulator (/proc/PID/stat) over the
#     same window (from the end of the first full performance cycle to the end of the run), and
#     their ratio;
#   - TLS handshakes per cycle: the simulator counts every completed server-side handshake
#     (GET /vmwp/handshakes, a hook on its TLS configuration), so short-lived connections are
#     counted too; a cycle is one performance broadcast to every host (the record of the core
#     simulator holds one performance message per host per cycle);
#   - requests: what the simulator served in the same window, by SOAP method (GET /vmwp/requests),
#     per cycle and per host per cycle;
#   - memory: the plugin's VmRSS (/proc/PID/status) after CYCLES_EARLY performance cycles and
#     at the end of the run, and their ratio; its private part (RssAnon) and its threads; and
#     glibc's malloc statistics at the end (malloc_info: heap taken, in use, free but held);
#   - with BIG_ANSWER_MB (env) set: one answer of that size (a property retrieval answered with a
#     gzip body that inflates to it, the simulator's fault route) after CYCLES_EARLY cycles, and
#     the plugin's VmRSS before it, at its peak, at the end of the cycle the answer came in, and
#     at the end of the next cycle (one whole cycle after the answer);
#   - what is open on the simulator at the end (sessions, views, event collectors), while the
#     plugin runs and after it stopped.
#
#   bench/cycle/monitoring_cycle.sh [BUILD_DIR] [HOSTS] [PERIOD] [RUN_SECONDS] [CYCLES_EARLY]
#   defaults:                        build      50      2s       180           10
#
# The run stops at RUN_SECONDS after the first full cycle, or earlier once CYCLES_LATE (env,
# default 200) cycles are done. LOOPS (env) names the loops to run instead of the five ("all":
# every broadcaster), PING (env, default 1h) the heartbeat ping interval, and REALTIME=1 turns the
# real-time event listeners on; with a short PING the run also reports each host's longest pause
# between two accepted heartbeats. PLUGIN and CORE_SIM (env) name other binaries than the build's;
# KEEP=1 keeps the run's directory (logs, record). Not a test: run it by hand on a quiet machine.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "${1:-$ROOT/build}" && pwd)
HOSTS=${2:-50}
PERIOD=${3:-2s}
RUN_SECONDS=${4:-180}
CYCLES_EARLY=${5:-10}
CYCLES_LATE=${CYCLES_LATE:-200}
VMS=${VMS:-2}
PING=${PING:-1h}
REALTIME=${REALTIME:-0}
LOOPS=${LOOPS:-performance services datastores sensors events}
[ "$LOOPS" = all ] && LOOPS="hostsInfo vcenterInfo performance services datastores sensors events asset systemstate
  hostsInventory relations hostsPerformance genericperformancecounterinfo"
LOOPS=$(echo $LOOPS)  # one blank between names: the configuration is built by splitting on it
PLUGIN=${PLUGIN:-$BUILD/bin/vmware_agent_plugin}
CORE_SIM=${CORE_SIM:-$BUILD/tools/agent-core-sim/agent-core-sim}
. "$ROOT/bench/proc_stats.sh"
. "$ROOT/bench/sim_vcenter.sh"
RUN=$(mktemp -d /tmp/vmwp-cycle-XXXXXX)
cleanup() {
  local pids
  # The plugin first, so that it logs its sessions out while its peers still answer.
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

# --serialize-collector-teardown keeps the simulator's library out of a lock-order deadlock
# (an event posted by a Login or Logout while an event collector is destroyed), which five loops
# logging in and out against one server reach within minutes.
start_vcenter "$BUILD" "$HOSTS" "$VMS" --serialize-collector-teardown
jq -n --arg p "$PERIOD" --arg ping "$PING" --argjson rt "$([ "$REALTIME" = 1 ] && echo true || echo false)" \
  --arg loops "$LOOPS" '{
  logLevel: "info",
  watchdog: {pingInterval: $ping, maxAttemptInterval: "10s"},
  reconnectMaxInterval: "10s",
  enableRealTimeEvent: $rt,
  broadcastInterval: ($loops | split(" ") | map(select(. != "")) | map({(.): $p}) | add),
  brokerPath: {performance: "/performance", service: "/service", event: "/event", datastore: "/datastore",
               sensor: "/sensor"}
}' >vmware_agent_plugin_cfg.json
"$CORE_SIM" --hosts hosts.json --record record.jsonl >core.out 2>&1 &
for _ in $(seq 1 100); do [ -S pipes/VmwareToCore ] && break; sleep 0.1; done

# The simulator's own endpoints. Each query comes over a new connection, a handshake the
# simulator counts before it answers: HS is the count without the queries of this script.
OWN=0 HS=0
handshakes() { OWN=$((OWN + 1)); HS=$(($(sim_get handshakes | awk '{print $1}') - OWN)); }

handshakes; h_start=$HS
started=$(date +%s.%N)
"$PLUGIN" "$RUN/vmware_agent_plugin_cfg.json" plugin.log >plugin.out 2>&1 &
PID=$!
tick=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { proc_kib "$PID" VmRSS; }
# Completed performance cycles: performance messages the core received, per host.
perf_msgs() { [ -f record.jsonl ] || { echo 0; return; }; grep -c 'VMWarePerformance' record.jsonl || true; }
cycles() { echo $(($(perf_msgs) / HOSTS)); }
alive() { kill -0 "$PID" 2>/dev/null || { echo "plugin ended"; tail -20 plugin.log; exit 1; }; }

wait_cycles() {
  while [ "$(cycles)" -lt "$1" ]; do alive; sleep 0.5; done
}
wait_cycles 1
t0=$(date +%s.%N); c0=$(cpu "$PID"); s0=$(cpu "$SIM"); handshakes; h0=$HS; n0=$(perf_msgs)
sim_get requests >requests-start.txt
printf 'hosts=%d vms/host=%d period=%s: first performance cycle complete after %.1f s; %d handshakes so far\n' \
  "$HOSTS" "$VMS" "$PERIOD" "$(echo "$t0 - $started" | bc)" "$((h0 - h_start))"

wait_cycles "$CYCLES_EARLY"
r_early=$(rss); n_early=$(cycles)
printf 'after %d cycles: plugin %s\n' "$n_early" "$(proc_memory "$PID")"

if [ "${BIG_ANSWER_MB:-0}" -gt 0 ]; then
  r_pre=$(rss)
  curl -sf --cacert vc.pem -X POST -d "{\"method\":\"RetrievePropertiesEx\",\"action\":\"gzip-bomb\",\"mb\":$BIG_ANSWER_MB,\"count\":1}" \
    "https://$VC/vmwp/faults" >/dev/null
  OWN=$((OWN + 1))
  until [ "$(sim_get faults | jq '[.[]? | .applied] | add // 0')" -ge 1 ]; do alive; sleep 0.2; OWN=$((OWN + 1)); done
  OWN=$((OWN + 1))
  n_big=$(cycles)
  wait_cycles $((n_big + 1)); r_post1=$(rss)
  wait_cycles $((n_big + 2)); r_post2=$(rss)
  printf 'a %d MiB answer in cycle %d: VmRSS %d KiB before, peak %d KiB, %d KiB at the end of its cycle, %d KiB one cycle after (ratio %.3f)\n' \
    "$BIG_ANSWER_MB" "$((n_big + 1))" "$r_pre" "$(proc_kib "$PID" VmHWM)" "$r_post1" "$r_post2" "$(echo "$r_post2 / $r_pre" | bc -l)"
  curl -sf --cacert vc.pem -X DELETE "https://$VC/vmwp/faults" >/dev/null
  OWN=$((OWN + 1))
fi

deadline=$(echo "$t0 + $RUN_SECONDS" | bc)
# One line per completed performance cycle: the trend of memory, handshakes and CPU.
last=$n_early
while [ "$(echo "$(date +%s.%N) < $deadline" | bc)" -eq 1 ] && [ "$last" -lt "$CYCLES_LATE" ]; do
  alive
  sleep 1
  n=$(cycles)
  if [ "$n" -gt "$last" ]; then
    last=$n
    handshakes
    printf '  cycle %3d at %6.1f s: VmRSS %d KiB, handshakes %d, CPU plugin %.2f s simulator %.2f s\n' "$n" \
      "$(echo "$(date +%s.%N) - $started" | bc)" "$(rss)" "$((HS - h_start))" \
      "$(echo "$(cpu "$PID") / $tick" | bc -l)" "$(echo "$(cpu "$SIM") / $tick" | bc -l)"
  fi
done
t1=$(date +%s.%N); c1=$(cpu "$PID"); s1=$(cpu "$SIM"); handshakes; h1=$HS; n1=$(perf_msgs)
sim_get requests >requests-end.txt
r_late=$(rss); n_late=$(cycles)

window=$(echo "$t1 - $t0" | bc)
pc=$(echo "($c1 - $c0) / $tick" | bc -l)
sc=$(echo "($s1 - $s0) / $tick" | bc -l)
dc=$(echo "($n1 - $n0) / $HOSTS" | bc -l)
dh=$((h1 - h0))
printf 'window %.1f s, %.1f performance cycles\n' "$window" "$dc"
printf 'CPU: plugin %.2f s, simulator %.2f s, plugin/simulator %.3f\n' "$pc" "$sc" "$(echo "$pc / $sc" | bc -l)"
printf 'TLS handshakes: %d in the window, %.2f per cycle, %.3f per host per cycle\n' "$dh" \
  "$(echo "$dh / $dc" | bc -l)" "$(echo "$dh / $dc / $HOSTS" | bc -l)"
# Requests the simulator served in the window, by SOAP method (or HTTP method and path), per cycle
# and per host per cycle (the script's own queries of /vmwp are left out).
printf 'requests served in the window (per cycle, per host per cycle):\n'
awk -v dc="$dc" -v hosts="$HOSTS" 'NR == FNR { k = $0; sub(/ [0-9]+$/, "", k); start[k] = $NF; next }
  $NF !~ /^[0-9]+$/ || $0 ~ /\/vmwp\// { next }
  { name = $0; sub(/ [0-9]+$/, "", name); n = $NF - start[name]; total += n
    if (n > 0) printf "  %-34s %9.1f %7.2f\n", name, n / dc, n / dc / hosts }
  END { printf "  %-34s %9.1f %7.2f\n", "all", total / dc, total / dc / hosts }' requests-start.txt requests-end.txt
printf 'VmRSS: %d KiB after %d cycles, %d KiB after %d cycles, ratio %.3f\n' "$r_early" "$n_early" "$r_late" \
  "$n_late" "$(echo "$r_late / $r_early" | bc -l)"
printf 'at the end: %s\n' "$(proc_memory "$PID")"
malloc_stats "$PID" "$RUN/malloc-info.xml"
printf 'broadcasts started per loop (plugin log):'
for n in $LOOPS; do
  printf ' %s=%d' "$n" "$(grep -c "for ${n}\b" plugin.log || true)"
done
printf '\n'
if [ "$PING" != 1h ]; then
  # Each host's longest pause between two heartbeats the core accepted, from the first to the last.
  python3 - "$HOSTS" <<'PY'
import datetime, json, sys
beats = {}
for line in open("record.jsonl"):
    try:
        m = json.loads(line)
    except ValueError:
        continue
    if m.get("path") != "/vmware/heartbeat" or m.get("status") != 200:
        continue
    t = m["time"]
    frac = t[19:-1] if t.endswith("Z") else ""
    at = datetime.datetime.strptime(t[:19], "%Y-%m-%dT%H:%M:%S").timestamp() + (float("0" + frac) if frac else 0)
    beats.setdefault(m["headers"]["Zelbarine-Esxi-Host-Id"][0], []).append(at)
gaps = sorted(max((b - a for a, b in zip(ts, ts[1:])), default=0) for ts in beats.values())
if gaps:
    print("heartbeats: %d of %s hosts; longest pause per host: median %.2f s, max %.2f s; %d heartbeats"
          % (len(beats), sys.argv[1], gaps[len(gaps) // 2], gaps[-1], sum(len(t) for t in beats.values())))
else:
    print("heartbeats: none accepted")
PY
fi
printf 'open on the simulator while the plugin runs: sessions %s, views %s, event collectors %s\n' \
  "$(sim_get sessions)" "$(sim_get views)" "$(sim_get event-collectors)"
# Stopped as the core stops it (SIGTERM): every session it opened is logged out and every view
# and event collector destroyed, the long-lived ones included.
kill "$PID"
for _ in $(seq 1 300); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$PID" 2>/dev/null; then echo "the plugin did not stop within 30 s"; fi
printf 'left on the simulator after the plugin stopped: sessions %s, views %s, event collectors %s\n' \
  "$(sim_get sessions)" "$(sim_get views)" "$(sim_get event-collectors)"
printf 'ERROR entries in the plugin log: %d\n' "$(grep -c ' ERROR ' plugin.log || true)"
