#!/bin/bash
# The whole login road on loopback, from the login start to the tunnel program started: wall time
# of each run and the TLS handshakes it took (one per exchange: every exchange opens its own
# connection). Runs in a network namespace of its own as root, like the demo.
#   bench/road_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
if [ "$(id -u)" -eq 0 ] && [ -z "${TESSALY_BENCH_NETNS:-}" ]; then
  exec env TESSALY_BENCH_NETNS=1 unshare --net -- bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$build" "$runs"
fi
work=$(mktemp -d /tmp/tessaly-road-bench.XXXXXX)
gateway_pid=
trap '[ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null; rm -rf "$work"' EXIT
source "$root/tools/demo-gateway.sh"
# As root the gateway has its tunnel side, so the tunnel program each run starts is a real one.
start_demo_gateway "$work" "$build" $([ "$(id -u)" -eq 0 ] && echo --tunnel)

for run in $(seq "$runs"); do
  export TESSALY_HOME="$work/home$run" TESSALY_CLIENT_ROOT="$work/client$run"
  mkdir -p "$TESSALY_HOME" "$TESSALY_CLIENT_ROOT/config"
  # Each run has a fresh home, so each measures the same road, the package's installation included.
  before=0
  [ -f "$work/gateway/requests.jsonl" ] && before=$(wc -l < "$work/gateway/requests.jsonl")
  start=$(date +%s%N)
  printf 'pw\n' | "$build/bin/tessaly-cli" connect --gateway "localhost:$port" --user demo --password-stdin \
      --servercert "sha256:$fingerprint" --duration 0 2>/dev/null |
    while IFS= read -r line; do
      if [ "$line" = "balloon [SSL VPN客户端] SSL隧道客户端成功启动！" ]; then
        echo $(( ($(date +%s%N) - start) / 1000000 )) > "$work/took$run"
      fi
    done
  after=$(wc -l < "$work/gateway/requests.jsonl")
  road_requests=$(sed -n "$((before + 1)),\$p" "$work/gateway/requests.jsonl" | grep -vc 'oper=logout\|oper=getnoti\|type.cgi' || true)
  printf 'run %d: %s ms to the tunnel started, %d TLS handshakes on the road (%d with notices, keepalive and logout)\n' \
    "$run" "$(cat "$work/took$run" 2>/dev/null || echo '?')" "$road_requests" "$((after - before))"
done
