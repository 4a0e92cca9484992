#!/usr/bin/env bash
# Certificates for the TLS tests, issued by the test PKI's intermediate CA
# with the real openssl program.
#
#   tests/pki/make-tls.sh PKIDIR OUTDIR
#
#   tls-server   serverAuth, subjectAltName IP:127.0.0.1 and DNS:localhost
#   tls-client   clientAuth, "Quorvex Test Client"
#   tls-notyet   as tls-server, valid from 2090 only
#   tls-expired  as tls-server, valid in 2000 only
#   tls-wrongname as tls-server, for DNS:wrong.example only
# The servers' NAME-chain.pem add the intermediate CA.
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
# Certificates outside their validity or for another name take their dates
# from `openssl ca` (`openssl x509 -req` starts every certificate now).
issue_dated() {
    local name=$1 serial=$2 start=$3 end=$4 san=$5
    local work
    work=$(mktemp -d)
    : >"$work/index.txt"
    printf '%s\n' "$serial" >"$work/serial"
    cat >"$work/ca.cnf" <<EOF
[ ca ]
default_ca = tls
[ tls ]
database = $work/index.txt
new_certs_dir = $work
serial = $work/serial
certificate = $PKI/intermediate-ca.pem
private_key = $PKI/intermediate-ca.key
default_md = sha256
policy = anything
unique_subject = no
[ anything ]
organizationName = optional
commonName = supplied
[ server_ext ]
basicConstraints = CA:FALSE
extendedKeyUsage = serverAuth
subjectAltName = $san
EOF
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$name.key" 2>/dev/null
    openssl req -new -key "$name.key" -subj "/O=Quorvex Test/CN=127.0.0.1" -out "$work/$name.csr"
    openssl ca -batch -config "$work/ca.cnf" -notext -in "$work/$name.csr" -extensions server_ext \
        -startdate "$start" -enddate "$end" -out "$name.pem" 2>/dev/null
    rm -rf "$work"
}
issue_dated tls-notyet 4003 20900101000000Z 20910101000000Z "IP:127.0.0.1,DNS:localhost"
issue_dated tls-expired 4004 20000101000000Z 20010101000000Z "IP:127.0.0.1,DNS:localhost"
issue_dated tls-wrongname 4005 20200101000000Z 20900101000000Z "DNS:wrong.example"
for name in tls-server tls-notyet tls-expired tls-wrongname; do
    cat "$name.pem" "$PKI/intermediate-ca.pem" >"$name-chain.pem"
done
