#!/usr/bin/env bash
# Builds the plugin and runs it with a sample configuration until Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target vmware_agent_plugin
RUN="$ROOT/demo-run"
mkdir -p "$RUN"
cat > "$RUN/vmware_agent_plugin_cfg.json" <<'CFG'
{
  "logLevel": "debug",
  "watchdog": { "pingInterval": "3s", "maxAttemptInterval": "10s" }
}
CFG
echo "plugin log: $RUN/vmware_agent_plugin.log   (Ctrl+C stops the plugin)"
exec "$ROOT/build/bin/vmware_agent_plugin" "$RUN/vmware_agent_plugin_cfg.json" "$RUN/vmware_agent_plugin.log" \
     "$RUN/core-to-plugin.sock" "$RUN/plugin-to-core.sock"
