#!/bin/bash
# Pictures of the desktop client under Xvfb, with Chinese text (fonts-wqy-microhei).
#   tools/screenshots.sh BUILD_DIR OUTPUT_DIR
set -euo pipefail
build="$(cd "$1" && pwd)"
mkdir -p "$2"
out="$(cd "$2" && pwd)"
if [ "$(id -u)" -eq 0 ] && [ -z "${TESSALY_SHOTS_NETNS:-}" ]; then
  exec env TESSALY_SHOTS_NETNS=1 unshare --net -- bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$build" "$out"
fi
runtime=$(mktemp -d /tmp/tessaly-shots.XXXXXX)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"
XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" \
  "$build/tests/tessaly_screenshots" "$out"
