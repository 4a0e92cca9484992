#!/usr/bin/env bash
# The main job on an embedded default, with nothing set up by the user:
#   1. installs what is needed and builds the library and the tool;
#   2. makes a small demo PKI (CA, responder certificate with id-kp-OCSPSigning,
#      one good and one revoked certificate);
#   3. starts a real `openssl ocsp` responder on the port given with --port, or
#      on a free port it picks (openssl's responder accepts on every address of
#      the machine at that port; the demo talks to it over 127.0.0.1 only);
#   4. builds an OCSP request for each certificate with `quorvex request`,
#      sends it to the responder and prints the responder's answer;
#   5. shows the texts of a few result codes with `quorvex error`;
#   6. stops the responder.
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
    -h|--help) sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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
bash tests/pki/make-pki.sh "$demo/pki" >/dev/null
pki=$demo/pki
"$bin" --version

# True when something accepts connections on 127.0.0.1:$1.
in_use() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

responder=""
stop_responder() {
  if [ -n "$responder" ]; then
    kill "$responder" 2>/dev/null || true
    wait "$responder" 2>/dev/null || true
    responder=""
  fi
}
trap stop_responder EXIT

# Starts the responder on $1 and waits for its "waiting for OCSP client
# connections" line; fails with the responder's own words otherwise.
start_responder() {
  local log=$demo/responder.log
  : >"$log"
  openssl ocsp -index "$pki/index.txt" -CA "$pki/intermediate-ca.pem" \
    -rsigner "$pki/ocsp-responder.pem" -rkey "$pki/ocsp-responder.key" \
    -port "$1" -nmin 5 >"$log" 2>&1 &
  responder=$!
  for _ in $(seq 100); do
    if grep -qi "waiting for OCSP client connections" "$log"; then return 0; fi
    if ! kill -0 "$responder" 2>/dev/null; then
      wait "$responder" 2>/dev/null || true
      responder=""
      echo "demo: the responder did not start on port $1:" >&2
      sed 's/^/    /' "$log" >&2
      return 1
    fi
    sleep 0.1
  done
  stop_responder
  echo "demo: the responder wrote no ready line within 10 s:" >&2
  sed 's/^/    /' "$log" >&2
  return 1
}

if [ -n "$port" ]; then
  in_use "$port" && fail "port $port is in use on 127.0.0.1; give another with --port"
  start_responder "$port" || exit 1
else
  # A free port; should another program take it first, try another.
  started=""
  for _ in $(seq 10); do
    port=$((20000 + RANDOM % 40000))
    in_use "$port" && continue
    if start_responder "$port" 2>"$demo/start.err"; then started=1; break; fi
  done
  [ -n "$started" ] || { cat "$demo/start.err" >&2; fail "no port for the responder"; }
fi
url=http://127.0.0.1:$port/ocsp
echo "responder: openssl ocsp, port $port (requests go to $url)"

for cert in leaf-rsa leaf-revoked; do
  echo
  echo "== $cert"
  "$bin" request "$pki/$cert.pem" --issuer "$pki/intermediate-ca.pem" --nonce -o "$demo/$cert.orq"
  # Until the online check lands, the request travels with openssl's client.
  if ! openssl ocsp -reqin "$demo/$cert.orq" -url "$url" -timeout 10 \
      -CAfile "$pki/chain.pem" -respout "$demo/$cert.ors" -resp_text >"$demo/$cert.txt" 2>"$demo/$cert.verify"; then
    echo "demo: the exchange with $url failed:" >&2
    sed 's/^/    /' "$demo/$cert.verify" >&2
    exit 1
  fi
  grep -E 'Response Status|Cert Status|Revocation' "$demo/$cert.txt" || fail "no status in the response (see $demo/$cert.txt)"
  grep -A1 'OCSP Nonce' "$demo/$cert.txt" | tail -1 | sed 's/^ */    Nonce (echoed): /'
  sed 's/^/    /' "$demo/$cert.verify"
done
stop_responder

echo
for code in 0xC2110103 0xC2110126 0x80092004; do
  "$bin" error "$code"
  "$bin" error "$code" --lang ru
done
