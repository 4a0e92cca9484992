#!/usr/bin/env bash
# The main job on an embedded default, with nothing set up by the user:
#   1. installs what is needed and builds the tool;
#   2. makes a small demo PKI (a CA, a responder certificate with
#      id-kp-OCSPSigning, a good and a revoked certificate whose AIA names the
#      responder of step 3);
#   3. starts a real `openssl ocsp` responder on the port given with --port,
#      or on a free port it picks, reachable on 127.0.0.1 only (socat accepts
#      there and lets openssl answer each request);
#   4. checks both certificates online with `quorvex check` (their AIA leads
#      to the responder) and prints the verdicts, then the same as JSON;
#   5. shows the response for the revoked certificate as the text page of
#      `quorvex show` (the tree the viewer shows);
#   6. stops the responder, on every way out.
# Any failure stops the demo with its reason.
#
#   scripts/demo.sh [--port N]
set -euo pipefail
cd "$(dirname "$0")/.."

port=""
while [ $# -gt 0 ]; do
  case $1 in
    --port) [ $# -ge 2 ] || { echo "demo: --port needs a number" >&2; exit 64; }; port=$2; shift 2 ;;
    --port=*) port=${1#*=}; shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "demo: unknown argument $1 (usage: scripts/demo.sh [--port N])" >&2; exit 64 ;;
  esac
done
if [ -n "$port" ] && ! [[ $port =~ ^[0-9]+$ && $port -ge 1 && $port -le 65535 ]]; then
  echo "demo: --port takes a port number (1-65535), not '$port'" >&2
  exit 64
fi

fail() { echo "demo: $*" >&2; exit 1; }
trap 'echo "demo: failed: $BASH_COMMAND (line $LINENO)" >&2' ERR

bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quorvex_tool
bin=$PWD/build/release/bin/quorvex
demo=$PWD/build/demo
rm -rf "$demo" && mkdir -p "$demo"

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if [ -n "$port" ]; then
  ! answers "$port" || fail "port $port is in use; give another with --port, or none"
else
  # A port nothing answers on now (the AIA is written with it).
  for _ in $(seq 50); do
    candidate=$((20000 + RANDOM % 40000))
    if ! answers "$candidate"; then port=$candidate; break; fi
  done
  [ -n "$port" ] || fail "no free loopback port found"
fi
url=http://127.0.0.1:$port/ocsp
bash tests/pki/make-demo-pki.sh "$demo/pki" "$url" >/dev/null || fail "the demo PKI could not be made"
pki=$demo/pki

# Policy and stores of the demo's own, so the user's settings stay out of it.
export XDG_CONFIG_HOME=$demo/config XDG_DATA_HOME=$demo/data

setsid bash tests/pki/serve-ocsp.sh "$pki" "$port" >"$demo/responder.log" 2>&1 &
responder=$!
trap 'kill -- -$responder 2>/dev/null || kill $responder 2>/dev/null || true' EXIT
listening=
for _ in $(seq 100); do
  if answers "$port"; then listening=1; break; fi
  kill -0 $responder 2>/dev/null || break
  sleep 0.05
done
[ -n "$listening" ] || { cat "$demo/responder.log" >&2; fail "the responder did not start"; }

"$bin" --version
echo "responder: $url (openssl ocsp, index of the demo CA)"
for cert in good revoked; do
  echo
  echo "\$ quorvex check $cert.pem --trust ca.pem"
  rc=0
  "$bin" check "$pki/$cert.pem" --trust "$pki/ca.pem" || rc=$?
  echo "exit status $rc"
done
echo
echo "\$ quorvex check good.pem revoked.pem --trust ca.pem --json"
rc=0
"$bin" check "$pki/good.pem" "$pki/revoked.pem" --trust "$pki/ca.pem" --json || rc=$?
echo "exit status $rc"
echo
echo "\$ quorvex check revoked.pem --trust ca.pem --save-response revoked.ors"
rc=0
"$bin" check "$pki/revoked.pem" --trust "$pki/ca.pem" --save-response "$demo/revoked.ors" >/dev/null || rc=$?
echo "exit status $rc"
echo "\$ quorvex show revoked.ors --trust ca.pem"
rc=0
"$bin" show "$demo/revoked.ors" --trust "$pki/ca.pem" || rc=$?
echo "exit status $rc"
