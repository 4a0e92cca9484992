#!/usr/bin/env bash
# Makes the DER fixtures of the message benchmarks with the openssl program:
# a CA (RSA 2048), a responder certificate it issued (RSA 2048, OCSP
# signing), a leaf (EC P-256), the request `openssl ocsp` makes for the leaf
# (one CertID, nonce) and the response an `openssl ocsp` responder gives in
# file mode, with its certificate embedded (about 1.5 KB, the size of a
# typical response). Keys live in a temporary folder and are thrown away.
#   bench/data/make.sh [OUTDIR]   (default: the folder of this script)
set -euo pipefail
out="${1:-$(cd "$(dirname "$0")" && pwd)}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
cat > pki.cnf <<'CNF'
[req]
distinguished_name = dn
[dn]
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[responder]
basicConstraints = CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = OCSPSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[leaf]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
authorityInfoAccess = OCSP;URI:http://ocsp.example.test/,caIssuers;URI:http://ca.example.test/ca.cer
crlDistributionPoints = URI:http://ca.example.test/ca.crl
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF
q() { "$@" 2>/dev/null; }
q openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 -config pki.cnf -extensions ca \
  -subj "/C=RU/O=Quorvex Benchmark/CN=Benchmark Root CA"
q openssl req -new -newkey rsa:2048 -nodes -keyout resp.key -out resp.csr -config pki.cnf \
  -subj "/C=RU/O=Quorvex Benchmark/CN=Benchmark OCSP Responder"
q openssl x509 -req -in resp.csr -CA ca.pem -CAkey ca.key -set_serial 0x5EED0001 -days 3650 \
  -extfile pki.cnf -extensions responder -out resp.pem
q openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr -config pki.cnf \
  -subj "/C=RU/O=Quorvex Benchmark/CN=www.example.test"
q openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 0x0123456789ABCDEF -days 3650 \
  -extfile pki.cnf -extensions leaf -out leaf.pem
printf 'V\t351231235959Z\t\t0123456789ABCDEF\tunknown\t/CN=www.example.test\n' > index.txt
q openssl ocsp -issuer ca.pem -cert leaf.pem -reqout request.der
q openssl ocsp -index index.txt -rsigner resp.pem -rkey resp.key -CA ca.pem -reqin request.der \
  -respout response.der -ndays 7
for c in ca resp leaf; do openssl x509 -in $c.pem -outform DER -out $c.der; done
mkdir -p "$out"
cp ca.der "$out/ca.der"
cp resp.der "$out/responder.der"
cp leaf.der "$out/leaf.der"
cp request.der "$out/request.der"
cp response.der "$out/response.der"
