#!/usr/bin/env bash
# The main job on an embedded default, with nothing set up by the user:
#   1. installs what is needed and builds the tool;
#   2. makes a small demo PKI (a CA, a responder certificate with
#      id-kp-OCSPSigning, a good and a revoked certificate whose AIA names a
#      responder on a free loopback port);
#   3. starts a real `openssl ocsp` responder on that port (127.0.0.1 only);
#   4. checks both certificates online with `quorvex check` (their AIA leads
#      to the responder) and prints the verdicts, then the same as JSON;
#   5. stops the responder, on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quorvex_tool
bin=$PWD/build/release/bin/quorvex
demo=$PWD/build/demo
rm -rf "$demo" && mkdir -p "$demo"

# A port nothing answers on now (the AIA is written with it).
port=
for _ in $(seq 50); do
  candidate=$((20000 + RANDOM % 40000))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "demo: no free loopback port found" >&2; exit 1; }
url=http://127.0.0.1:$port/ocsp
bash tests/pki/make-demo-pki.sh "$demo/pki" "$url" >/dev/null
pki=$demo/pki

# Policy and stores of the demo's own, so the user's settings stay out of it.
export XDG_CONFIG_HOME=$demo/config XDG_DATA_HOME=$demo/data

setsid bash tests/pki/serve-ocsp.sh "$pki" "$port" >"$demo/responder.log" 2>&1 &
responder=$!
trap 'kill -- -$responder 2>/dev/null || kill $responder 2>/dev/null || true' EXIT
listening=
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then listening=1; break; fi
  kill -0 $responder 2>/dev/null || break
  sleep 0.05
done
[ -n "$listening" ] || { echo "demo: the responder did not start:" >&2; cat "$demo/responder.log" >&2; exit 1; }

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
