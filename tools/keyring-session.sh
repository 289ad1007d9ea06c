#!/bin/bash
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring Secret Service,
# as headless tests need it.
#   usage: tools/keyring-session.sh COMMAND [ARG...]
# "Failed to set fd limit" on standard error is harmless.
set -eu
if [ -z "${IN_PRIVATE_BUS:-}" ]; then
  D=$(mktemp -d /tmp/tessaly-keyring.XXXXXX); trap 'rm -rf "$D"' EXIT
  mkdir -m 700 "$D/run"
  env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
      HOME="$D" XDG_RUNTIME_DIR="$D/run" XDG_DATA_HOME="$D/.local/share" IN_PRIVATE_BUS=1 \
      dbus-run-session -- "$0" "$@"
  exit $?
fi
printf '%s' 'session-unlock' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
exec "$@"
