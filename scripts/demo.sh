#!/usr/bin/env bash
# A whole local election in one command: a demo PKI and SoftHSM2 token, the demo ballot service
# (HTTPS on localhost) and the agent with a configuration of the demo's own. The user's own
# configuration, certificate stores and tokens are never used; a browser's NSS database gets the
# demo's server authority only while the demo runs.
#
#   scripts/demo.sh          install, build, run until Ctrl-C (the agent's window when there is a display)
#   scripts/demo.sh --once   the same, headless: one ballot cast as a browser would, then stop;
#                            exit status 0 only when it was accepted and its receipt verified
#
# Environment:
#   KOVRAX_DEMO_BUILD_DIR  use this build tree as it is: no package installation, no build
#   XDG_STATE_HOME         the demo keeps its PKI and token in ${XDG_STATE_HOME:-~/.local/state}/kovrax-demo
#   KOVRAX_DEMO_HEADLESS=1 no agent window and no browser, even with a display
#   KOVRAX_DEMO_ONCE_HOOK  with --once: a shell command run after the verified ballot while all still
#                          runs, with KOVRAX_DEMO_OK_URL (the success page) and KOVRAX_DEMO_ROOT (the
#                          server authority, PEM) set
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
once=0
for arg in "$@"; do
  case "$arg" in
    --once) once=1 ;;
    -h | --help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "usage: $0 [--once]" >&2; exit 2 ;;
  esac
done

state=${XDG_STATE_HOME:-$HOME/.local/state}/kovrax-demo
pki=$state/pki
run=$state/run
pin=1234
token_label="KovraX demo"
nss_nick="KovraX demo server root"
module=/usr/lib/softhsm/libsofthsm2.so

say() { printf 'demo: %s\n' "$*"; }
step() { printf '\ndemo: == %s\n' "$*"; }
die() {
  printf 'demo: FAILED: %s\n' "$*" >&2
  exit 1
}

# ---- build ----
if [ -n "${KOVRAX_DEMO_BUILD_DIR:-}" ]; then
  build=$(cd "$KOVRAX_DEMO_BUILD_DIR" && pwd)
else
  "$root/scripts/install-deps.sh"
  build=$root/build
  if [ ! -f "$build/CMakeCache.txt" ]; then
    # shellcheck disable=SC2086  # the extra arguments are words on purpose
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${KOVRAX_CMAKE_ARGS:-}
  fi
  cmake --build "$build" -j "$(nproc)" --target kovrax kovrax-pac kovrax-demo-server
fi
agent_bin=$build/Client/kovrax
server_bin=$build/demo/kovrax-demo-server
[ -x "$agent_bin" ] && [ -x "$server_bin" ] || die "no $agent_bin or $server_bin: build first"

window=0
if [ "$once" = 0 ] && [ "${KOVRAX_DEMO_HEADLESS:-0}" != 1 ] && [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  window=1
fi

mkdir -p "$state"
chmod 700 "$state"
exec 9>"$state/lock"
flock -n 9 || die "another demo runs with $state"

# ---- processes: every one started is stopped on exit, Ctrl-C or SIGTERM ----
pids=()
# Each also gets SIGTERM should this script be killed outright.
deathsig=()
setpriv --pdeathsig TERM true 2>/dev/null && deathsig=(setpriv --pdeathsig TERM --)
start_bg() { # start_bg LOGFILE|- COMMAND...: in the background, without the lock; "-": output as ours
  local log=$1
  shift
  set -- "${deathsig[@]}" "$@"
  if [ "$log" = - ]; then
    "$@" 9>&- </dev/null &
  else
    "$@" 9>&- </dev/null >>"$log" 2>&1 &
  fi
  pids+=("$!")
}

# The demo's authority in the browsers' NSS databases, taken out again at the end (also of a run
# that was killed: the list of databases stays in the state folder until then).
untrust() {
  [ -f "$state/trusted-dbs" ] || return 0
  while IFS= read -r db; do
    [ -n "$db" ] || continue
    while certutil -d "sql:$db" -L -n "$nss_nick" >/dev/null 2>&1; do
      certutil -d "sql:$db" -D -n "$nss_nick" 2>/dev/null || break
    done
  done <"$state/trusted-dbs"
  rm -f "$state/trusted-dbs"
}

trust() {
  command -v certutil >/dev/null || return 1
  local db added=1
  for db in "$HOME/.pki/nssdb" "$HOME"/.mozilla/firefox/*/; do
    db=${db%/}
    [ -f "$db/cert9.db" ] || continue
    echo "$db" >>"$state/trusted-dbs"
    if certutil -d "sql:$db" -A -n "$nss_nick" -t "C,," -i "$pki/server-root.pem" 2>/dev/null; then
      say "trusted the demo's server authority in $db until the demo ends"
      added=0
    fi
  done
  return $added
}

cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  local pid alive
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 50); do
    alive=0
    for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
    [ "$alive" = 0 ] && break
    sleep 0.1
  done
  for pid in "${pids[@]}" $(jobs -p); do kill -KILL "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  untrust
  [ "$once" = 1 ] || say "stopped"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
untrust

# ---- the demo PKI and token, made once ----
sha1() { openssl x509 -in "$1" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g'; }
lower() { tr 'A-F' 'a-f'; }

make_pki() { "$root/tests/fixtures/make-pki.sh" -d "$1" -n demo; }

make_token() {
  local d=$1
  "$root/tests/fixtures/make-token.sh" -d "$d/token" -l "$token_label" -p "$pin" \
    -o "01:$d/voter-rsa.key:$d/voter-rsa.der:Demo Voter RSA" \
    -o "02:$d/voter-ec.key:$d/voter-ec.der:Demo Voter EC"
}

pki_usable() {
  [ -f "$pki/complete" ] || return 1
  local c
  for c in voter-root voter-ca voter-rsa voter-ec server-root tls receipt; do
    openssl x509 -in "$pki/$c.pem" -noout -checkend 86400 >/dev/null 2>&1 || return 1
  done
}

if pki_usable; then
  say "demo PKI and token: $pki (kept from an earlier run)"
else
  say "making the demo PKI and token in $pki"
  rm -rf "$pki.new"
  make_pki "$pki.new" >"$state/make-pki.log" 2>&1 || die "making the PKI failed: $(cat "$state/make-pki.log")"
  rm -rf "$pki"
  mv "$pki.new" "$pki"
  # The token's configuration names its folder: made in place.
  make_token "$pki" >>"$state/make-pki.log" 2>&1 || die "making the token failed: $(cat "$state/make-pki.log")"
  touch "$pki/complete"
fi
rsa_hash=$(sha1 "$pki/voter-rsa.pem")
ec_hash=$(sha1 "$pki/voter-ec.pem")
voter_root=$(sha1 "$pki/voter-root.pem" | lower | cut -c1-8)
voter_ca=$(sha1 "$pki/voter-ca.pem" | lower | cut -c1-8)
server_root=$(sha1 "$pki/server-root.pem" | lower | cut -c1-8)
issuers="u$voter_root,u$voter_ca,s$server_root"

# ---- this run: stores, configuration, the ballot service, the agent ----
rm -rf "$run"
mkdir -p "$run/stores/user/ROOT" "$run/stores/user/CA" "$run/stores/machine" "$run/home" \
  "$run/xdg-config" "$run/xdg-data" "$run/xdg-cache"
put() { openssl x509 -in "$pki/$1.pem" -outform DER -out "$run/stores/user/$2/$(sha1 "$pki/$1.pem" | lower).der"; }
put voter-root ROOT
put server-root ROOT
put voter-ca CA
: >"$run/stores/empty.pem"

agent_port=$("$server_bin" --free-port)
server_args=(--pki "$pki" --agent-port "$agent_port" --port-file "$run/server.port" --ca "$issuers"
  --pin "$pin" --trace "$run/exchanges.txt" --cert "Demo Voter RSA=$rsa_hash" --cert "Demo Voter EC=$ec_hash")
[ "$window" = 1 ] && server_args+=(--agent-window)
if [ "$once" = 1 ]; then server_log=$run/server.log; else server_log=-; fi
start_bg "$server_log" "$server_bin" "${server_args[@]}"
server_pid=${pids[-1]}
for _ in $(seq 100); do
  [ -s "$run/server.port" ] && break
  kill -0 "$server_pid" 2>/dev/null || die "the demo ballot service did not start ($(cat "$run/server.log" 2>/dev/null))"
  sleep 0.1
done
server_port=$(cat "$run/server.port" 2>/dev/null) || die "the demo ballot service did not start in time"
origin=https://localhost:$server_port

{
  echo "# The demo's own agent configuration (scripts/demo.sh writes it anew for each run)."
  echo "Port = $agent_port"
  echo "BallotHost = localhost:$server_port"
  echo "IssuerHashes = $issuers"
  echo "Pkcs11Module = $module"
  echo "UserStoreDir = $run/stores/user"
  echo "MachineStoreDir = $run/stores/machine"
  echo "SystemTrustBundle = $run/stores/empty.pem"
  echo "ReceiptSignerUnit = Kovra"
  echo "ReceiptSignerOrganization = Melsa, d.o.o."
  echo "Protocol = TLSv12"
  echo "TimeTolerance = 30"
  echo "VerifyFlags = 3"
  echo "DetailedErrorCode = 1"
  echo "ProxyAutoDetect = false"
  [ "$window" = 1 ] || echo "CertHash = $rsa_hash"
} >"$run/kovrax.conf"

agent_env=(PATH=/usr/bin:/bin LANG="${LANG:-C.UTF-8}" KOVRAX_CONFIG="$run/kovrax.conf"
  XDG_CONFIG_HOME="$run/xdg-config" XDG_DATA_HOME="$run/xdg-data" XDG_CACHE_HOME="$run/xdg-cache"
  SOFTHSM2_CONF="$pki/token/softhsm2.conf")
for v in TZ ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TMPDIR; do
  [ -n "${!v:-}" ] && agent_env+=("$v=${!v}")
done
if [ "$window" = 1 ]; then
  for v in HOME DISPLAY WAYLAND_DISPLAY XAUTHORITY XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS XDG_CURRENT_DESKTOP \
    XDG_SESSION_TYPE QT_QPA_PLATFORM; do
    [ -n "${!v:-}" ] && agent_env+=("$v=${!v}")
  done
  # A copy of its own: the agent allows one window per program file and user.
  cp "$agent_bin" "$run/kovrax"
  # It finds its proxy script program beside itself.
  cp "$build/Client/kovrax-pac" "$run/kovrax-pac"
  agent_cmd=("$run/kovrax" "$agent_port")
else
  agent_env+=(HOME="$run/home" KOVRAX_PKCS11_PIN="$pin")
  agent_cmd=("$agent_bin" --headless "$agent_port")
fi
if [ "$once" = 1 ]; then agent_log=$run/agent.log; else agent_log=-; fi
start_bg "$agent_log" env -i "${agent_env[@]}" "${agent_cmd[@]}"
agent_pid=${pids[-1]}
agent=http://127.0.0.1:$agent_port
for _ in $(seq 200); do
  curl -s -o /dev/null --max-time 2 "$agent/" && break
  kill -0 "$agent_pid" 2>/dev/null || die "the agent did not start ($(cat "$run/agent.log" 2>/dev/null))"
  sleep 0.1
done
curl -s -o /dev/null --max-time 2 "$agent/" || die "the agent does not answer on $agent"

say "demo token \"$token_label\" (SoftHSM2, $pki/token): PIN $pin, certificates \"Demo Voter RSA\" and \"Demo Voter EC\""
say "agent: $agent ($([ "$window" = 1 ] && echo "its window" || echo headless)), configuration $run/kovrax.conf"

# ---- --once: one ballot as a browser casts it ----
form_encode() {
  local LC_ALL=C s=$1 out="" c i
  for ((i = 0; i < ${#s}; i++)); do
    c=${s:i:1}
    case "$c" in
      [a-zA-Z0-9.~_-]) out+=$c ;;
      ' ') out+=+ ;;
      *) printf -v c '%%%02X' "'$c"; out+=$c ;;
    esac
  done
  printf '%s' "$out"
}
html_attr() { { grep -o "$1=\"[^\"]*\"" || true; } | sed -n "1{s/^$1=\"//; s/\"\$//; s/&amp;/\\&/g; p}"; }
query_value() { # URL NAME: decoded
  local v
  v=$(printf '%s' "$1" | tr '?&' '\n\n' | sed -n "s/^$2=//p" | sed -n 1p)
  v=${v//+/ }
  printf '%b' "${v//%/\\x}"
}
fetch() { curl -sS --fail --max-time 60 --cacert "$pki/server-root.pem" "$@"; }

# Posts the form to the agent as the voting page does (its origin with it); prints the redirect target.
cast() { # ACTION BODY
  local head=$run/post.head
  curl -sS --max-time 90 -D "$head" -o /dev/null -H 'Content-Type: application/x-www-form-urlencoded' \
    -H "Origin: $origin" \
    --data-binary "$2" "$1" || die "the agent did not answer the post"
  grep -q '^HTTP/1.1 302' <(sed -n 1p "$head") || die "the agent answered: $(sed -n 1p "$head")"
  sed -n 's/^Location: //Ip' "$head" | tr -d '\r'
}

if [ "$once" = 1 ]; then
  fail_logs() {
    printf '\n--- agent log\n' >&2
    tail -n 40 "$run/agent.log" >&2 || true
    printf -- '--- service log\n' >&2
    tail -n 20 "$run/server.log" >&2 || true
  }
  trap 'fail_logs; exit 130' INT

  step "1. the voting page: GET $origin/"
  page=$(fetch "$origin/") || die "no voting page"
  action=$(printf '%s' "$page" | html_attr action)
  radio=$(printf '%s' "$page" | { grep -o '<input type="radio" name="[^"]*" value="[^"]*" checked>' || true; } | sed -n 1p)
  name=$(printf '%s' "$radio" | html_attr name)
  value=$(printf '%s' "$radio" | html_attr value)
  [ -n "$action" ] && [ -n "$name" ] || die "the voting page has no form"
  body="$name=$(form_encode "$value")"
  say "the form posts to the agent: $action"
  say "the form's body: $body"

  step "2. the ballot posted to the agent (signed with \"Demo Voter RSA\" on the token, sent to the service)"
  location=$(cast "$action" "$body") || { fail_logs; exit 1; }
  say "the agent redirects to $location"
  case "$location" in
    "$origin/ok"*) ;;
    "$origin/err"*)
      fail_logs
      die "the ballot failed: code $(query_value "$location" code): $(query_value "$location" msg)"
      ;;
    *) fail_logs; die "unexpected redirect target" ;;
  esac

  step "3. the success page: GET $location"
  okpage=$(fetch "$location") || die "no success page"
  receipt_url=$(printf '%s' "$okpage" | html_attr data-receipt)
  ballot_url=$(printf '%s' "$okpage" | html_attr data-ballot)
  say "the page fetches $receipt_url and $ballot_url"

  step "4. the page's downloads from the agent"
  curl -sS --fail --max-time 30 -o "$run/povratnica.der" "$receipt_url" || die "no receipt from the agent"
  curl -sS --fail --max-time 30 -o "$run/glasovnica.der" "$ballot_url" || die "no ballot from the agent"
  say "receipt: $(stat -c %s "$run/povratnica.der") bytes, signed ballot: $(stat -c %s "$run/glasovnica.der") bytes"

  step "5. decoded as the success page shows them"
  cat "$run/povratnica.der" "$run/glasovnica.der" >"$run/both.der"
  decoded=$(fetch --data-binary @"$run/both.der" -H 'Content-Type: application/octet-stream' \
    "$origin/razlozi?receipt=$(stat -c %s "$run/povratnica.der")&format=text") || die "the page's decoder failed"
  printf '%s\n' "$decoded" | sed 's/^/    /'

  step "6. verified with openssl"
  openssl cms -verify_receipt "$run/povratnica.der" -rctform DER -in "$run/glasovnica.der" -inform DER \
    -CAfile "$pki/server-root.pem" >"$run/verify.log" 2>&1 || die "the receipt does not verify: $(cat "$run/verify.log")"
  say "receipt: $(head -n1 "$run/verify.log") (signature, chain to the demo server root, RFC 2634 rules)"
  printf '%s\n' "$decoded" | grep -q '^receipt signer: .*OU=Kovra, O=Melsa, d.o.o.$' ||
    die "the receipt's signer is not O=\"Melsa, d.o.o.\", OU=\"Kovra\""
  say "receipt signer names O=\"Melsa, d.o.o.\" and OU=\"Kovra\""
  cat "$pki/voter-root.pem" "$pki/voter-ca.pem" >"$run/voter-authorities.pem"
  openssl cms -verify -binary -inform DER -in "$run/glasovnica.der" -CAfile "$run/voter-authorities.pem" \
    -out "$run/content.txt" >"$run/verify.log" 2>&1 ||
    die "the signed ballot does not verify: $(cat "$run/verify.log")"
  say "signed ballot: $(head -n1 "$run/verify.log"); signed content: $(cat "$run/content.txt")"
  grep -q "^$body&Kovra-Streznik=" "$run/content.txt" || die "the signed content is not the form's body"

  if [ -n "${KOVRAX_DEMO_ONCE_HOOK:-}" ]; then
    step "hook: $KOVRAX_DEMO_ONCE_HOOK"
    KOVRAX_DEMO_OK_URL=$location KOVRAX_DEMO_ROOT=$pki/server-root.pem bash -c "$KOVRAX_DEMO_ONCE_HOOK" 9>&- ||
      die "the hook failed"
  fi

  step "7. a ballot the service refuses (signed with \"Demo Voter EC\"): the error page"
  location=$(cast "${action%&CertHash=*}&CertHash=$ec_hash" "$body&zavrni=da") || { fail_logs; exit 1; }
  say "the agent redirects to $location"
  case "$location" in "$origin/err?"*) ;; *) fail_logs; die "no redirect to the error page" ;; esac
  errpage=$(fetch "$location") || die "no error page"
  code=$(query_value "$location" code)
  msg=$(query_value "$location" msg)
  printf '%s' "$errpage" | grep -qF "$code" || die "the error page does not show the code"
  say "error code $code, text: $msg"
  grep -q 'ballot from .*Demo Voter EC.*refused on the voter' "$run/server.log" || die "the service saw no EC ballot"

  step "done: the ballot was accepted and its receipt verified"
  exit 0
fi

# ---- until Ctrl-C ----
page_url=$origin/
open_url=$page_url
if [ "$window" = 1 ] && ! trust; then
  open_url=http://localhost:$server_port/
  say "no browser NSS database to trust the demo's authority in: $open_url says how to trust it"
  say "($pki/server-root.pem) for this run, or to accept the browser's warning"
fi
echo
echo "Voting page: $page_url"
echo
say "demo token PIN: $pin; press Ctrl-C to stop"
if [ "$window" = 1 ] && command -v xdg-open >/dev/null; then
  setsid -f xdg-open "$open_url" </dev/null >/dev/null 2>&1 9>&- || true
fi
while :; do
  for pid in "${pids[@]}"; do
    # A Ctrl-C on the terminal reaches the children too; its trap runs after the pause.
    kill -0 "$pid" 2>/dev/null || { sleep 0.5; die "a demo process ended by itself (pid $pid)"; }
  done
  sleep 1 &
  wait $! || true
done
