#!/usr/bin/env bash
# The plugin's main job, live, against local simulators:
#   * a vSphere simulator playing a vCenter server with two ESXi hosts and their virtual
#     machines, and a second one playing a directly reached ESXi host;
#   * the agent-core simulator on the plugin's pipes, serving the host list (through its web
#     function and decipher channel) and recording every message it receives;
#   * the plugin itself, with a short heartbeat interval and short broadcast intervals.
# It prints what the core receives (heartbeats with their counters, registrations, host and
# vCenter information, performance, services, events, sensors, datastores) until Ctrl+C, which
# shuts the plugin down through its shutdown request and stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUN="$ROOT/demo-run"

bash scripts/install-deps.sh
echo "building (the first build takes a few minutes) ..."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# The build's progress on one line (a line per tenth of the way when the output is no terminal);
# its whole output is kept in build/demo-build.log and shown when it fails.
progress() {
  awk -v tty="$([ -t 1 ] && echo 1 || echo 0)" '
    match($0, /^\[[0-9]+\/[0-9]+\]/) {
      split(substr($0, 2, RLENGTH - 2), n, "/")
      pct = int(100 * n[1] / n[2])
      if (tty) { printf "\r  step %d of %d (%d%%)", n[1], n[2], pct; fflush() }
      else if (pct >= shown + 10 || n[1] == n[2]) { printf "  step %d of %d (%d%%)\n", n[1], n[2], pct; shown = pct - pct % 10 }
    }
    END { if (tty) printf "\n" }'
}
if ! cmake --build build --target vmware_agent_plugin agent-core-sim vsphere_sim 2>&1 | tee build/demo-build.log | progress; then
  tail -n 40 build/demo-build.log
  echo "the build failed (whole output: build/demo-build.log)"
  exit 1
fi

PLUGIN="$ROOT/build/bin/vmware_agent_plugin"
CORE="$ROOT/build/tools/agent-core-sim/agent-core-sim"
SIM="$ROOT/build/tools/vsphere-sim/vsphere-sim"

rm -rf "$RUN"
mkdir -p "$RUN/pipes"
cd "$RUN"
export VMWP_PIPE_DIR="$RUN/pipes"

pids=()
cleanup() {
  trap - INT TERM EXIT
  echo
  echo "stopping: asking the plugin to shut down ..."
  "$CORE" send --pipe '\\.\pipe\CoreToVmware' /vmware/shutdown >/dev/null 2>&1 || true
  for _ in $(seq 1 50); do
    kill -0 "$plugin_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill "$plugin_pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "stopped. Files of this run are in $RUN (plugin log: vmware_agent_plugin.log, core record: record.jsonl)"
}
trap cleanup INT TERM EXIT

VC_USER=administrator@vsphere.local VC_PASS='Demo#vCenter/2026'
ESX_USER=root ESX_PASS='Demo:esx%pass@1'

# Each simulated ESXi host has a management address of its own that reaches its simulator: the
# vCenter's hosts are 127.0.0.1:PORT and localhost:PORT (both names are in its certificate),
# the direct host is its simulator's own address. The plugin finds a host behind the vCenter by
# that address.
VC_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
"$SIM" --model vcenter --hosts 2 --clusters 0 --vms 2 --username "$VC_USER" --password "$VC_PASS" \
  --listen "127.0.0.1:$VC_PORT" --host-ips "127.0.0.1:$VC_PORT,localhost:$VC_PORT" \
  --cert-out vcenter.pem --url-out vcenter.url --hosts-out vcenter-hosts.json >vcenter.out 2>vcenter.err &
pids+=($!)
"$SIM" --model esx --username "$ESX_USER" --password "$ESX_PASS" --host-ips self --guest-ops \
  --cert-out esx.pem --url-out esx.url --hosts-out esx-hosts.json --vms-out esx-vms.json >esx.out 2>esx.err &
pids+=($!)
for f in vcenter-hosts.json esx-hosts.json; do
  for _ in $(seq 1 100); do [ -s "$f" ] && break; sleep 0.1; done
  [ -s "$f" ] || { echo "the vSphere simulator did not start (see $RUN/*.err)"; exit 1; }
done
VC=$(sed 's#https://##; s#/sdk##' vcenter.url)
ESX=$(sed 's#https://##; s#/sdk##' esx.url)
# A power action for the direct host's first machine, ready to send: the body is Base64 JSON.
ESX_UUID=$(jq -r '.[0].uuid' esx-hosts.json)
VM_UUID=$(jq -r '.[0].instanceUuid' esx-vms.json)
VM_NAME=$(jq -r '.[0].name' esx-vms.json)
action_body() {
  jq -cn --arg h "$ESX_UUID" --arg ip "$ESX" --arg vm "$VM_UUID" --arg n "$VM_NAME" --arg a "$1" \
    '{uuid: $h, ipAddress: $ip, hostType: "ESXi", actionType: $a, instanceId: $vm, guestName: $n, createdBy: "demo"}' \
    | base64 -w0
}
STOP_BODY=$(action_body STOP-VM)
START_BODY=$(action_body START-VM)

# The plugin verifies certificates: trust the simulators' own.
cat vcenter.pem esx.pem > trusted.pem
export SSL_CERT_FILE="$RUN/trusted.pem"

# The data center's host list: the direct ESXi host, and every host of the vCenter at its own
# address, reached through the vCenter.
jq -n --arg esx "$ESX" --arg eu "$ESX_USER" --arg ep "$ESX_PASS" --arg vc "$VC" --arg vu "$VC_USER" --arg vp "$VC_PASS" \
  --slurpfile e esx-hosts.json --slurpfile v vcenter-hosts.json '
  [ ($e[0][] | {regID: "reg-esx-1", address: $esx, username: $eu, password: $ep, uuid: .uuid, guid: "guid-esx-1",
               targetIPs: [], vcenterIP: "", KeyName: ("esx " + .name)}) ]
  + [ $v[0] | to_entries[] | {regID: "", address: .value.ip, username: $vu, password: $vp, uuid: .value.uuid,
               guid: ("guid-vc-" + (.key|tostring)), targetIPs: [], vcenterIP: $vc, KeyName: ("vcenter " + .value.name)} ]
  ' > hosts.json

# Broadcasts every 10 to 20 seconds; unchanged services, datastores and host information are
# held back for a minute.
# (The end-to-end test of the Check command runs with this same file.)
cp "$ROOT/scripts/demo-config.json" vmware_agent_plugin_cfg.json

cat <<INTRO

 vCenter simulator : https://$VC/sdk  (2 ESXi hosts)
 ESXi simulator    : https://$ESX/sdk
 host list         : $RUN/hosts.json
 plugin log        : $RUN/vmware_agent_plugin.log

 Below, one line per message the agent core receives from the plugin (hosts by the first
 part of their id):
   /vmware/webfunction, /handshake, /data     the plugin fetching and decrypting its host list
   /vmware/heartbeat /heartbeat host=... counter=N
                                              a heartbeat (401 = the core does not know the host yet)
   /vmware/registration host=...              the plugin registering a host after a 401
   /vmware/data VMWarePerformance /performance host=...
                                              monitoring data: group type, broker path, host
                                              (services and datastores only when changed, or
                                              once a minute)
   /vmware/data host information host=...     a host's host/guest tree (when changed)
   /vmware/data vCenter information vcenter-host=...
                                              the vCenter behind a host
   /vmware/data HandlePowerAction /action host=... SUCCESS (or FAIL: reason)
                                              the outcome of a power action
 Try in another terminal:
   VMWP_PIPE_DIR=$RUN/pipes $CORE send /vmware/metrics/services     (204, then the data)
   VMWP_PIPE_DIR=$RUN/pipes $CORE send /vmware/hostsUpdate
   power $VM_NAME of the direct host off, then on again (204, then SUCCESS; a second STOP-VM: FAIL):
   VMWP_PIPE_DIR=$RUN/pipes $CORE send /vmware/action $STOP_BODY
   VMWP_PIPE_DIR=$RUN/pipes $CORE send /vmware/action $START_BODY
   a one-shot check of every host (what each loop would send, or why not; exit code 0: all good):
   SSL_CERT_FILE=$RUN/trusted.pem $PLUGIN Check $RUN/vmware_agent_plugin_cfg.json $RUN/hosts.json
 Ctrl+C stops everything.

INTRO

"$CORE" --hosts hosts.json --record record.jsonl --unknown-host-heartbeat-status 401 >core.out 2>core.err &
pids+=($!)
for _ in $(seq 1 50); do [ -S pipes/VmwareToCore ] && break; sleep 0.1; done

# One short line per recorded message.
touch record.jsonl
tail -n +1 -F record.jsonl 2>/dev/null | jq -r --unbuffered '
  def h($k): ((.headers[$k] // [""])[0]);
  def short: .[0:8];
  (h("Zelbarine-Plugin-Task-Body") | (try fromjson catch null)) as $b
  | [ (.time[11:23]), .path,
      (if ($b | type) == "object" and ($b.monitoringGroupType // "") != "" then $b.monitoringGroupType
       elif ($b | type) == "object" and ($b.ActionStatus // "") != "" then "HandlePowerAction"
       elif ($b | type) == "array" and ($b[0].hosts? != null) then "host information"
       elif h("Zelbarine-Vcenter-Id") != "" then "vCenter information"
       else "" end),
      (h("Zelbarine-Plugin-Broker-Path") | select(. != "/vmware")),
      (if h("Zelbarine-Esxi-Host-Id") != "" then "host=" + (h("Zelbarine-Esxi-Host-Id") | short)
       elif h("Zelbarine-Vcenter-Id") != "" then "vcenter-host=" + (h("Zelbarine-Vcenter-Id") | short)
       else "" end),
      (if ($b | type) == "object" and ($b.ActionStatus // "") != "" then $b.ActionStatus + (if $b.Reason then ": " + $b.Reason else "" end) else "" end),
      (if h("Zelbarine-Platform-Heartbeat-Counter") != "" then "counter=" + h("Zelbarine-Platform-Heartbeat-Counter") else "" end),
      (if h("Zelbarine-Communication-Method") == "DELETE" then "method=DELETE" else "" end),
      "-> \(.status)" ]
  | map(select(. != "")) | join(" ")' &
pids+=($!)

"$PLUGIN" "$RUN/vmware_agent_plugin_cfg.json" "$RUN/vmware_agent_plugin.log" >plugin.out 2>plugin.err &
plugin_pid=$!
code=0
wait "$plugin_pid" || code=$?
echo "the plugin ended (exit code $code); see $RUN/vmware_agent_plugin.log"
