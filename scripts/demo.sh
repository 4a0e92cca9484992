#!/usr/bin/env bash
# The main job on an embedded default, with nothing set up by the user:
#   1. installs what is needed and builds the library and the tool;
#   2. makes a small demo PKI (CA, responder certificate with id-kp-OCSPSigning,
#      one good and one revoked certificate whose AIA points at loopback);
#   3. starts a real `openssl ocsp` responder on 127.0.0.1:8888;
#   4. builds an OCSP request for each certificate with `quorvex request`,
#      sends it to the responder and prints the responder's answer;
#   5. shows the texts of a few result codes with `quorvex error`;
#   6. stops the responder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quorvex_tool
bin=$PWD/build/release/bin/quorvex
demo=$PWD/build/demo
rm -rf "$demo" && mkdir -p "$demo"
bash tests/pki/make-pki.sh "$demo/pki" >/dev/null
pki=$demo/pki

"$bin" --version
openssl ocsp -index "$pki/index.txt" -CA "$pki/intermediate-ca.pem" \
  -rsigner "$pki/ocsp-responder.pem" -rkey "$pki/ocsp-responder.key" \
  -port 8888 -nmin 5 >"$demo/responder.log" 2>&1 &
responder=$!
trap 'kill $responder 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  grep -q "Waiting for OCSP client connections" "$demo/responder.log" 2>/dev/null && break
  sleep 0.1
done

for cert in leaf-rsa leaf-revoked; do
  echo
  echo "== $cert"
  "$bin" request "$pki/$cert.pem" --issuer "$pki/intermediate-ca.pem" --nonce -o "$demo/$cert.orq"
  # Until the online check lands, the request travels with openssl's client.
  openssl ocsp -reqin "$demo/$cert.orq" -url http://127.0.0.1:8888/ocsp \
    -CAfile "$pki/chain.pem" -respout "$demo/$cert.ors" -resp_text >"$demo/$cert.txt" 2>"$demo/$cert.verify"
  grep -E 'Response Status|Cert Status|Revocation' "$demo/$cert.txt"
  grep -A1 'OCSP Nonce' "$demo/$cert.txt" | tail -1 | sed 's/^ */    Nonce (echoed): /'
  sed 's/^/    /' "$demo/$cert.verify"
done

echo
for code in 0xC2110103 0xC2110126 0x80092004; do
  "$bin" error "$code"
  "$bin" error "$code" --lang ru
done
