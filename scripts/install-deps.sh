#!/usr/bin/env bash
# Installs the Debian packages that building, testing and the demo need, and any named on the
# command line (`make fuzz` asks for clang). Idempotent: does nothing when all are there.
set -euo pipefail

PACKAGES=(
  g++ cmake ninja-build make pkg-config
  libgtest-dev libgmock-dev googletest libbenchmark-dev libpugixml-dev
  libssl-dev libcurl4-openssl-dev libblkid-dev ca-certificates openssl python3
  iproute2 nftables e2fsprogs
  libicu-dev libsecret-1-dev gnome-keyring libsecret-tools dbus
  qt6-base-dev qt6-translations-l10n xvfb xauth fonts-wqy-microhei
  trayer dunst xdotool x11-utils
  libp11-kit-dev softhsm2 opensc
  openvpn iputils-ping
  "$@"
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get install -y -qq -o DPkg::Lock::Timeout=600 --no-install-recommends "${missing[@]}"
