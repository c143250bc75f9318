#!/usr/bin/env bash
# The demo seen through a real browser: `scripts/demo.sh --once`, and in its hook headless
# Chromium (package chromium) casts a ballot on the voting page, lands on the success page and
# shows the decoded receipt (docs/demo-ballot.png, docs/demo-ok.png); then a ballot the service
# refuses.
# The browser trusts the demo's server authority through an NSS database of a temporary HOME.
#   Usage: scripts/demo-screenshot.sh [build-dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
for t in chromium certutil python3; do
  command -v "$t" >/dev/null || { echo "missing $t (apt-get install chromium libnss3-tools python3)" >&2; exit 1; }
done
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -p "$home/.pki/nssdb"
certutil -N -d "sql:$home/.pki/nssdb" --empty-password

export KOVRAX_DEMO_BUILD_DIR=$build BROWSER_HOME=$home DOCS=$PWD/docs BROWSER=$PWD/scripts/demo-browser.py
# shellcheck disable=SC2016  # expanded by the hook's shell
export KOVRAX_DEMO_ONCE_HOOK='
  certutil -A -d "sql:$BROWSER_HOME/.pki/nssdb" -n "KovraX demo server root" -t "C,," -i "$KOVRAX_DEMO_ROOT"
  origin=${KOVRAX_DEMO_OK_URL%%/ok*}
  HOME=$BROWSER_HOME python3 "$BROWSER" "$origin" --ballot-screenshot "$DOCS/demo-ballot.png" --screenshot "$DOCS/demo-ok.png"
  HOME=$BROWSER_HOME python3 "$BROWSER" "$origin" --refuse'
scripts/demo.sh --once
