#!/usr/bin/env bash
# Certificates for the TLS tests, issued by the test PKI's intermediate CA
# with the real openssl program.
#
#   tests/pki/make-tls.sh PKIDIR OUTDIR
#
#   tls-server   serverAuth, subjectAltName IP:127.0.0.1 and DNS:localhost
#   tls-client   clientAuth, "Quorvex Test Client"
# Each as NAME.pem with its key NAME.key (PEM, PKCS#8, no passphrase).
set -euo pipefail
if [ $# -ne 2 ]; then
    echo "usage: $0 PKIDIR OUTDIR" >&2
    exit 2
fi
PKI=$(cd "$1" && pwd)
mkdir -p "$2"
cd "$2"
export OPENSSL_CONF=/dev/null
issue() {
    local name=$1 subject=$2 serial=$3
    shift 3
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$name.key" 2>/dev/null
    openssl req -new -key "$name.key" -subj "$subject" -out "$name.csr"
    openssl x509 -req -in "$name.csr" -CA "$PKI/intermediate-ca.pem" -CAkey "$PKI/intermediate-ca.key" \
        -set_serial "$serial" -days 30 -sha256 -out "$name.pem" -extfile <(printf '%s\n' "$@") 2>/dev/null
    rm -f "$name.csr"
}
issue tls-server "/O=Quorvex Test/CN=127.0.0.1" 0x4001 \
    "basicConstraints=CA:FALSE" "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:localhost"
issue tls-client "/O=Quorvex Test/CN=Quorvex Test Client" 0x4002 \
    "basicConstraints=CA:FALSE" "extendedKeyUsage=clientAuth"
cat tls-server.pem "$PKI/intermediate-ca.pem" >tls-server-chain.pem
