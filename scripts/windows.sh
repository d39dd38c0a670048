#!/usr/bin/env bash
# The Windows build and its tests under Wine, in one command:
#   * cross-compiles the plugin (vmware_agent_plugin.exe), the agent-core simulator
#     (agent-core-sim.exe) and the portable test programs with mingw-w64 into build-win/,
#     statically linked (no DLL beyond the system's);
#   * makes a Wine prefix inside the build directory once (later runs reuse it, warm);
#   * checks `vmware_agent_plugin.exe Version`, runs the Windows test programs through ctest
#     (Wine runs each .exe), then an end-to-end run: the Windows plugin and the Windows agent-core
#     simulator over named pipes against the Linux vSphere simulator on 127.0.0.1, first with
#     certificate verification on (the simulator's untrusted certificate must be refused with a
#     clear error and no heartbeat go out), then with verification off until each host has three
#     accepted heartbeats, then a shutdown request that must end the plugin with exit code 0.
# SKIP_WINDOWS=1 skips all of it. VMWP_WIN_BUILD names another build directory;
# VMWP_VSPHERE_SIM_PREBUILT=/path/to/vsphere-sim reuses a simulator built by a Linux build.
# VMWP_WIN_PHASE=build only builds (and makes the prefix); VMWP_WIN_PHASE=run only runs what an
# earlier build left (CI builds while other tests run).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

if [ "${SKIP_WINDOWS:-0}" = "1" ]; then
  echo "windows: skipped (SKIP_WINDOWS=1)"
  exit 0
fi

bash scripts/install-deps.sh >/dev/null
PHASE="${VMWP_WIN_PHASE:-all}"
B="${VMWP_WIN_BUILD:-$ROOT/build-win}"
case "$B" in /*) ;; *) B="$ROOT/$B" ;; esac

# Wine without a display, quiet, with its own prefix in the build directory.
export WINEPREFIX="$B/wineprefix" WINEDEBUG=-all DISPLAY= WINEDLLOVERRIDES="mscoree,mshtml="
WINE=$(command -v wine || command -v wine64 || echo /usr/lib/wine/wine64)

start=$(date +%s)
# The portable test programs (`ctest -L windows` in the build directory runs them).
TESTS=(runtime_test json_test config_test checksum_file_test logger_test protocol_test pipes_test
       agent_client_test plugin_server_test platform_test)
if [ "$PHASE" != run ]; then
  # No optimisation and no debugging information: this build is for testing under Wine on a small
  # machine, and the mingw compiler spends most of its time on optimisation passes and DWARF
  # sections (a release build for Windows sets CMAKE_BUILD_TYPE=Release alone).
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$B" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O0 -DCMAKE_C_FLAGS_RELEASE=-O0 \
    -DVMWP_BUILD_BENCH=OFF -DCMAKE_CROSSCOMPILING_EMULATOR="$WINE" \
    ${VMWP_VSPHERE_SIM_PREBUILT:+-DVMWP_VSPHERE_SIM_PREBUILT="$VMWP_VSPHERE_SIM_PREBUILT"} \
    "${launcher[@]}" >/dev/null
  cmake --build "$B" -j"${VMWP_JOBS:-2}" --target vmware_agent_plugin agent-core-sim vsphere_sim "${TESTS[@]}"
fi
built=$(date +%s)

# A warm prefix: made once (`wineboot -i`, several seconds), reused by every later run.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "windows: making the Wine prefix $WINEPREFIX"
  "$WINE" wineboot -i >/dev/null 2>&1 || true
  wineserver -w 2>/dev/null || true
fi
prefixed=$(date +%s)
if [ "$PHASE" = build ]; then
  echo "windows: build $((built - start)) s, prefix $((prefixed - built)) s"
  exit 0
fi

# One Wine server and its system processes for every run below, started with their output going
# nowhere. Otherwise each run starts a server that outlives it for a few seconds holding the run's
# output pipe, so ctest waits for it after every test, and a test that starts just as that server
# shuts down fails at once with no output.
wineserver -p </dev/null >/dev/null 2>&1 || true
"$WINE" cmd /c exit </dev/null >/dev/null 2>&1 || true
trap 'wineserver -k 2>/dev/null || true' EXIT

PLUGIN="$B/bin/vmware_agent_plugin.exe"
CORE="$B/tools/agent-core-sim/agent-core-sim.exe"
SIM="${VMWP_VSPHERE_SIM_PREBUILT:-$B/tools/vsphere-sim/vsphere-sim}"

echo "windows: vmware_agent_plugin.exe Version"
version=$("$WINE" "$PLUGIN" Version)
echo "$version"
echo "$version" | jq -e 'type == "object"' >/dev/null || { echo "windows: Version printed no JSON record"; exit 1; }

echo "windows: test programs under Wine"
(cd "$B" && ctest -L windows -R "^($(IFS='|'; echo "${TESTS[*]}"))\$" --output-on-failure --no-tests=error --timeout 300)
tested=$(date +%s)

# ---- end to end ----
RUN="$B/e2e-run"
rm -rf "$RUN"
mkdir -p "$RUN"
cd "$RUN"
pids=()
plugin_pid=""
finish() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ -n "$plugin_pid" ] && kill "$plugin_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  wineserver -k 2>/dev/null || true
}
trap finish EXIT

ESX_USER=root ESX_PASS='Win:e2e%pass@1'
"$SIM" --model esx --username "$ESX_USER" --password "$ESX_PASS" --host-ips self \
  --cert-out esx.pem --url-out esx.url --hosts-out esx-hosts.json >esx.out 2>esx.err &
pids+=($!)
for _ in $(seq 1 100); do [ -s esx-hosts.json ] && break; sleep 0.1; done
[ -s esx-hosts.json ] || { echo "windows e2e: the vSphere simulator did not start (see $RUN/esx.err)"; exit 1; }
ESX=$(sed 's#https://##; s#/sdk##' esx.url)
jq -n --arg esx "$ESX" --arg eu "$ESX_USER" --arg ep "$ESX_PASS" --slurpfile e esx-hosts.json '
  [ $e[0][] | {regID: "reg-esx-1", address: $esx, username: $eu, password: $ep, uuid: .uuid, guid: "guid-esx-1",
               targetIPs: [], vcenterIP: "", KeyName: ("esx " + .name)} ]' > hosts.json

"$WINE" "$CORE" --hosts hosts.json --record record.jsonl >core.out 2>core.err &
pids+=($!)
for _ in $(seq 1 100); do grep -q serving core.out 2>/dev/null && break; sleep 0.1; done
grep -q serving core.out || { echo "windows e2e: the agent-core simulator did not start"; cat core.err; exit 1; }

# Verification on (the default): the simulator's self-signed certificate is not in Wine's machine
# store, so the plugin refuses the server with a clear error and no heartbeat goes out.
cat > verify_cfg.json <<'CFG'
{ "logLevel": "debug", "enableRealTimeEvent": false, "watchdog": { "pingInterval": "2s", "maxAttemptInterval": "10s" } }
CFG
"$WINE" "$PLUGIN" verify_cfg.json verify.log >verify.out 2>verify.err &
plugin_pid=$!
refused=0
for _ in $(seq 1 600); do
  # Windows names a certificate it does not trust "certificate verification failed"; Wine reports
  # a failed secure channel.
  if grep -Eq "certificate verification failed|secure channel error" verify.log 2>/dev/null; then refused=1; break; fi
  kill -0 "$plugin_pid" 2>/dev/null || break
  sleep 0.1
done
kill "$plugin_pid" 2>/dev/null || true
wait "$plugin_pid" 2>/dev/null || true
plugin_pid=""
if [ "$refused" != 1 ]; then
  echo "windows e2e: with verification on, the untrusted certificate was not refused with a clear error; plugin log:"
  tail -n 40 verify.log 2>/dev/null || true
  exit 1
fi
if [ -s record.jsonl ] && [ "$(jq -s '[ .[] | select(.path == "/vmware/heartbeat" and .status == 200) ] | length' record.jsonl)" != 0 ]; then
  echo "windows e2e: a heartbeat went out although the server's certificate is not trusted"
  exit 1
fi
echo "windows e2e: verification on, the server is refused: $(grep -m1 -Eo '(certificate verification failed|secure channel error)[^"]*' verify.log)"

# With the switch, verification is off and the same server is accepted.
cat > vmware_agent_plugin_cfg.json <<'CFG'
{
  "logLevel": "debug",
  "allowUnverifiedHostCertificates": true,
  "enableRealTimeEvent": false,
  "watchdog": { "pingInterval": "2s", "maxAttemptInterval": "10s" }
}
CFG

"$WINE" "$PLUGIN" vmware_agent_plugin_cfg.json vmware_agent_plugin.log >plugin.out 2>plugin.err &
plugin_pid=$!

hosts=$(jq 'length' hosts.json)
accepted() {
  [ -s record.jsonl ] || { echo 0; return; }
  jq -s --argjson n "$hosts" '
    [ .[] | select(.path == "/vmware/heartbeat" and .status == 200) | .headers["Zelbarine-Esxi-Host-Id"][0] ]
    | group_by(.) | map(length) | if length < $n then 0 else min end' record.jsonl
}
ok=0
for _ in $(seq 1 600); do
  if [ "$(accepted)" -ge 3 ]; then ok=1; break; fi
  kill -0 "$plugin_pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$ok" != 1 ]; then
  echo "windows e2e: fewer than three accepted heartbeats per host; plugin log:"
  tail -n 40 vmware_agent_plugin.log 2>/dev/null || true
  cat plugin.err
  exit 1
fi
echo "windows e2e: host list fetched and deciphered, $(accepted)+ accepted heartbeats per host:"
jq -r 'select(.path == "/vmware/heartbeat") | "  \(.path) host=\(.headers["Zelbarine-Esxi-Host-Id"][0]) counter=\(.headers["Zelbarine-Platform-Heartbeat-Counter"][0]) -> \(.status)"' record.jsonl | head -n 6

"$WINE" "$CORE" send /vmware/shutdown >send.out 2>&1 || { echo "windows e2e: shutdown request failed"; cat send.out; exit 1; }
rc=0
wait "$plugin_pid" || rc=$?
plugin_pid=""
if [ "$rc" != 0 ]; then
  echo "windows e2e: the plugin ended with exit code $rc after the shutdown request"
  tail -n 20 vmware_agent_plugin.log || true
  exit 1
fi
done_at=$(date +%s)
echo "windows e2e: shutdown request answered ($(head -n1 send.out)); plugin exit code 0"
echo "windows: build $((built - start)) s, prefix $((prefixed - built)) s, tests $((tested - prefixed)) s, end to end $((done_at - tested)) s"
