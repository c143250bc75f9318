#!/usr/bin/env bash
# Installs what scripts/package.sh needs on Debian 12: the packaging and checking tools, and the
# build dependencies that debian/control names. Idempotent.
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
PKGS=(
  dpkg-dev debhelper fakeroot lintian
  desktop-file-utils appstream man-db libcap2-bin
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
export DEBIAN_FRONTEND=noninteractive
updated=0
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  updated=1
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The package's own build dependencies, read from debian/control.
if ! dpkg-checkbuilddeps debian/control >/dev/null 2>&1; then
  [ $updated = 1 ] || $SUDO apt-get update -qq
  $SUDO apt-get build-dep -y -qq --no-install-recommends ./
fi
