# Shell helper of the measuring scripts (sourced, not run): one simulated vCenter whose ESXi
# hosts are told apart by their VMkernel addresses, as at real sites.
#
#   start_vcenter BUILD HOSTS VMS [extra launcher flags...]
#
# Run in the run's directory. Each host gets its own loopback address 127.0.0.N on the
# simulator's port (every 127.x.y.z address is local on Linux), so the plugin reaches every host
# (version check, health probe) at an address of its own and finds it among the vCenter's host
# systems; the simulator listens on every address of its port with a certificate naming them
# all. Sets VC (127.0.0.1:PORT), SIM (the launcher's process id) and SSL_CERT_FILE, and writes
# hosts.json, the host list of the agent-core simulator (user admin, password bench-pass, every
# host behind the vCenter).
start_vcenter() {
  local build=$1 hosts=$2 vms=$3
  shift 3
  local port="" p i ips=() sans="DNS:localhost,IP:127.0.0.1"
  for _ in $(seq 1 20); do
    p=$((20000 + RANDOM % 30000))
    ss -Htln "sport = :$p" | grep -q . || { port=$p; break; }
  done
  [ -n "$port" ] || { echo "no free port"; return 1; }
  VC=127.0.0.1:$port
  for i in $(seq 2 $((hosts + 1))); do
    ips+=("127.0.0.$i:$port")
    sans+=",IP:127.0.0.$i"
  done
  mkdir -p tls
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=vsphere-sim \
    -addext "subjectAltName=$sans" -keyout tls/key.pem -out tls/cert.pem 2>/dev/null
  "$build/tools/vsphere-sim/vsphere-sim" --model vcenter --hosts "$hosts" --clusters 0 --vms "$vms" \
    --listen "0.0.0.0:$port" --tls-dir tls --host-ips "$(IFS=,; echo "${ips[*]}")" \
    --username admin --password bench-pass --cert-out vc.pem --url-out vc.url --hosts-out hosts-sim.json "$@" \
    >sim.out 2>sim.err &
  SIM=$!
  for _ in $(seq 1 300); do [ -s hosts-sim.json ] && break; sleep 0.1; done
  [ -s hosts-sim.json ] || { echo "simulator did not start"; cat sim.err; return 1; }
  export SSL_CERT_FILE="$PWD/vc.pem"
  [ "$(jq length hosts-sim.json)" -eq "$hosts" ] || { echo "simulator lists $(jq length hosts-sim.json) hosts"; return 1; }
  jq --arg vc "$VC" '[ to_entries[] | {regID: ("r" + (.key|tostring)), address: .value.ip, username: "admin",
     password: "bench-pass", uuid: .value.uuid, guid: ("g" + (.key|tostring)), targetIPs: [], vcenterIP: $vc,
     KeyName: .value.name} ]' hosts-sim.json >hosts.json
}

# The simulator's own endpoints (/vmwp/...); each query is a connection of its own.
sim_get() { curl -sf --cacert vc.pem "https://$VC/vmwp/$1"; }
