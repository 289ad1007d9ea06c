#!/bin/bash
# Bulk TCP throughput through the tunnel, beside the same transfer over the bare veth pair in the
# same run. tessaly-cli logs in to the demo gateway with its tunnel side (OpenVPN servers in a
# network namespace of their own behind the veth pair, the test network behind them); then one
# sender pushes BYTES to the sink on port 9 of 198.51.100.1 (through the tunnel) and of 192.0.2.1
# (the servers' end of the veth, no tunnel) in 1 MiB writes, and waits until the sink has read
# everything. Each transfer prints its MB/s (MB = 10^6 bytes) and the CPU seconds (user + system,
# from /proc/PID/stat) that the client's OpenVPN, the gateway's OpenVPN and the sender spent during
# it; then the ratio. Once over UDP, once in TLS mode (TCP). As root in a network namespace of its
# own, like the demo; it leaves nothing running.
#   bench/tunnel_bench.sh [BUILD_DIR] [BYTES]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
bytes="${2:-200000000}"
if [ "$(id -u)" -ne 0 ]; then
  echo "tunnel bench: skipped, it needs root (a network namespace, a tun device, routes)"
  exit 0
fi
if [ -z "${TESSALY_BENCH_NETNS:-}" ]; then
  exec env TESSALY_BENCH_NETNS=1 unshare --net -- bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$build" "$bytes"
fi

work=$(mktemp -d /tmp/tessaly-tunnel-bench.XXXXXX)
gateway_pid=
cli_pid=
# The OpenVPN process whose command line holds each of these texts.
openvpn_with() {
  local p binary cmdline text
  binary=$(readlink -f "$(command -v openvpn)")
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$binary" ] || continue
    cmdline=$(tr '\0' ' ' < "$p/cmdline" 2>/dev/null) || continue
    for text in "$@"; do
      [[ "$cmdline" == *"$text"* ]] || continue 2
    done
    echo "${p#/proc/}"
    return
  done
}
stop_run() {
  set +e
  if [ -n "$cli_pid" ]; then
    kill -TERM "$cli_pid" 2>/dev/null && wait "$cli_pid" 2>/dev/null
    cli_pid=
  fi
  local left
  left=$([ -n "${TESSALY_HOME:-}" ] && package_processes)
  [ -n "$left" ] && kill $left 2>/dev/null
  if [ -n "$gateway_pid" ]; then
    kill "$gateway_pid" 2>/dev/null && wait "$gateway_pid" 2>/dev/null
    gateway_pid=
  fi
  set -e
}
trap 'stop_run; rm -rf "$work"' EXIT
source "$root/tools/demo-gateway.sh"

for mode in udp tcp; do
  run="$work/$mode"
  mkdir -p "$run"
  export TESSALY_HOME="$run/home" TESSALY_CLIENT_ROOT="$run/client"
  mkdir -p "$TESSALY_HOME" "$TESSALY_CLIENT_ROOT/config"
  start_demo_gateway "$run" "$build" --tunnel $([ "$mode" = udp ] && echo --udp)
  printf 'pw\n' | "$build/bin/tessaly-cli" connect --gateway "localhost:$port" --user demo --password-stdin \
    --servercert "sha256:$fingerprint" >"$run/cli.out" 2>&1 &
  cli_pid=$!
  log="$TESSALY_HOME/sslvpn-package/log/client.log"
  for _ in $(seq 300); do
    grep -qa ' Initialization Completed!$' "$log" 2>/dev/null && break
    kill -0 "$cli_pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -qa ' Initialization Completed!$' "$log" 2>/dev/null; then
    echo "tunnel bench ($mode): the tunnel did not come up" >&2
    cat "$run/cli.out" "$log" >&2 2>/dev/null || true
    exit 1
  fi
  client=$(openvpn_with "--cd $TESSALY_HOME/sslvpn-package/config ")
  server=$(openvpn_with "--cd $run/gateway/tunnel " "--config $mode.conf")
  if [ -z "$client" ] || [ -z "$server" ]; then
    echo "tunnel bench ($mode): cannot find the OpenVPN processes (client '${client}', server '${server}')" >&2
    exit 1
  fi

  python3 - "$bytes" "$client" "$server" "$mode" <<'PY'
import os, socket, sys, time

total, client, server, mode = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
tick = os.sysconf("SC_CLK_TCK")

def cpu(pid):
    """User + system seconds of a process, from /proc/PID/stat."""
    with open("/proc/%s/stat" % pid) as f:
        fields = f.read().rpartition(")")[2].split()
    return (int(fields[11]) + int(fields[12])) / tick

def transfer(host):
    """`total` bytes to host:9 in 1 MiB writes, until the sink has read them all."""
    block = b"\0" * (1 << 20)
    before = {"client": cpu(client), "server": cpu(server), "sender": cpu("self")}
    start = time.monotonic()
    s = socket.create_connection((host, 9), timeout=60)
    left = total
    while left:
        n = min(left, len(block))
        s.sendall(block[:n] if n < len(block) else block)
        left -= n
    s.shutdown(socket.SHUT_WR)
    while s.recv(4096):  # the sink closes once it has read everything
        pass
    s.close()
    took = time.monotonic() - start
    used = {"client": cpu(client) - before["client"], "server": cpu(server) - before["server"],
            "sender": cpu("self") - before["sender"]}
    return total / took / 1e6, took, used

label = {"udp": "UDP", "tcp": "TCP (TLS mode)"}[mode]
results = {}
for name, host in (("through the tunnel", "198.51.100.1"), ("over the bare veth", "192.0.2.1")):
    rate, took, used = transfer(host)
    results[name] = rate
    print("tunnel bench, %s: %d MB to %s:9 %s: %6.2f s, %8.1f MB/s; CPU s: client OpenVPN %.2f, "
          "gateway OpenVPN %.2f, sender %.2f"
          % (label, total // 1000000, host, name, took, rate, used["client"], used["server"], used["sender"]),
          flush=True)
print("tunnel bench, %s: through the tunnel / over the bare veth = %.3f"
      % (label, results["through the tunnel"] / results["over the bare veth"]), flush=True)
PY
  stop_run
done
