#!/usr/bin/env bash
# Checks the package that scripts/package.sh left in dist/: lintian (errors fail), installation
# with its dependencies, the program's version, its window module (a headless start maps no Qt, a
# start with a display loads the module), its manual page, desktop and AppStream files, then
# purge without a trace (twice). Installs on this machine: run it as root or with sudo.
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
home=$(mktemp -d)
trap 'rm -f "$files"; rm -rf "$home"' EXIT
dpkg -L kovrax >"$files"

step "kovrax --version"
out=$(kovrax --version)
echo "$out"
# The version, then the five embedded authorities and the built-in ballot hosts.
[ "$(head -n 1 <<<"$out")" = "kovrax $version" ]
[ "$(grep -c '^authority .*: \(sha256 [0-9a-f]\{64\}\|empty\)$' <<<"$out")" = 5 ]
grep '^ballot host: ' <<<"$out" >/dev/null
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

step "window module; a start without it and one with it"
module=$(grep -E '^/usr/lib/[^/]+/kovrax/kovrax-window\.so$' "$files" || true)
if [ -z "$module" ] || [ ! -f "$module" ]; then
  echo "no window module /usr/lib/<triplet>/kovrax/kovrax-window.so" >&2
  exit 1
fi
if readelf -d /usr/bin/kovrax | grep -E 'NEEDED.*libQt6|RPATH|RUNPATH' >&2; then
  echo "/usr/bin/kovrax links Qt or has a run path" >&2
  exit 1
fi

step "proxy script program"
pac=$(grep -E '^/usr/libexec/kovrax/kovrax-pac$' "$files" || true)
if [ -z "$pac" ] || [ ! -x "$pac" ]; then
  echo "no proxy script program /usr/libexec/kovrax/kovrax-pac" >&2
  exit 1
fi
if readelf -d "$pac" | grep -E 'NEEDED.*(libQt6|libcrypto|libssl|libp11)|RPATH|RUNPATH' >&2; then
  echo "$pac links more than the script engine needs, or has a run path" >&2
  exit 1
fi
# check_start headless|window: starts the installed program on a free port, waits until it listens,
# checks what it has mapped, stops it with SIGTERM (status 0). The window on Qt's offscreen platform:
# the module and Qt load as on a desktop.
check_start() {
  local mode=$1 port=$((40000 + RANDOM % 20000)) pid status=0 maps
  local env=(HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home"
    PATH=/usr/bin:/bin)
  local args=(--headless "$port")
  if [ "$mode" = window ]; then
    env+=(DISPLAY=:kovrax-check QT_QPA_PLATFORM=offscreen)
    args=("$port")
  fi
  env -i "${env[@]}" /usr/bin/kovrax "${args[@]}" 2>"$home/$mode.err" &
  pid=$!
  for _ in $(seq 200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    echo "kovrax ($mode) does not listen on $port:" >&2
    cat "$home/$mode.err" >&2
    exit 1
  fi
  # A program with a file capability keeps its maps to root.
  maps=$($SUDO cat "/proc/$pid/maps")
  kill -TERM "$pid"
  wait "$pid" || status=$?
  if [ "$mode" = window ]; then
    grep -F "$module" <<<"$maps" >/dev/null || { echo "the window did not load $module" >&2; exit 1; }
    grep -F /libQt6Widgets <<<"$maps" >/dev/null || { echo "the window did not load Qt" >&2; exit 1; }
  elif grep -F -e /libQt6 -e kovrax-window <<<"$maps" >&2; then
    echo "the headless start mapped the window's libraries" >&2
    exit 1
  fi
  [ "$status" = 0 ] || { echo "kovrax ($mode) ended with $status after SIGTERM:" >&2; cat "$home/$mode.err" >&2; exit 1; }
  echo "$mode: listened on $port, ended with 0"
}
check_start headless
check_start window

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
