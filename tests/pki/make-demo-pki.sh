#!/usr/bin/env bash
# A small PKI for the online check, made with the real openssl program.
#
#   tests/pki/make-demo-pki.sh OUTDIR URL
#
# URL is the responder's address written into the leaves' Authority
# Information Access (for example http://127.0.0.1:PORT/ocsp).
#
#   ca            self-signed EC CA "Quorvex Demo CA"
#   responder     RSA-2048 (as most responders sign), issued by ca: extendedKeyUsage
#                 OCSPSigning, id-pkix-ocsp-nocheck
#   good          leaf "good.demo", serial 0x1001, listed as valid
#   revoked       leaf "revoked.demo", serial 0x1002, revoked (keyCompromise)
#   unknown       leaf "unknown.demo", serial 0x1003, not in the index
#   rogue-ca, rogue-responder
#                 another CA and an OCSP signer of its own, for a responder
#                 that has no authority over ca's certificates
# Each as NAME.pem with NAME.key; index.txt is the openssl ca database of ca
# (`openssl ocsp -index index.txt -CA ca.pem -rsigner responder.pem -rkey
# responder.key`).
set -euo pipefail
if [ $# -ne 2 ]; then
    echo "usage: $0 OUTDIR URL" >&2
    exit 2
fi
mkdir -p "$1"
cd "$1"
URL=$2
export OPENSSL_CONF=/dev/null

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key"; }
rsa_key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1.key" 2>/dev/null; }
# issue NAME ISSUER SERIAL SUBJECT EXTENSION...
issue() {
    local name=$1 issuer=$2 serial=$3 subject=$4
    shift 4
    local ext=()
    for e in "$@"; do ext+=(-addext "$e"); done
    openssl req -new -x509 -key "$name.key" -CA "$issuer.pem" -CAkey "$issuer.key" -subj "$subject" \
        -set_serial "$serial" -days 365 -sha256 "${ext[@]}" -out "$name.pem"
}
ca() {
    openssl req -new -x509 -key "$1.key" -subj "$2" -days 730 -set_serial 1 -sha256 \
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" -out "$1.pem"
}

for k in ca good revoked unknown rogue-ca rogue-responder; do key "$k" & done
rsa_key responder &
wait
ca ca "/O=Quorvex Demo/CN=Quorvex Demo CA"
ca rogue-ca "/O=Quorvex Demo/CN=Quorvex Rogue CA"
LEAF=("basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" "authorityInfoAccess=OCSP;URI:$URL")
SIGNER=("basicConstraints=CA:FALSE" "keyUsage=critical,digitalSignature" "extendedKeyUsage=OCSPSigning" "noCheck=ignored")
issue responder ca 0x2001 "/O=Quorvex Demo/CN=Quorvex Demo OCSP Responder" "${SIGNER[@]}" &
issue rogue-responder rogue-ca 0x2002 "/O=Quorvex Demo/CN=Quorvex Rogue Responder" "${SIGNER[@]}" &
issue good ca 0x1001 "/O=Quorvex Demo/CN=good.demo" "${LEAF[@]}" &
issue revoked ca 0x1002 "/O=Quorvex Demo/CN=revoked.demo" "${LEAF[@]}" &
issue unknown ca 0x1003 "/O=Quorvex Demo/CN=unknown.demo" "${LEAF[@]}" &
wait
for n in responder rogue-responder good revoked unknown; do [ -s "$n.pem" ] || { echo "make-demo-pki: $n not made" >&2; exit 1; }; done

# The database: expiry as the certificates' notAfter, the revocation an hour ago.
enddate() { date -u -d "$(openssl x509 -in "$1.pem" -noout -enddate | cut -d= -f2)" +%y%m%d%H%M%SZ; }
revoked_at=$(date -u -d '1 hour ago' +%y%m%d%H%M%SZ)
{
    printf 'V\t%s\t\t1001\tunknown\t/O=Quorvex Demo/CN=good.demo\n' "$(enddate good)"
    printf 'R\t%s\t%s,keyCompromise\t1002\tunknown\t/O=Quorvex Demo/CN=revoked.demo\n' "$(enddate revoked)" "$revoked_at"
} >index.txt
