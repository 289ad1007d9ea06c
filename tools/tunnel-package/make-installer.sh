#!/bin/bash
# Builds the package's installer: one self-contained script that unpacks the package and registers
# it through tessaly-cli. The gateway serves it as "sslvpn.exe".
#   make-installer.sh OUTPUT VERSION PACKAGE_DIR
set -euo pipefail
out="$1" version="$2" package="$3"
{
  cat <<SCRIPT
#!/bin/bash
# Installer of the stand-in SSL VPN tunnel package, version $version.
set -euo pipefail
cli="\${TESSALY_CLI:-\$(command -v tessaly-cli || true)}"
[ -n "\$cli" ] && [ -x "\$cli" ] || { echo "sslvpn installer: tessaly-cli not found" >&2; exit 1; }
# The tunnel runs on OpenVPN 2.6 (Debian package openvpn).
if ! command -v openvpn >/dev/null && [ ! -x /usr/sbin/openvpn ]; then
  echo "sslvpn installer: OpenVPN is not installed (Debian package openvpn)" >&2
  exit 1
fi
if [ -n "\${TESSALY_HOME:-}" ]; then dest="\$TESSALY_HOME/sslvpn-package"; else dest=/opt/tessaly-sslvpn; fi
mkdir -p "\$dest"
sed '1,/^__PAYLOAD__\$/d' "\$0" | base64 -d | tar -xz -C "\$dest"
"\$cli" reg set 'HKLM\\Software\\SSL VPN 客户端' @ "\$dest"
"\$cli" reg set 'HKLM\\Software\\SSL VPN 客户端' file_version "$version"
exit 0
__PAYLOAD__
SCRIPT
  tar -cz -C "$package" --owner=0 --group=0 . | base64
} > "$out.tmp"
chmod 755 "$out.tmp"
mv "$out.tmp" "$out"
