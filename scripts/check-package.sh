#!/usr/bin/env bash
# Checks the package that scripts/package.sh left in dist/: lintian (errors fail), installation
# with its dependencies, the program's version, its manual page, desktop and AppStream files,
# then purge without a trace (twice). Installs on this machine: run it as root or with sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

debs=(dist/kovrax_*.deb)
[ ${#debs[@]} = 1 ] && [ -f "${debs[0]}" ] || { echo "check-package.sh: expected one dist/kovrax_*.deb" >&2; exit 1; }
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
step() { echo "== $*"; }

step "lintian $deb"
lintian --fail-on error --info "$deb"

step "install with its dependencies"
$SUDO apt-get update -qq
# Minimal images tell dpkg to leave out manual pages: this one is part of what is checked.
$SUDO apt-get install -y -qq --no-install-recommends \
  -o Dpkg::Options::=--path-include=/usr/share/man/man1/kovrax.1.gz "./$deb"
files=$(mktemp)
trap 'rm -f "$files"' EXIT
dpkg -L kovrax >"$files"

step "kovrax --version"
out=$(kovrax --version)
echo "$out"
[ "$out" = "kovrax $version" ]
if ! getcap /usr/bin/kovrax | grep cap_net_bind_service >/dev/null; then
  # Only a fault of the package where the file system can hold capabilities at all.
  probe=$(mktemp /usr/bin/.kovrax-cap-probe.XXXXXX)
  if setcap cap_net_bind_service=+ep "$probe" 2>/dev/null; then
    rm -f "$probe"
    echo "no cap_net_bind_service on /usr/bin/kovrax" >&2
    exit 1
  fi
  rm -f "$probe"
  echo "note: this file system holds no capabilities; postinst said so and the install went on" >&2
fi

step "man -w kovrax"
man -w kovrax
man kovrax 2>/dev/null | grep KOVRAX_LOG >/dev/null

step "desktop and AppStream files"
desktop-file-validate /usr/share/applications/kovrax.desktop /etc/xdg/autostart/kovrax.desktop
appstreamcli validate --no-net --strict /usr/share/metainfo/si.melsa.kovrax.metainfo.xml

step "purge"
$SUDO apt-get purge -y -qq kovrax
left=0
while IFS= read -r path; do
  case "$path" in
    /.) continue ;;
  esac
  # Shared folders (/usr/bin, /etc/xdg/autostart, ...) stay; everything of the package's own goes.
  if [ -d "$path" ] && [[ "$path" != *kovrax* ]]; then continue; fi
  if [ -e "$path" ] || [ -L "$path" ]; then
    echo "left after purge: $path" >&2
    left=1
  fi
done <"$files"
for path in /etc/kovrax /usr/share/doc/kovrax; do
  [ ! -e "$path" ] || { echo "left after purge: $path" >&2; left=1; }
done
if dpkg-query -W -f='${Status}\n' kovrax 2>/dev/null | grep -qv '^unknown\|not-installed'; then
  echo "dpkg still knows kovrax: $(dpkg-query -W -f='${Status}' kovrax)" >&2
  left=1
fi
[ $left = 0 ]

step "purge again"
$SUDO dpkg --purge kovrax
echo "check-package.sh: $deb passed"
