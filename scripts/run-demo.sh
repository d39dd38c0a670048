#!/usr/bin/env bash
# The plugin's main job, live, against local simulators:
#   * a vSphere simulator playing a vCenter server with three ESXi hosts and their virtual
#     machines, and a second one playing a directly reached ESXi host;
#   * the agent-core simulator on the plugin's pipes, serving the host list (through its web
#     function and decipher channel) and recording every message it receives;
#   * the plugin itself, with a short heartbeat interval.
# It prints what the core receives (heartbeats with their counters, registrations, ...) until
# Ctrl+C, which shuts the plugin down through its shutdown request and stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUN="$ROOT/demo-run"

bash scripts/install-deps.sh
echo "building (the first build takes a few minutes) ..."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target vmware_agent_plugin agent-core-sim vsphere_sim >/dev/null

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

"$SIM" --model vcenter --hosts 3 --clusters 0 --vms 2 --username "$VC_USER" --password "$VC_PASS" \
  --cert-out vcenter.pem --url-out vcenter.url --hosts-out vcenter-hosts.json >vcenter.out 2>vcenter.err &
pids+=($!)
"$SIM" --model esx --username "$ESX_USER" --password "$ESX_PASS" \
  --cert-out esx.pem --url-out esx.url --hosts-out esx-hosts.json >esx.out 2>esx.err &
pids+=($!)
for f in vcenter-hosts.json esx-hosts.json; do
  for _ in $(seq 1 100); do [ -s "$f" ] && break; sleep 0.1; done
  [ -s "$f" ] || { echo "the vSphere simulator did not start (see $RUN/*.err)"; exit 1; }
done
VC=$(sed 's#https://##; s#/sdk##' vcenter.url)
ESX=$(sed 's#https://##; s#/sdk##' esx.url)
# The plugin verifies certificates: trust the simulators' own.
cat vcenter.pem esx.pem > trusted.pem
export SSL_CERT_FILE="$RUN/trusted.pem"

# The data center's host list: the direct ESXi host, and every host of the vCenter (reached
# through the vCenter; their health is probed at the vCenter's address here, as the simulated
# hosts have no endpoint of their own).
jq -n --arg esx "$ESX" --arg eu "$ESX_USER" --arg ep "$ESX_PASS" --arg vc "$VC" --arg vu "$VC_USER" --arg vp "$VC_PASS" \
  --slurpfile e esx-hosts.json --slurpfile v vcenter-hosts.json '
  [ ($e[0][] | {regID: "reg-esx-1", address: $esx, username: $eu, password: $ep, uuid: .uuid, guid: "guid-esx-1",
               targetIPs: [], vcenterIP: "", KeyName: ("esx " + .name)}) ]
  + [ $v[0] | to_entries[] | {regID: "", address: $vc, username: $vu, password: $vp, uuid: .value.uuid,
               guid: ("guid-vc-" + (.key|tostring)), targetIPs: [], vcenterIP: $vc, KeyName: ("vcenter " + .value.name)} ]
  ' > hosts.json

cat > vmware_agent_plugin_cfg.json <<'CFG'
{
  "logLevel": "debug",
  "watchdog": { "pingInterval": "3s", "maxAttemptInterval": "20s" },
  "reconnectMaxInterval": "30s"
}
CFG

cat <<INTRO

 vCenter simulator : https://$VC/sdk  (3 ESXi hosts)
 ESXi simulator    : https://$ESX/sdk
 host list         : $RUN/hosts.json
 plugin log        : $RUN/vmware_agent_plugin.log

 Below, one line per message the agent core receives from the plugin:
   /vmware/webfunction, /handshake, /data  the plugin fetching and decrypting its host list
   /vmware/heartbeat host=... counter=N    a heartbeat (401 = the core does not know the host yet)
   /vmware/registration host=...           the plugin registering a host after a 401
 Try in another terminal:  VMWP_PIPE_DIR=$RUN/pipes $CORE send /vmware/hostsUpdate
 Ctrl+C stops everything.

INTRO

"$CORE" --hosts hosts.json --record record.jsonl --unknown-host-heartbeat-status 401 --verbose &
pids+=($!)
for _ in $(seq 1 50); do [ -S pipes/VmwareToCore ] && break; sleep 0.1; done

"$PLUGIN" "$RUN/vmware_agent_plugin_cfg.json" "$RUN/vmware_agent_plugin.log" >plugin.out 2>plugin.err &
plugin_pid=$!
code=0
wait "$plugin_pid" || code=$?
echo "the plugin ended (exit code $code); see $RUN/vmware_agent_plugin.log"
