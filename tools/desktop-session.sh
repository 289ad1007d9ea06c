#!/bin/bash
# Runs a command on an X desktop of its own (Xvfb) with a D-Bus session of its own, and
#   tray           a system tray host (trayer), or
#   notifications  no tray host, but a notification daemon (dunst).
# The command learns which through TESSALY_DESKTOP_SESSION. Everything runs in namespaces of its
# own: a PID namespace, so what the command leaves running ends with it, whatever way it ends; and
# its own network namespace and X socket directory, with no X lock files (they name PIDs, which mean
# nothing across PID namespaces), so its X server and bus neither meet nor disturb another desktop
# on this machine. The rest of /tmp stays as it is: the command may live there.
#   usage: tools/desktop-session.sh tray|notifications COMMAND [ARG...]
set -euo pipefail

mode=${1:-}
case "$mode" in
  tray | notifications) shift ;;
  *) echo "usage: $0 tray|notifications COMMAND [ARG...]" >&2; exit 2 ;;
esac
[ $# -gt 0 ] || { echo "usage: $0 tray|notifications COMMAND [ARG...]" >&2; exit 2; }

if [ -z "${TESSALY_DESKTOP_NS:-}" ]; then
  userns=()
  [ "$(id -u)" -eq 0 ] || userns=(--user --map-root-user)
  # --kill-child: should this script's parent give up on it, the namespace goes with it.
  exec env TESSALY_DESKTOP_NS=1 unshare "${userns[@]}" --pid --fork --kill-child --mount --net -- "$0" "$mode" "$@"
fi
[ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix
mount -t tmpfs -o mode=1777 tessaly-desktop /tmp/.X11-unix

work=$(mktemp -d /tmp/tessaly-desktop.XXXXXX)
chmod 700 "$work"
started=()

stop_all() {
  local pid i
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do kill -TERM "${started[i]}" 2>/dev/null || true; done
  # A polite end first; whatever stays is killed with the namespace.
  for pid in "${started[@]}"; do
    for ((i = 0; i < 100; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 143' TERM INT

# The display: Xvfb picks a free one and says which on a pipe.
mkfifo "$work/display"
Xvfb -displayfd 3 -nolock -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
started+=($!)
if ! read -r -t 60 display <"$work/display" || [ -z "$display" ]; then
  echo "desktop-session: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"

mkdir -m 700 "$work/run" "$work/home"
export XDG_RUNTIME_DIR="$work/run" HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config"
export XDG_DATA_HOME="$work/home/.local/share" XDG_CACHE_HOME="$work/home/.cache"
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# Waits up to 60 s for a condition (a command line); false when it never held.
wait_until() {
  local i
  for ((i = 0; i < 600; i++)); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  return 1
}

# Whether a name on the session bus has an owner (asking it directly would start another daemon).
has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" | grep -q 'boolean true'
}

mkfifo "$work/bus"
dbus-daemon --session --nofork --nopidfile --address="unix:path=$work/bus.socket" --print-address=3 \
  3>"$work/bus" 2>"$work/bus.log" &
started+=($!)
if ! read -r -t 60 DBUS_SESSION_BUS_ADDRESS <"$work/bus" || [ -z "$DBUS_SESSION_BUS_ADDRESS" ]; then
  echo "desktop-session: no session bus" >&2
  cat "$work/bus.log" >&2
  exit 1
fi
export DBUS_SESSION_BUS_ADDRESS

case "$mode" in
  tray)
    trayer --edge top --align right --widthtype pixel --width 240 --heighttype pixel --height 32 \
      --SetDockType false --SetPartialStrut false --expand false --transparent false \
      >"$work/tray.log" 2>&1 &
    started+=($!)
    # The tray host's panel, which holds the icons, is up once its window exists.
    export TESSALY_TRAY_HOST_WINDOW=panel
    if ! wait_until xwininfo -name "$TESSALY_TRAY_HOST_WINDOW"; then
      echo "desktop-session: the tray host did not start" >&2
      cat "$work/tray.log" >&2
      exit 1
    fi
    ;;
  notifications)
    dunst >"$work/notifications.log" 2>&1 &
    started+=($!)
    if ! wait_until has_owner org.freedesktop.Notifications; then
      echo "desktop-session: the notification daemon did not start" >&2
      cat "$work/notifications.log" >&2
      exit 1
    fi
    ;;
esac

export TESSALY_DESKTOP_SESSION="$mode"
status=0
"$@" || status=$?
exit "$status"
